// The overlay's clipboard: text goes through the native side in the desktop build, else through the web view.

import { invoke, isDesktop } from "../lib/bridge";

/** Writes text to the clipboard through the native side in the desktop build, else the web view's. */
export async function writeClipboard(text: string): Promise<void> {
  if (isDesktop()) await invoke("write_clipboard", { text });
  else await navigator.clipboard.writeText(text);
}
