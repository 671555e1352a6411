// The one rule every website typed in the interface passes before it joins a blocklist or a session.
import { MAKER_SITE } from "../links";

export type SiteErrorKey = "blocklists.err.enterdomain" | "blocklists.err.invaliddomain" | "blocklists.err.infradomain" | "blocklists.err.registrydomain";

export type SiteCheck = { ok: true; domain: string } | { ok: false; domain: string; error: SiteErrorKey };

// Domains that carry sign-in, captchas and updates for everything else on the computer.
export const INFRA_DOMAINS: ReadonlyArray<string> = [
  "googleapis.com",
  "gstatic.com",
  "microsoft.com",
  "microsoftonline.com",
  "windows.com",
  "windows.net",
  "windowsupdate.com",
  "login.live.com",
  "account.live.com",
  "watson.live.com",
  new URL(MAKER_SITE).hostname,
];

const LOCAL_ONLY_TOP_LABELS = new Set([
  "arpa", "local", "localhost", "internal", "lan", "home", "corp", "test", "invalid", "example", "onion",
  "localdomain", "intranet", "private",
]);

const SECOND_LEVEL_REGISTRY_LABELS = new Set([
  "com", "co", "net", "org", "gov", "gob", "edu", "ac", "or", "ne", "mil", "nom", "info", "biz", "gen", "ltd",
  "plc", "sch", "asn", "conf", "priv", "pro", "name",
]);

const DOMAIN_SHAPE = /^(?!-)([a-z0-9-]{1,63}\.)+[a-z]{2,}$/;
// The blocker drops a name longer than 253 characters or with a label ending in "-" (or starting with one
// after the first); refusing them here keeps the interface from listing a site that would never be blocked.
const MAX_DOMAIN_LENGTH = 253;

function isBlockableShape(domain: string): boolean {
  if (!DOMAIN_SHAPE.test(domain) || domain.length > MAX_DOMAIN_LENGTH) return false;
  return domain.split(".").every((label) => !label.startsWith("-") && !label.endsWith("-"));
}

function isInfrastructure(domain: string): boolean {
  return INFRA_DOMAINS.some((infra) => domain === infra || domain.endsWith(`.${infra}`));
}

function isRegistry(domain: string): boolean {
  const labels = domain.split(".");
  if (labels.length < 2) return true;
  const last = labels[labels.length - 1]!;
  if (LOCAL_ONLY_TOP_LABELS.has(last)) return true;
  return labels.length === 2 && last.length === 2 && SECOND_LEVEL_REGISTRY_LABELS.has(labels[0]!);
}

/** Trimmed, lower-cased, without a leading http(s):// or www., cut at the first "/". */
export function normalizeSite(text: string): string {
  const bare = text.trim().toLowerCase().replace(/^https?:\/\//, "").replace(/^www\./, "");
  return bare.split("/", 1)[0]!;
}

export function checkSite(text: string): SiteCheck {
  const domain = normalizeSite(text);
  if (!domain) return { ok: false, domain, error: "blocklists.err.enterdomain" };
  if (!isBlockableShape(domain)) return { ok: false, domain, error: "blocklists.err.invaliddomain" };
  if (isInfrastructure(domain)) return { ok: false, domain, error: "blocklists.err.infradomain" };
  if (isRegistry(domain)) return { ok: false, domain, error: "blocklists.err.registrydomain" };
  return { ok: true, domain };
}

/** The pieces of a typed or pasted text: sites are separated by line breaks, spaces, commas or semicolons. */
export function splitSiteList(text: string): string[] {
  return text.split(/[\s,;]+/).filter((piece) => piece !== "");
}

export interface SiteListReading {
  /** The accepted domains not yet in the list, once each, in the order given. */
  added: string[];
  /** How many accepted domains were in the list already (or given twice). */
  already: number;
  /** The pieces that are not sites one can block, as given, each with the rule's refusal. */
  refused: Array<{ text: string; error: SiteErrorKey }>;
}

/** Reads a text of one site or many against the sites a list holds already. */
export function readSiteList(text: string, existing: readonly string[]): SiteListReading {
  const seen = new Set(existing);
  const reading: SiteListReading = { added: [], already: 0, refused: [] };
  for (const piece of splitSiteList(text)) {
    const result = checkSite(piece);
    if (!result.ok) reading.refused.push({ text: piece, error: result.error });
    else if (seen.has(result.domain)) reading.already += 1;
    else {
      seen.add(result.domain);
      reading.added.push(result.domain);
    }
  }
  return reading;
}

/** The most sites one session can block: the blocker service refuses a person's blocks whole beyond it. */
export const MAX_SESSION_SITES = 2_048;
