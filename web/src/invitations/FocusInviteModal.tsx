// The focus-invitation modal: opened by the notification centre's "Review invitation" (window event
// "ov:open-focus-invite"), it names the inviting device and its focus, shows how long that focus still runs,
// lets the user pick a local blocklist and joins (accept on the service, then a local session that ends at the
// same moment) or declines. Invitations opened meanwhile wait in a queue; the head is shown.
import { useCallback, useEffect, useRef, useState, type CSSProperties } from "react";
import { getAuthStatus, scopeFromStatus, startSession, codeError } from "../bridge";
import { countLabel } from "../blocklists/blocklist";
import { useT } from "../i18n";
import { loadHomeLists } from "../home/homeLists";
import type { StartBlocklist } from "../start/startRequest";
import { isUsable } from "../start/startRequest";
import { DialogFrame } from "../dialog";
import { useMounted } from "../mounted";
import { acceptInvite, declineInvite, removeInviteNotice } from "./commands";
import {
  enqueue,
  formatInviteRemaining,
  isExpired,
  isFocusInvite,
  joinErrorKind,
  remainingSeconds,
  secondsUntilEnd,
  type FocusInvite,
  type InviteErrorKind,
} from "./invite";

export const OPEN_INVITE_EVENT = "ov:open-focus-invite";
const ACCOUNT_CHECK_MS = 5_000;

const text = (value: unknown): string | null => (typeof value === "string" && value !== "" ? value : null);

export function FocusInviteModal() {
  const t = useT();
  const [queue, setQueue] = useState<FocusInvite[]>([]);
  const [blocklists, setBlocklists] = useState<StartBlocklist[]>([]);
  const [selected, setSelected] = useState(0);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<InviteErrorKind | null>(null);
  const [now, setNow] = useState(() => Date.now());
  const owner = useRef<string | null>(null);
  const generation = useRef(0);
  const mounted = useMounted();
  const head = queue[0] ?? null;

  // The generation moves at mount, unmount and account change; a continuation of another generation stops.
  useEffect(() => {
    generation.current += 1;
    return () => {
      generation.current += 1;
    };
  }, []);

  const checkAccount = useCallback(async (): Promise<string | null> => {
    const status = await getAuthStatus();
    const user = status.authenticated ? status.userId : null;
    if (user !== owner.current) {
      owner.current = user;
      generation.current += 1;
      setQueue([]);
      setBusy(false);
    }
    return user;
  }, []);

  useEffect(() => {
    const open = (event: Event) => {
      const invite = (event as CustomEvent<unknown>).detail;
      if (!isFocusInvite(invite)) return;
      void checkAccount().then((user) => {
        if (user !== null && mounted.current) setQueue((current) => enqueue(current, invite));
      });
    };
    window.addEventListener(OPEN_INVITE_EVENT, open);
    return () => window.removeEventListener(OPEN_INVITE_EVENT, open);
  }, [checkAccount]);

  // A new head: the local blocklists, the first usable one selected, no error.
  const headId = head?.id ?? null;
  useEffect(() => {
    if (headId === null) return;
    let current = true;
    setError(null);
    setBlocklists([]);
    setSelected(0);
    void loadHomeLists().then((lists) => {
      if (!current) return;
      const stored = lists?.blocklists ?? [];
      setBlocklists(stored);
      setSelected(Math.max(0, stored.findIndex((blocklist) => isUsable(blocklist))));
    });
    return () => {
      current = false;
    };
  }, [headId]);

  // The remaining time every second and the account every few seconds while an invitation is shown.
  useEffect(() => {
    if (headId === null) return;
    const tick = setInterval(() => setNow(Date.now()), 1_000);
    const account = setInterval(() => void checkAccount(), ACCOUNT_CHECK_MS);
    return () => {
      clearInterval(tick);
      clearInterval(account);
    };
  }, [headId, checkAccount]);

  const closeHead = useCallback(() => setQueue((current) => current.slice(1)), []);

  if (!head) return null;

  const seconds = remainingSeconds(head, now);
  const expired = isExpired(seconds);
  const blocklist = blocklists[selected] ?? null;
  const canJoin = !!blocklist && isUsable(blocklist) && !expired && !busy;
  const device = text(head.fromDeviceName) ?? t("invitations.another_device");
  const session = text(head.sessionName) ?? t("invitations.a_focus");

  const join = async () => {
    if (!canJoin || !blocklist) return;
    const account = owner.current;
    const started = generation.current;
    const current = () => mounted.current && generation.current === started && owner.current === account;
    setBusy(true);
    setError(null);
    try {
      const scope = scopeFromStatus(await getAuthStatus());
      if (!current() || scope.userId !== account) throw codeError("account_changed");
      const accepted = await acceptInvite(head.id, scope);
      if (!current() || !isFocusInvite(accepted)) throw codeError(current() ? "missing_invite" : "account_changed");
      const total = secondsUntilEnd(accepted, Date.now());
      if (!Number.isFinite(total) || total < 30) throw codeError("invite_expired");
      await startSession(
        {
          name: text(accepted.sessionName) ?? text(blocklist.name) ?? "Focus",
          total_seconds: total,
          executables: [...(blocklist.appIds ?? [])],
          sites: [...(blocklist.sites ?? [])],
          hard_lock: accepted.hardLock === true,
          breaks_on: false,
          break_len_seconds: 0,
          break_every_seconds: 0,
        },
        scope,
      );
      if (!current()) return;
      if (account) await removeInviteNotice(account, head.id);
      closeHead();
    } catch (failure) {
      if (current()) setError(joinErrorKind(failure));
    } finally {
      if (current()) setBusy(false);
    }
  };

  const decline = async () => {
    if (busy) return;
    const account = owner.current;
    const current = () => mounted.current && owner.current === account;
    setBusy(true);
    setError(null);
    try {
      await declineInvite(head.id);
      if (!current()) return;
      if (account) await removeInviteNotice(account, head.id);
      if (!current()) return;
      closeHead();
    } catch {
      if (current()) setError("declineFailed");
    } finally {
      if (current()) setBusy(false);
    }
  };

  return (
    <DialogFrame
      portal
      layer={300}
      tint="rgba(20,16,12,0.45)"
      onClose={closeHead}
      escapeCloses={!busy}
      backdropCloses={!busy}
      label={t("invitations.dialog")}
      marks={{ "data-testid": "focus-invite-backdrop" }}
      panelStyle={card}
    >
      <button type="button" aria-label={t("invitations.close")} disabled={busy} onClick={closeHead} className="ov-btn" style={closeButton}>
        ×
      </button>
      <p style={eyebrow}>{t("invitations.eyebrow")}</p>
      <h2 style={heading}>{t("invitations.heading").replace("{device}", device).replace("{session}", session)}</h2>
      {expired ? (
        <p style={{ ...line, color: "var(--ov-danger, #c0392b)" }}>{t("invitations.expired")}</p>
      ) : (
        <p style={line}>
          {t("invitations.left").replace("{time}", formatInviteRemaining(seconds, t))}
          {head.hardLock === true ? t("invitations.hard_lock") : ""}
          {t("invitations.pick")}
        </p>
      )}
      {blocklists.length === 0 ? (
        <p style={{ ...line, color: "var(--ov-danger, #c0392b)" }}>{t("invitations.no_blocklists")}</p>
      ) : (
        <div role="radiogroup" aria-label={t("invitations.blocklists")} style={{ display: "flex", flexDirection: "column", gap: 8, margin: "14px 0", maxHeight: 220, overflowY: "auto" }}>
          {blocklists.map((each, index) => (
            <label key={each.id ?? index} style={{ ...row, opacity: isUsable(each) ? 1 : 0.5 }}>
              <input type="radio" name="invite-blocklist" checked={index === selected} onChange={() => setSelected(index)} disabled={busy} />
              <span style={{ flex: 1, minWidth: 0, overflow: "hidden", textOverflow: "ellipsis", whiteSpace: "nowrap", fontWeight: 600 }}>
                {text(each.name) ?? t("invitations.untitled")}
              </span>
              <span style={{ color: "var(--ov-text-3)", fontSize: 12.5 }}>{countLabel(t, each)}</span>
            </label>
          ))}
        </div>
      )}
      {error && (
        <p role="alert" style={{ ...line, color: "var(--ov-danger, #c0392b)" }}>
          {t(`invitations.error.${error}`)}
        </p>
      )}
      <div style={{ display: "flex", justifyContent: "flex-end", gap: 10, marginTop: 16 }}>
        <button type="button" className="ov-btn" disabled={busy} onClick={() => void decline()} style={secondaryButton}>
          {t("invitations.decline")}
        </button>
        <button
          type="button"
          className="ov-btn"
          disabled={!canJoin}
          title={expired ? t("invitations.join_expired") : undefined}
          onClick={() => void join()}
          style={{ ...primaryButton, opacity: canJoin ? 1 : 0.45, cursor: canJoin ? "pointer" : "default" }}
        >
          {t("invitations.join")}
        </button>
      </div>
    </DialogFrame>
  );
}

