// The institution step, shown to students: a search over the embedded catalogue merged with the account
// service's institution search, a pick, or "not listed" keeping the typed name.
import { useEffect, useMemo, useRef, useState } from "react";
import { invokeCommand, isDesktop } from "../bridge";
import { useLanguage, useT, type Language } from "../i18n";
import { ACCENT, FIELD, FONT, INK, MUTED, PrimaryButton, useDelay } from "./kit";
import { loadCatalogue, type CatalogueRecord } from "./institutions/catalogue";
import { countryName } from "./institutions/country";
import {
  FEATURED_NAMES,
  fromCatalogue,
  identityKey,
  localSearch,
  MAX_NAME,
  mergeEntries,
  ServiceSearch,
  type InstitutionEntry,
  type ServiceAnswer,
} from "./institutions/search";
import type { StepProps } from "./steps";
import { useOnboardingStore } from "./store";

type Catalogue = ReadonlyArray<CatalogueRecord> | "loading";

function storedSelection(university: string | null, rorId: string | null): InstitutionEntry | null {
  if (!university || university.length > MAX_NAME) return null;
  return { n: university, c: "", city: null, id: rorId };
}

function detailLine(entry: InstitutionEntry, language: Language): string {
  return [...new Set([entry.city ?? "", countryName(entry, language)].filter((part) => part !== ""))].join(" · ");
}

