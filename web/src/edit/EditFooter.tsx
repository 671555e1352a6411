// The edit dialog's footer: delete (asked once more), duplicate, the unsaved-changes mark, cancel, save and, for a
// session, save and start.
import { fill, useT } from "../i18n";
import { ghost, solid } from "./editStyles";

interface EditFooterProps {
  /** The record's name as the delete question shows it. */
  name: string;
  sessionMode: boolean;
  isDirty: boolean;
  saving: boolean;
  needsTargets: boolean;
  /** The delete question is showing in place of the buttons. */
  confirmDelete: boolean;
  setConfirmDelete: (ask: boolean) => void;
  onDelete: () => void;
  onDuplicate: () => void;
  onCancel: () => void;
  onClose: () => void;
  onSave: (start: boolean) => void;
}

export function EditFooter({ name, sessionMode, isDirty, saving, needsTargets, confirmDelete, setConfirmDelete, onDelete, onDuplicate, onCancel, onClose, onSave }: EditFooterProps) {
  const t = useT();
  return (
    <div style={{ minHeight: 67, display: "flex", alignItems: "center", gap: 10, padding: "12px 24px", borderTop: "1px solid var(--ov-hairline-strong)" }}>
      {confirmDelete ? (
        <>
          <span style={{ flex: 1, minWidth: 0 }}>
            <span style={{ display: "block", fontSize: 14, fontWeight: 700 }}>{fill(t("edit.deletequestion"), { name })}</span>
            <span style={{ display: "block", fontSize: 12.5, color: "var(--ov-text-2)" }}>{t("edit.cantundo")}</span>
          </span>
          <button type="button" className="ov-btn" onClick={() => setConfirmDelete(false)} style={ghost}>
            {t("focus.cancel")}
          </button>
          <button
            type="button"
            className="ov-btn"
            data-action="confirm-delete"
            onClick={() => {
              onDelete();
              onClose();
            }}
            style={{ ...solid(true), background: "var(--ov-danger)" }}
          >
            {t("edit.delete")}
          </button>
        </>
      ) : (
        <>
          <button type="button" className="ov-btn" data-action="edit-delete" onClick={() => setConfirmDelete(true)} style={{ ...ghost, color: "var(--ov-danger)" }}>
            {t("edit.delete")}
          </button>
          <button type="button" className="ov-btn" data-action="edit-duplicate" onClick={onDuplicate} style={ghost}>
            {t("edit.duplicate")}
          </button>
          <span style={{ flex: 1 }} />
          {needsTargets && <span role="alert" style={{ fontSize: 12.5, color: "var(--ov-danger)", maxWidth: 260 }}>{t("edit.start_needs_targets")}</span>}
          {isDirty && (
            <span data-unsaved style={{ display: "inline-flex", alignItems: "center", gap: 6, fontSize: 12.5, color: "var(--ov-text-2)", whiteSpace: "nowrap" }}>
              <span aria-hidden="true" style={{ width: 7, height: 7, borderRadius: 999, background: "var(--ov-danger)" }} />
              {t("edit.unsavedchanges")}
            </span>
          )}
          <button type="button" className="ov-btn" onClick={onCancel} style={ghost}>
            {t("focus.cancel")}
          </button>
          {sessionMode && (
            <button type="button" className="ov-btn" data-action="save-start" disabled={!isDirty || saving} onClick={() => onSave(true)} style={{ ...ghost, opacity: !isDirty || saving ? 0.4 : 1 }}>
              {t("edit.savestart")}
            </button>
          )}
          <button type="button" className="ov-btn" data-action="save-changes" disabled={!isDirty || saving} onClick={() => onSave(false)} style={solid(isDirty && !saving)}>
            {saving ? (
              <span>
                {t("edit.saving")}
                <span className="ov-dots" aria-hidden="true">
                  ...
                </span>
              </span>
            ) : (
              t("edit.savechanges")
            )}
          </button>
        </>
      )}
    </div>
  );
}
