// Dates and times as the pages show them, in the user's locale.

// Formatters are costly to make and a list shows a thousand dates, so one of each per locale.
const formatters = new Map<string, Intl.DateTimeFormat>();
function formatter(kind: "date" | "time", locale: string | undefined): Intl.DateTimeFormat {
  const key = `${kind}|${locale ?? ""}`;
  let f = formatters.get(key);
  if (!f) {
    f = new Intl.DateTimeFormat(locale, kind === "date" ? { month: "short", day: "numeric", year: "numeric" } : { hour: "numeric", minute: "2-digit" });
    formatters.set(key, f);
  }
  return f;
}
export const dateText = (d: Date, locale?: string) => formatter("date", locale).format(d);
export const timeText = (d: Date, locale?: string) => formatter("time", locale).format(d);
