// What a site field said after its last add, and the word a list of sites gets once it passes what one session
// can block.
import type { CSSProperties } from "react";
import { fill, locale, useLanguage, useT } from "../i18n";
import { MAX_SESSION_SITES } from "./siteRule";
import type { SiteField } from "./useSiteField";

export function SiteFieldNotice({ field, style }: { field: SiteField; style?: CSSProperties }) {
  if (!field.notice) return null;
  const { alert, text } = field.notice;
  return (
    <p role={alert ? "alert" : "status"} data-site-notice={alert ? "refused" : "added"} style={{ margin: 0, fontSize: 13, lineHeight: 1.4, color: alert ? "var(--ov-danger)" : "var(--ov-text-2)", ...style }}>
      {text}
    </p>
  );
}

export function SiteLimitNotice({ count, style }: { count: number; style?: CSSProperties }) {
  const t = useT();
  const language = useLanguage();
  if (count <= MAX_SESSION_SITES) return null;
  const number = new Intl.NumberFormat(locale(language));
  return (
    <p role="alert" data-site-limit style={{ margin: 0, fontSize: 13, lineHeight: 1.4, color: "var(--ov-danger)", ...style }}>
      {fill(fill(t("blocklists.sites.overlimit"), { n: number.format(count), max: number.format(MAX_SESSION_SITES) }), { max: number.format(MAX_SESSION_SITES) })}
    </p>
  );
}