const card: CSSProperties = {
  position: "relative",
  width: 440,
  maxWidth: "94vw",
  boxSizing: "border-box",
  borderRadius: 18,
  padding: "26px 26px 22px",
  background: "var(--ov-surface)",
  color: "var(--ov-ink)",
  boxShadow: "var(--shadow-lg, 0 20px 60px #0003)",
};
const closeButton: CSSProperties = {
  position: "absolute",
  top: 12,
  right: 12,
  width: 30,
  height: 30,
  borderRadius: 999,
  border: "none",
  background: "var(--ov-sunken)",
  color: "var(--ov-ink)",
  cursor: "pointer",
  fontSize: 16,
};
const eyebrow: CSSProperties = { margin: 0, fontSize: 11.5, fontWeight: 700, letterSpacing: ".08em", textTransform: "uppercase", color: "var(--ov-muted)" };
const heading: CSSProperties = { margin: "6px 36px 6px 0", fontFamily: "var(--font-serif, serif)", fontSize: 24, fontWeight: 600, lineHeight: 1.25, overflowWrap: "anywhere" };
const line: CSSProperties = { margin: "6px 0", fontSize: 13.5, lineHeight: 1.45, color: "var(--ov-text-2)" };
const row: CSSProperties = {
  display: "flex",
  alignItems: "center",
  gap: 10,
  padding: "10px 12px",
  borderRadius: 12,
  border: "1px solid var(--ov-hairline, #0001)",
  background: "var(--ov-card)",
  cursor: "pointer",
  fontSize: 14,
};
const secondaryButton: CSSProperties = { padding: "10px 18px", borderRadius: 999, border: "1px solid var(--ov-hairline-strong, #0002)", background: "transparent", color: "var(--ov-ink)", fontWeight: 600, cursor: "pointer" };
const primaryButton: CSSProperties = { padding: "10px 20px", borderRadius: 999, border: "none", background: "var(--ov-ink)", color: "var(--ov-surface)", fontWeight: 700 };
