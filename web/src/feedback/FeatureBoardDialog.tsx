// The feature-request board: ideas on the account service, read by votes or recency, upvoted, and posted.
// The front end keeps nothing; votes show at once and stay shown even when the call fails.
import { useEffect, useRef, useState } from "react";
import { DialogFrame } from "../dialog";
import { useT } from "../i18n";
import { CloseIcon } from "../shell/icons";
import { DESKTOP_ONLY, listFeedback, submitFeedback, unvoteFeedback, voteFeedback, type FeatureRequest, type Sort } from "./bindings";

export const ACCENT = "#A42B1B";
export const POSTED_MS = 1_200;
export const MIN_TITLE = 3;

const STATUS_KEYS: Record<string, string> = {
  planned: "feedback.status.planned",
  in_progress: "feedback.status.in_progress",
  done: "feedback.status.done",
  declined: "feedback.status.declined",
};

export function statusKey(status: string): string {
  return STATUS_KEYS[status] ?? "feedback.status.review";
}

const byVotes = (list: FeatureRequest[]) => [...list].sort((a, b) => b.voteCount - a.voteCount);

/** The request after a click on its vote button. */
export function toggledVote(request: FeatureRequest): FeatureRequest {
  const hasVoted = !request.hasVoted;
  return { ...request, hasVoted, voteCount: Math.max(0, request.voteCount + (hasVoted ? 1 : -1)) };
}

function UpIcon() {
  return (
    <svg width={14} height={14} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={2.2} strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      <path d="M6 14l6-6 6 6" />
    </svg>
  );
}

