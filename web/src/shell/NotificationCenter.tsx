// The bell in the title bar and its panel over the signed-in account's notification inbox. Answers for an
// earlier account or an older request are dropped.
import { useCallback, useEffect, useRef, useState } from "react";
import { invokeCommand, isDesktop, listenEvent } from "../bridge";
import { useAuth } from "../auth";
import { formatDate, pluralText, useLanguage, useT, type Language } from "../i18n";
import { DialogFrame } from "../dialog";
import { BellIcon } from "./icons";

export interface InboxItem {
  id: string;
  title: string;
  body: string;
  severity: string;
  createdAtMs: number;
  read: boolean;
  invite?: { endsAt?: string; [field: string]: unknown } | null;
}

const SHOWN_ITEMS = 3;
export const INVITE_MARGIN_MS = 30_000;

/** The items shown: newest first, the first three. */
export function shownItems(items: InboxItem[]): InboxItem[] {
  return [...items].sort((a, b) => b.createdAtMs - a.createdAtMs).slice(0, SHOWN_ITEMS);
}

/** Whether an invitation can still be opened: its end lies more than 30 s ahead. */
export function inviteOpen(invite: InboxItem["invite"], now: number): boolean {
  const ends = invite && typeof invite.endsAt === "string" ? Date.parse(invite.endsAt) : NaN;
  return Number.isFinite(ends) && ends - now > INVITE_MARGIN_MS;
}

