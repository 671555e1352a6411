// How a site is drawn: its bare host and its colour pair with an initial letter. No picture of a site is fetched:
// the address of a blocked site never leaves this computer to draw it.

export interface SiteLook {
  background: string;
  foreground: string;
  initial: string;
}

// The main domains of seven well-known services keep their brand-like colours.
const FIXED_LOOKS: Record<string, [string, string]> = {
  "instagram.com": ["#f6e3ec", "#96496b"],
  "youtube.com": ["#fbe1dd", "#a5483f"],
  "netflix.com": ["#f6dad6", "#a33e34"],
  "spotify.com": ["#dcefdc", "#316b4a"],
  "facebook.com": ["#dce8f3", "#3e5b87"],
  "reddit.com": ["#f9e0c9", "#864c1a"],
  "snapchat.com": ["#fdf6cf", "#736a2f"],
};

// Every other site takes one of these by the hash of its text.
export const SITE_PALETTE: ReadonlyArray<[string, string]> = [
  ["#dce8f3", "#44597f"],
  ["#ddefdc", "#3c684f"],
  ["#e6e0f0", "#5a4d6f"],
  ["#f9e6cf", "#745533"],
  ["#f4d9d5", "#6b4440"],
  ["#dbecec", "#396463"],
  ["#e6ddcb", "#534b40"],
];

const HOST_LABELS = /^[a-z0-9-]+(\.[a-z0-9-]+)+$/;

/** The host of a site text ("HTTPS://www.Reddit.com/r/x?y" gives "reddit.com"), or "" when it has none. */
export function siteHost(site: string): string {
  let text = site.trim().toLowerCase();
  text = text.replace(/^[a-z][a-z0-9+.-]*:\/\//, "").replace(/^www\./, "");
  text = text.split(/[/?#]/, 1)[0] ?? "";
  return HOST_LABELS.test(text) ? text : "";
}

function textHash(text: string): number {
  let h = 0;
  for (let i = 0; i < text.length; i += 1) h = (Math.imul(h, 31) + text.charCodeAt(i)) >>> 0;
  return h;
}

export function siteLook(site: string): SiteLook {
  const key = siteHost(site) || site.replace(/^www\./, "");
  const initial = key ? key.charAt(0).toUpperCase() : "?";
  const [background, foreground] = FIXED_LOOKS[key] ?? SITE_PALETTE[textHash(site) % SITE_PALETTE.length]!;
  return { background, foreground, initial };
}