export function InstitutionStep({ active, onAdvance }: StepProps) {
  const t = useT();
  const language = useLanguage();
  const university = useOnboardingStore((state) => state.answers.university);
  const rorId = useOnboardingStore((state) => state.answers.universityRorId);
  const patch = useOnboardingStore((state) => state.patch);
  const [catalogue, setCatalogue] = useState<Catalogue>("loading");
  const [query, setQuery] = useState("");
  const [selection, setSelection] = useState<InstitutionEntry | null>(() => storedSelection(university, rorId));
  const [answer, setAnswer] = useState<ServiceAnswer | null>(null);
  const input = useRef<HTMLInputElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const advanced = useRef(false);

  const search = useMemo(
    () => new ServiceSearch((q) => invokeCommand("universities_search", { query: q }), setAnswer),
    [],
  );
  useEffect(() => () => search.cancel(), [search]);

  useEffect(() => {
    let live = true;
    loadCatalogue().then(
      (records) => live && setCatalogue(records),
      () => live && setCatalogue([]),
    );
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    if (active) advanced.current = false;
    else setSelection(storedSelection(university, rorId));
  }, [active, university, rorId]);

  // A stored pick without a country becomes the catalogue's entry of exactly that name, when there is one.
  useEffect(() => {
    if (catalogue === "loading") return;
    setSelection((current) => {
      if (!current || current.id || current.institutionId || current.c) return current;
      const same = catalogue.filter((record) => record.n === current.n);
      return same.length === 1 ? fromCatalogue(same[0]!) : current;
    });
  }, [catalogue]);

  useDelay(() => input.current?.focus(), active ? 120 : null);

  const trimmed = query.trim();
  useEffect(() => {
    if (active && isDesktop) search.change(trimmed);
    else search.cancel();
  }, [active, trimmed, search]);

  const changeQuery = (text: string) => {
    if (text.trim() !== trimmed) setAnswer(null);
    setQuery(text);
    setSelection(null);
    if (list.current) list.current.scrollTop = 0;
  };

  const records = catalogue === "loading" ? [] : catalogue;
  const entries = useMemo(() => {
    if (trimmed.length === 0) {
      return FEATURED_NAMES.flatMap((name) => {
        const found = records.filter((record) => record.n === name);
        return found.length === 1 ? [fromCatalogue(found[0]!)] : [];
      });
    }
    if (trimmed.length < 2) return [];
    const service = answer && answer.query === trimmed ? answer.items : [];
    return mergeEntries(service, localSearch(records, trimmed), selection);
  }, [records, trimmed, answer, selection]);
  const servicePending = isDesktop && active && trimmed.length >= 2 && trimmed.length <= 80 && answer?.query !== trimmed;
  const waiting = trimmed.length >= 2 && entries.length === 0 && (catalogue === "loading" || servicePending);
  const selectedKey = selection ? identityKey(selection) : null;

  const advance = () => {
    if (!active || advanced.current) return;
    advanced.current = true;
    onAdvance();
  };
  const confirm = () => {
    if (!active || !selection) return;
    patch({ university: selection.n, universityRorId: selection.id ?? null });
    advance();
  };
  const notListed = () => {
    if (!active) return;
    patch({ university: trimmed.length >= 2 ? trimmed : null, universityRorId: null });
    advance();
  };

  return (
    <div data-step="university" style={{ position: "absolute", top: 252, left: "50%", width: 460, marginLeft: -230, bottom: 0, boxSizing: "border-box", paddingBottom: 78, fontFamily: FONT, color: INK, display: "flex", flexDirection: "column", alignItems: "center" }}>
      <h1 style={{ margin: "16px 0 12px", fontSize: 28, fontWeight: 700, textAlign: "center" }}>{t("onboarding.uni.title")}</h1>
      <input
        ref={input}
        className="onb-uni-input"
        aria-label={t("onboarding.uni.placeholder")}
        placeholder={t("onboarding.uni.placeholder")}
        autoComplete="off"
        spellCheck={false}
        maxLength={MAX_NAME}
        value={query}
        onChange={(event) => changeQuery(event.target.value)}
        onKeyDown={(event) => {
          if (event.key === "Enter") confirm();
        }}
        style={{ width: "100%", boxSizing: "border-box", height: 48, padding: "0 16px", fontSize: 16, fontFamily: FONT, color: INK, background: "#fff", borderRadius: 14, border: `1.5px solid ${FIELD}`, outline: "none" }}
      />
      <div ref={list} data-institution-list aria-busy={catalogue === "loading" || servicePending} style={{ marginTop: 10, width: "100%", maxHeight: 171, overflowY: "auto", display: "flex", flexDirection: "column", gap: 7 }}>
        {entries.map((entry) => {
          const detail = detailLine(entry, language);
          const selected = identityKey(entry) === selectedKey;
          return (
            <button
              key={identityKey(entry)}
              type="button"
              aria-pressed={selected}
              title={detail ? `${entry.n} (${detail})` : entry.n}
              onClick={() => active && setSelection(entry)}
              style={{ flex: "0 0 52px", height: 52, borderRadius: 14, border: `1px solid ${FIELD}`, background: selected ? INK : "#fff", color: selected ? "#fff" : INK, textAlign: "left", padding: "0 14px", cursor: "pointer", fontFamily: FONT, overflow: "hidden" }}
            >
              <span style={{ display: "block", fontSize: 14.5, fontWeight: 700, whiteSpace: "nowrap", overflow: "hidden", textOverflow: "ellipsis" }}>{entry.n}</span>
              {detail && <span style={{ display: "block", fontSize: 12, opacity: 0.7, whiteSpace: "nowrap", overflow: "hidden", textOverflow: "ellipsis" }}>{detail}</span>}
            </button>
          );
        })}
        {waiting && <p style={{ margin: 0, textAlign: "center", color: MUTED }}>…</p>}
        {!waiting && trimmed.length >= 2 && entries.length === 0 && (
          <p role="status" style={{ margin: 0, textAlign: "center", color: MUTED, fontSize: 14 }}>{t("onboarding.uni.none")}</p>
        )}
      </div>
      <button type="button" onClick={notListed} style={{ marginTop: 10, border: 0, background: "transparent", color: MUTED, textDecoration: "underline", fontSize: 13.5, cursor: "pointer", fontFamily: FONT }}>
        {t("onboarding.uni.not_listed")}
      </button>
      <div style={{ marginTop: "auto", width: 380 }}>
        <PrimaryButton disabled={!active || !selection} onClick={confirm}>{t("onboarding.continue")}</PrimaryButton>
      </div>
      <style>{`.onb-uni-input:focus { border-color: ${ACCENT} !important; }`}</style>
    </div>
  );
}