function formatTime(ms: number, language: Language): string {
  return formatDate(ms, { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" }, language);
}

export function NotificationCenter() {
  const t = useT();
  const language = useLanguage();
  const { userId } = useAuth();
  const [open, setOpen] = useState(false);
  const [items, setItems] = useState<InboxItem[]>([]);
  const [owner, setOwner] = useState<string | null>(null);
  const [error, setError] = useState(false);
  const [, setTick] = useState(0);
  const request = useRef(0);
  const userRef = useRef<string | null>(userId);
  const bellRef = useRef<HTMLButtonElement>(null);

  const reload = useCallback(async (forUser: string) => {
    const mine = ++request.current;
    try {
      const answer = await invokeCommand<unknown>("notification_inbox_list", { owner: forUser });
      if (mine !== request.current || userRef.current !== forUser) return;
      setItems(Array.isArray(answer) ? (answer as InboxItem[]) : []);
      setOwner(forUser);
      setError(false);
    } catch {
      if (mine !== request.current || userRef.current !== forUser) return;
      setError(true);
    }
  }, []);

  useEffect(() => {
    userRef.current = userId;
    request.current += 1;
    setOpen(false);
    setItems([]);
    setOwner(userId);
    setError(false);
    if (!userId || !isDesktop) return;
    let live = true;
    let unsubscribe: (() => void) | null = null;
    listenEvent("notification-inbox-changed", () => void reload(userId))
      .then((stop) => {
        if (live) unsubscribe = stop;
        else stop();
      })
      .catch(() => undefined)
      .finally(() => {
        if (live) void reload(userId);
      });
    return () => {
      live = false;
      request.current += 1;
      userRef.current = null;
      unsubscribe?.();
    };
  }, [userId, reload]);

  // While open a one-second tick lets invitations expire on time.
  useEffect(() => {
    if (!open) return;
    const timer = setInterval(() => setTick((n) => n + 1), 1000);
    return () => clearInterval(timer);
  }, [open]);

  const toggle = async () => {
    const opening = !open;
    setOpen(opening);
    if (!opening || !userId || !isDesktop) return;
    const forUser = userId;
    const mine = ++request.current;
    try {
      await invokeCommand("notification_inbox_read", { owner: forUser });
      if (userRef.current !== forUser) return;
      setItems((current) => current.map((item) => ({ ...item, read: true })));
      void reload(forUser);
    } catch {
      if (userRef.current === forUser && mine === request.current) setError(true);
    }
  };

  const remove = async (id: string | null) => {
    if (!userId) return;
    const forUser = userId;
    try {
      await invokeCommand("notification_inbox_remove", { owner: forUser, id });
      if (userRef.current !== forUser) return;
      setItems((current) => (id === null ? [] : current.filter((item) => item.id !== id)));
      void reload(forUser);
    } catch {
      if (userRef.current === forUser) setError(true);
    }
  };

  const join = (item: InboxItem) => {
    if (!inviteOpen(item.invite, Date.now())) {
      setTick((n) => n + 1);
      return;
    }
    window.dispatchEvent(new CustomEvent("ov:open-focus-invite", { detail: item.invite }));
    setOpen(false);
  };

  const shown = owner !== null && owner === userId ? shownItems(items) : [];
  const unread = shown.filter((item) => !item.read).length;
  const now = Date.now();
  const bell = bellRef.current?.getBoundingClientRect();
  const panelRight = bell ? Math.max(8, window.innerWidth - bell.right) : 8;
  const panelTop = bell ? bell.bottom + 8 : 50;

  return (
    <div style={{ position: "relative" }}>
      <button
        ref={bellRef}
        type="button"
        className="win-ctrl"
        style={{ width: 34, height: 34, borderRadius: 8, position: "relative" }}
        // The count read aloud is the one the badge shows.
        aria-label={unread > 0 ? pluralText(language, "notifications.unread", unread) : t("title.notifications")}
        title={t("title.notifications")}
        aria-expanded={open}
        aria-controls="notification-panel"
        onClick={() => void toggle()}
      >
        <BellIcon />
        {unread > 0 && (
          <span className="notification-badge" aria-hidden="true">
            {unread}
          </span>
        )}
      </button>
      {open && (
        // A popover under the bell: a press anywhere else or Escape closes it, and the bell has the focus again.
        <DialogFrame
          anchored
          id="notification-panel"
          layer={50}
          fade={false}
          closeOn="mousedown"
          onClose={() => setOpen(false)}
          label={t("title.notifications")}
          panelStyle={{
            position: "fixed",
            right: panelRight,
            top: panelTop,
            width: 360,
            background: "var(--ov-surface)",
            borderRadius: 16,
            boxShadow: "var(--shadow-lg)",
            border: "1px solid var(--ov-hairline-strong)",
            padding: 14,
            color: "var(--ov-ink)",
          }}
        >
          <div style={{ display: "flex", justifyContent: "space-between", alignItems: "center", marginBottom: 8 }}>
            <strong style={{ fontSize: 15 }}>{t("title.notifications")}</strong>
            {shown.length > 0 && (
              <button type="button" onClick={() => void remove(null)} style={linkButton}>
                {t("notifications.clear")}
              </button>
            )}
          </div>
          {error && (
            <p role="alert" style={{ color: "var(--ov-danger)", fontSize: 12.5, margin: "4px 0 8px" }}>
              {t("notifications.error")}
            </p>
          )}
          {shown.length === 0 ? (
            <p style={{ color: "var(--ov-muted)", fontSize: 13.5, margin: "10px 0" }}>{t("notifications.empty")}</p>
          ) : (
            <ul style={{ listStyle: "none", margin: 0, padding: 0, display: "grid", gap: 8 }}>
              {shown.map((item) => (
                <li
                  key={item.id}
                  data-severity={item.severity}
                  className="notification-item"
                  style={{
                    background: item.read ? "var(--ov-card)" : "var(--ov-accent-tint)",
                    borderRadius: 12,
                    padding: "10px 12px",
                    borderLeft: item.severity === "warning" ? "3px solid var(--ov-danger)" : "3px solid transparent",
                  }}
                >
                  <div style={{ display: "flex", justifyContent: "space-between", gap: 8 }}>
                    <strong style={{ fontSize: 13.5 }}>{item.title}</strong>
                    <button
                      type="button"
                      aria-label={`${t("notifications.remove")}: ${item.title}`}
                      onClick={() => void remove(item.id)}
                      style={{ ...linkButton, fontSize: 16, lineHeight: 1 }}
                    >
                      ×
                    </button>
                  </div>
                  <p style={{ margin: "4px 0", fontSize: 13, color: "var(--ov-text-2)" }}>{item.body}</p>
                  <time dateTime={new Date(item.createdAtMs).toISOString()} style={{ fontSize: 11.5, color: "var(--ov-muted)" }}>
                    {formatTime(item.createdAtMs, language)}
                  </time>
                  {item.invite &&
                    (inviteOpen(item.invite, now) ? (
                      <div>
                        <button type="button" className="ov-btn" onClick={() => join(item)} style={inviteButton}>
                          {t("notifications.join")}
                        </button>
                      </div>
                    ) : (
                      <p style={{ margin: "6px 0 0", fontSize: 12.5, color: "var(--ov-muted)" }}>{t("notifications.expired")}</p>
                    ))}
                </li>
              ))}
            </ul>
          )}
          <p style={{ margin: "12px 0 0", fontSize: 11.5, color: "var(--ov-muted)", lineHeight: 1.4 }}>{t("notifications.dnd")}</p>
        </DialogFrame>
      )}
    </div>
  );
}

const linkButton = {
  border: 0,
  background: "transparent",
  color: "var(--ov-text-3)",
  fontSize: 12.5,
  fontWeight: 600,
  cursor: "pointer",
  padding: "2px 4px",
} as const;

const inviteButton = {
  marginTop: 8,
  border: 0,
  borderRadius: 10,
  background: "var(--ov-ink)",
  color: "#fff",
  fontSize: 12.5,
  fontWeight: 600,
  padding: "6px 12px",
  cursor: "pointer",
} as const;