export function FeatureBoardDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const t = useT();
  const [sort, setSort] = useState<Sort>("top");
  const [list, setList] = useState<FeatureRequest[]>([]);
  const [loading, setLoading] = useState(true);
  const [view, setView] = useState<"list" | "compose">("list");
  const [title, setTitle] = useState("");
  const [body, setBody] = useState("");
  const [posting, setPosting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [posted, setPosted] = useState(false);
  const [reloads, setReloads] = useState(0);
  const sortRef = useRef(sort);
  sortRef.current = sort;

  useEffect(() => {
    if (!open) return;
    let live = true;
    setLoading(true);
    void listFeedback(sort).then((answer) => {
      if (!live) return;
      setList(answer);
      setLoading(false);
    });
    return () => {
      live = false;
    };
  }, [open, sort, reloads]);

  useEffect(() => {
    if (open) return;
    setView("list");
    setTitle("");
    setBody("");
    setError(null);
    setPosted(false);
  }, [open]);

  if (!open) return null;

  const vote = (id: string) => {
    const current = list.find((request) => request.id === id);
    if (!current) return;
    const next = toggledVote(current);
    const replace = (items: FeatureRequest[], changed: FeatureRequest) => {
      const updated = items.map((request) => (request.id === id ? changed : request));
      return sortRef.current === "top" ? byVotes(updated) : updated;
    };
    setList((items) => replace(items, next));
    if (next.hasVoted) {
      void voteFeedback(id).then((count) => {
        if (count === null) return;
        setList((items) => {
          const item = items.find((request) => request.id === id);
          return item ? replace(items, { ...item, voteCount: count }) : items;
        });
      });
    } else {
      void unvoteFeedback(id);
    }
  };

  const canPost = title.trim().length >= MIN_TITLE && !posting;
  const post = async () => {
    if (!canPost) return;
    setPosting(true);
    setError(null);
    const failure = await submitFeedback(title, body);
    setPosting(false);
    if (failure === null) {
      setTitle("");
      setBody("");
      setPosted(true);
      setTimeout(() => {
        setPosted(false);
        setView("list");
        setSort("new");
        setReloads((n) => n + 1);
      }, POSTED_MS);
      return;
    }
    if (failure === DESKTOP_ONLY) setError(t("feedback.desktop_only"));
    else if (failure === "not_authenticated") setError(t("feedback.sign_in"));
    else setError(failure || t("feedback.post_failed"));
  };

  const roundButton = { border: 0, background: "#e4ddd0", color: "var(--ov-ink)", borderRadius: 999, width: 32, height: 32, display: "inline-flex", alignItems: "center", justifyContent: "center", cursor: "pointer", flex: "0 0 auto" } as const;
  return (
    <DialogFrame
      portal
      closeOn="mousedown"
      fade={false}
      marks={{ "data-testid": "feature-board-backdrop" }}
      layer={60}
      tint="rgba(26,23,20,0.5)"
      blur={4}
      onClose={onClose}
      labelledBy="ov-fb-title"
      panelStyle={{ width: 540, maxWidth: "92vw", maxHeight: "86vh", display: "flex", flexDirection: "column", background: "#efeae0", borderRadius: 22, padding: 22, color: "var(--ov-ink)", boxShadow: "var(--shadow-modal)" }}
    >
      <div style={{ display: "flex", alignItems: "flex-start", gap: 10, marginBottom: 14 }}>
        {view === "compose" && (
          <button type="button" aria-label={t("feedback.back")} onClick={() => setView("list")} style={roundButton}>
            <svg width={14} height={14} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={2.2} strokeLinecap="round" aria-hidden="true">
              <path d="M15 6l-6 6 6 6" />
            </svg>
          </button>
        )}
        <div style={{ flex: 1, minWidth: 0 }}>
          <h2 id="ov-fb-title" style={{ margin: 0, fontSize: 20, fontWeight: 700 }}>
            {view === "compose" ? t("feedback.compose_title") : t("feedback.list_title")}
            {view === "list" && <span style={{ color: ACCENT }}> {t("feedback.brand_suffix")}</span>}
          </h2>
          <p style={{ margin: "3px 0 0", fontSize: 13.5, color: "var(--ov-text-2)" }}>{view === "compose" ? t("feedback.compose_sub") : t("feedback.list_sub")}</p>
        </div>
        <button type="button" aria-label={t("feedback.close")} onClick={onClose} style={roundButton}>
          <CloseIcon size={14} />
        </button>
      </div>
      {view === "list" ? (
        <>
          <div role="tablist" style={{ display: "flex", gap: 6, marginBottom: 12 }}>
            {(["top", "new"] as const).map((option) => (
              <button key={option} type="button" role="tab" aria-selected={sort === option} onClick={() => setSort(option)} style={{ border: 0, borderRadius: 999, padding: "6px 14px", fontSize: 13, fontWeight: 600, cursor: "pointer", background: sort === option ? "var(--ov-ink)" : "#e4ddd0", color: sort === option ? "#fff" : "var(--ov-ink)" }}>
                {t(option === "top" ? "feedback.top" : "feedback.new")}
              </button>
            ))}
          </div>
          <div className="ov-scroll" style={{ flex: 1, minHeight: 120, display: "flex", flexDirection: "column", gap: 8 }}>
            {loading ? (
              <p role="status" style={{ textAlign: "center", color: "var(--ov-muted)" }}>{t("feedback.loading")}</p>
            ) : list.length === 0 ? (
              <p style={{ textAlign: "center", color: "var(--ov-muted)" }}>{t("feedback.empty")}</p>
            ) : (
              list.map((request) => (
                <div key={request.id} data-testid="feature-request" style={{ display: "flex", gap: 12, alignItems: "flex-start", background: "#fffefb", borderRadius: 14, padding: "12px 14px" }}>
                  <div style={{ flex: 1, minWidth: 0 }}>
                    <div style={{ fontSize: 14.5, fontWeight: 700, overflowWrap: "anywhere" }}>{request.title}</div>
                    <div style={{ marginTop: 3, display: "flex", alignItems: "center", gap: 6, fontSize: 12, color: "var(--ov-muted)" }}>
                      <span aria-hidden="true" style={{ width: 6, height: 6, borderRadius: 999, background: "#b3aa9b" }} />
                      {t(statusKey(request.status))}
                    </div>
                    {request.body && <p style={{ margin: "6px 0 0", fontSize: 13, color: "var(--ov-text-2)", overflowWrap: "anywhere" }}>{request.body}</p>}
                  </div>
                  <button
                    type="button"
                    data-testid="vote"
                    aria-pressed={request.hasVoted}
                    aria-label={request.hasVoted ? t("feedback.remove_upvote") : t("feedback.upvote")}
                    onClick={() => vote(request.id)}
                    style={{ width: 60, flex: "0 0 60px", border: `1.5px solid ${request.hasVoted ? ACCENT : "#d9d1c3"}`, background: request.hasVoted ? ACCENT : "transparent", color: request.hasVoted ? "#fff" : "var(--ov-ink)", borderRadius: 12, padding: "6px 0", display: "flex", flexDirection: "column", alignItems: "center", cursor: "pointer", fontWeight: 700, fontSize: 14 }}
                  >
                    <UpIcon />
                    <span data-testid="vote-count">{request.voteCount}</span>
                  </button>
                </div>
              ))
            )}
          </div>
          <button type="button" className="ov-btn" onClick={() => setView("compose")} style={{ marginTop: 14, width: "100%", border: 0, borderRadius: 14, background: ACCENT, color: "#fff", fontSize: 14.5, fontWeight: 700, padding: "12px 0", cursor: "pointer" }}>
            {t("feedback.suggest")}
          </button>
        </>
      ) : (
        <div style={{ display: "flex", flexDirection: "column", gap: 10 }}>
          {posted && (
            <p role="status" style={{ margin: 0, background: "#ddefdc", color: "#2f6b3b", borderRadius: 12, padding: "10px 12px", fontSize: 13.5, fontWeight: 600 }}>{t("feedback.posted")}</p>
          )}
          <input
            autoFocus
            aria-label={t("feedback.title_placeholder")}
            value={title}
            maxLength={120}
            placeholder={t("feedback.title_placeholder")}
            onChange={(event) => setTitle(event.target.value)}
            onKeyDown={(event) => event.key === "Enter" && void post()}
            style={{ height: 44, borderRadius: 12, border: "1.5px solid #d9d1c3", padding: "0 12px", fontSize: 14.5, fontFamily: "inherit", background: "#fffefb", color: "var(--ov-ink)" }}
          />
          <textarea
            aria-label={t("feedback.body_placeholder")}
            value={body}
            maxLength={2000}
            rows={4}
            placeholder={t("feedback.body_placeholder")}
            onChange={(event) => setBody(event.target.value)}
            style={{ minHeight: 110, resize: "vertical", borderRadius: 12, border: "1.5px solid #d9d1c3", padding: 12, fontSize: 14, fontFamily: "inherit", background: "#fffefb", color: "var(--ov-ink)" }}
          />
          {error && <p role="alert" style={{ margin: 0, color: ACCENT, fontSize: 13 }}>{error}</p>}
          <button type="button" className="ov-btn" disabled={!canPost} onClick={() => void post()} style={{ border: 0, borderRadius: 14, background: ACCENT, color: "#fff", fontSize: 14.5, fontWeight: 700, padding: "12px 0", cursor: "pointer", opacity: canPost ? 1 : 0.5 }}>
            {posting ? t("feedback.posting") : t("feedback.post")}
          </button>
        </div>
      )}
    </DialogFrame>
  );
}
