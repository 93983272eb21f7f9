import { useEffect, useState } from "react";
import { invoke, isDesktop } from "../lib/bridge";

/** The start page: the product name and, in the desktop shell, the program's version. */
export function BootPage() {
  const [version, setVersion] = useState<string | null>(null);

  useEffect(() => {
    if (!isDesktop()) return;
    let mounted = true;
    invoke("plugin:app|version").then(
      (value) => {
        if (mounted && typeof value === "string" && value.trim() !== "") setVersion(value);
      },
      // Without a version the page still works; there is nothing the user could do about it.
      () => {},
    );
    return () => {
      mounted = false;
    };
  }, []);

  return (
    <main className="boot">
      <h1 className="boot__name">Olvarn</h1>
      {version !== null && <p className="boot__version">Version {version}</p>}
    </main>
  );
}
