// A typed-site field that takes one site or a list of them (typed, or pasted with its line breaks): the accepted
// domains are taken out, and what was not a site stays in the field and is named in the field's notice.
import { useState, type ClipboardEvent } from "react";
import { fill, locale, useLanguage, useT, usePlural } from "../i18n";
import { readSiteList, splitSiteList, type SiteErrorKey, type SiteListReading } from "./siteRule";

/** What the last add said: a refusal (an alert) or the sites a list added (a status). */
export interface SiteNotice {
  alert: boolean;
  text: string;
}

export interface SiteField {
  text: string;
  notice: SiteNotice | null;
  change: (text: string) => void;
  /** Takes the field's site or list; returns the domains to add, those not in `existing` yet. */
  take: (existing: readonly string[]) => string[];
  /**
   * Takes a pasted list at once, with the line breaks a one-line field would drop; returns the domains to add, or
   * null for a paste of a single piece, which the field receives as typed text.
   */
  paste: (event: ClipboardEvent<HTMLInputElement>, existing: readonly string[]) => string[] | null;
  clear: () => void;
}

// The refused pieces named in a list's notice; the rest are counted.
const NAMED_REFUSALS = 3;

type Reading = SiteListReading & { pieces: number };
type Plural = (key: string, n: number, values?: Record<string, string | number>) => string;

// "“a”, “b”, “c” and 4 others are not sites": the first pieces named, the rest counted.
function refusalText(pieces: string[], key: string, t: (key: string) => string, plural: Plural): string {
  const named = pieces.slice(0, NAMED_REFUSALS).map((piece) => fill(t("blocklists.sites.quoted"), { site: piece }));
  const more = pieces.length - named.length;
  const names = more > 0 ? `${named.join(", ")}${plural("blocklists.sites.andmore", more)}` : named.join(", ").replace(/, ([^,]*)$/, `${t("blocklists.sites.and")}$1`);
  return plural(key, pieces.length, { names });
}

// A refusal ending in an example ("try youtube.com") gets its full stop before the next sentence.
function sentence(text: string): string {
  return /[.!?…]$/.test(text) ? text : `${text}.`;
}

function noticeOf(reading: Reading, t: (key: string) => string, plural: Plural): SiteNotice | null {
  const { added, already, refused, pieces } = reading;
  const hint = t("blocklists.sites.listhint");
  // One piece alone keeps the rule's own sentence.
  if (pieces === 0) return { alert: true, text: `${t("blocklists.err.enterdomain" satisfies SiteErrorKey)} ${hint}` };
  if (pieces === 1) return refused.length > 0 ? { alert: true, text: `${sentence(t(refused[0]!.error))} ${hint}` } : null;
  const parts = [plural("blocklists.sites.added", added.length)];
  if (already > 0) parts.push(plural("blocklists.sites.already", already));
  const notSites = refused.filter((piece) => piece.error === "blocklists.err.invaliddomain").map((piece) => piece.text);
  const unblockable = refused.filter((piece) => piece.error !== "blocklists.err.invaliddomain").map((piece) => piece.text);
  if (notSites.length > 0) parts.push(refusalText(notSites, "blocklists.sites.notsite", t, plural));
  if (unblockable.length > 0) parts.push(refusalText(unblockable, "blocklists.sites.unblockable", t, plural));
  const said = `${parts.join(t("blocklists.sites.then"))}.`;
  return refused.length > 0 ? { alert: true, text: `${said} ${hint}` } : { alert: false, text: said };
}

export function useSiteField(): SiteField {
  const t = useT();
  const counted = usePlural();
  const numbers = new Intl.NumberFormat(locale(useLanguage()));
  // Counts grouped as the language groups them: "2,048" in English, "2 048" in French.
  const plural: Plural = (key, n, values = {}) => counted(key, n, { n: numbers.format(n), ...values });
  const [text, setText] = useState("");
  const [notice, setNotice] = useState<SiteNotice | null>(null);
  const change = (value: string) => {
    setText(value);
    setNotice(null);
  };
  // Reads `given`: what was not a site stays in the field, to be put right.
  const takeText = (given: string, existing: readonly string[]) => {
    const reading = readSiteList(given, existing);
    setText(reading.refused.map((piece) => piece.text).join(" "));
    setNotice(noticeOf({ ...reading, pieces: splitSiteList(given).length }, t, plural));
    return reading.added;
  };
  const take = (existing: readonly string[]) => takeText(text, existing);
  const paste = (event: ClipboardEvent<HTMLInputElement>, existing: readonly string[]) => {
    const pasted = event.clipboardData.getData("text");
    if (splitSiteList(pasted).length <= 1) return null;
    event.preventDefault();
    const field = event.currentTarget;
    const start = field.selectionStart ?? field.value.length;
    const end = field.selectionEnd ?? start;
    return takeText(`${field.value.slice(0, start)}\n${pasted}\n${field.value.slice(end)}`, existing);
  };
  return { text, notice, change, take, paste, clear: () => change("") };
}
