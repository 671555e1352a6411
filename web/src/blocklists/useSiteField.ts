// A typed-site field: its text, the site rule's refusal (cleared by typing), and the accepted domain taken out.
import { useState } from "react";
import { checkSite, type SiteErrorKey } from "./siteRule";

export interface SiteField {
  text: string;
  error: SiteErrorKey | null;
  change: (text: string) => void;
  /** The accepted domain, the field emptied; null when the rule refuses the text, its refusal then shown. */
  take: () => string | null;
  clear: () => void;
}

export function useSiteField(): SiteField {
  const [text, setText] = useState("");
  const [error, setError] = useState<SiteErrorKey | null>(null);
  const change = (value: string) => {
    setText(value);
    setError(null);
  };
  const take = () => {
    const result = checkSite(text);
    if (!result.ok) {
      setError(result.error);
      return null;
    }
    change("");
    return result.domain;
  };
  return { text, error, change, take, clear: () => change("") };
}
