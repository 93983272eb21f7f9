// The one address the program and the website give for help, on every page that names one.
export const SUPPORT_ADDRESS = "support@olvarn.com";
