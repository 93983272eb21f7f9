// A download button for the visitor's platform, with the latest release's line under it.

import { useEffect, useState } from "react";
import { SERVER_ORIGIN } from "../../lib/api";
import { recordEvent } from "./analytics";
import { parseRelease, platformFromUserAgent, releaseLine, type LatestRelease, type PlatformChoice } from "./siteRules";

let latest: Promise<LatestRelease | null> | null = null;

/** The latest release record, fetched once per page load without credentials. */
export function loadLatestRelease(): Promise<LatestRelease | null> {
  latest ??= fetch(`${SERVER_ORIGIN}/api/releases/latest`, { credentials: "omit", headers: { Accept: "application/json" } })
    .then((r) => (r.ok ? r.json() : null))
    .then(parseRelease, () => null);
  return latest;
}

export function DownloadButton({ where }: { where: string }) {
  // The platform is read after mounting, so the prerendered page and the first render agree.
  const [platform, setPlatform] = useState<PlatformChoice | null>(null);
  const [release, setRelease] = useState<LatestRelease | null>(null);
  useEffect(() => {
    setPlatform(platformFromUserAgent(navigator.userAgent));
    let live = true;
    void loadLatestRelease().then((r) => live && setRelease(r));
    return () => {
      live = false;
    };
  }, []);
  if (platform === "mobile") {
    return (
      <div className="download">
        <button type="button" className="button button--primary" disabled>
          Download
        </button>
        <p className="download__note">Olvarn runs on Windows and macOS. Open this page on your computer to download it.</p>
      </div>
    );
  }
  const chosen = platform ?? "windows";
  const label = chosen === "mac" ? "Download for macOS" : "Download for Windows";
  return (
    <div className="download" data-platform={chosen}>
      <a
        className="button button--primary"
        href={`${SERVER_ORIGIN}/api/releases/download/${chosen}`}
        onClick={() => recordEvent("download_click", { location: where, platform: chosen })}
      >
        {label}
      </a>
      {release && <p className="download__line">{releaseLine(release, chosen)}</p>}
    </div>
  );
}
