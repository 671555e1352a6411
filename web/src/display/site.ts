// How a site is drawn: its bare host and its colour pair with an initial letter. No picture of a site is fetched:
// the address of a blocked site never leaves this computer to draw it.

export interface SiteLook {
  background: string;
  foreground: string;
  initial: string;
}

// The main domains of seven well-known services keep their brand-like colours.
const FIXED_LOOKS: Record<string, [string, string]> = {
  "instagram.com": ["#f6e3ec", "#c15b8a"],
  "youtube.com": ["#fbe1dd", "#c8544a"],
  "netflix.com": ["#f6dad6", "#c8483c"],
  "spotify.com": ["#dcefdc", "#3f9d6a"],
  "facebook.com": ["#dce8f3", "#4f7cc0"],
  "reddit.com": ["#f9e0c9", "#d1701f"],
  "snapchat.com": ["#fdf6cf", "#a89a3f"],
};

// Every other site takes one of these by the hash of its text.
export const SITE_PALETTE: ReadonlyArray<[string, string]> = [
  ["#dce8f3", "#5a7db8"],
  ["#ddefdc", "#54a078"],
  ["#e6e0f0", "#7d6aa0"],
  ["#f9e6cf", "#c08a4e"],
  ["#f4d9d5", "#b06a66"],
  ["#dbecec", "#4f9a9a"],
  ["#e6ddcb", "#6f6455"],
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
