// The common sites offered in one tap, and the categories that add several at once.

export interface NamedSite {
  name: string;
  domain: string;
}

const DOMAINS = {
  Amazon: "amazon.com",
  Instagram: "instagram.com",
  Reddit: "reddit.com",
  Tumblr: "tumblr.com",
  LinkedIn: "linkedin.com",
  X: "x.com",
  Netflix: "netflix.com",
  WhatsApp: "whatsapp.com",
  YouTube: "youtube.com",
  "NY Times": "nytimes.com",
  Pinterest: "pinterest.com",
  TikTok: "tiktok.com",
  Facebook: "facebook.com",
  Spotify: "spotify.com",
  Telegram: "telegram.org",
  "Hacker News": "news.ycombinator.com",
  eBay: "ebay.com",
  Twitch: "twitch.tv",
  Snapchat: "snapchat.com",
  ESPN: "espn.com",
  BBC: "bbc.com",
  CNN: "cnn.com",
  Discord: "discord.com",
  "Bleacher Report": "bleacherreport.com",
} as const;

type ServiceName = keyof typeof DOMAINS;

const named = (name: ServiceName): NamedSite => ({ name, domain: DOMAINS[name] });

export const COMMON_SITES: ReadonlyArray<NamedSite> = (
  [
    "Amazon", "Instagram", "Reddit", "Tumblr", "LinkedIn", "X", "Netflix", "WhatsApp", "YouTube", "NY Times",
    "Pinterest", "TikTok", "Facebook", "Spotify", "Telegram", "Hacker News", "eBay", "Twitch", "Snapchat", "ESPN",
  ] as const
).map(named);

export interface SiteCategory {
  key: string;
  domains: string[];
}

const category = (key: string, members: ServiceName[]): SiteCategory => ({ key, domains: members.map((m) => DOMAINS[m]) });

export const SITE_CATEGORIES: ReadonlyArray<SiteCategory> = [
  category("blocklists.cat.social", ["Instagram", "X", "TikTok", "Reddit", "Facebook", "Pinterest", "Tumblr", "Snapchat"]),
  category("blocklists.cat.news", ["NY Times", "Hacker News", "BBC", "CNN"]),
  category("blocklists.cat.entertainment", ["YouTube", "Netflix", "Twitch", "Spotify"]),
  category("blocklists.cat.shopping", ["Amazon", "eBay"]),
  category("blocklists.cat.messaging", ["WhatsApp", "Telegram", "Discord"]),
  category("blocklists.cat.sports", ["ESPN", "Bleacher Report"]),
];
