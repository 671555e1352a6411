// Shown instead of the flow when the user is below the minimum age. The window has no frame: the screen keeps
// a drag strip and the window buttons.
import { useT } from "../i18n";
import { dragOnPress, WindowControls } from "../shell/WindowControls";
import { fillAll, FONT, INK, MUTED, PrimaryButton } from "./kit";

// The second button signs a signed-in user out; someone who never signed in goes back to the sign-in screen.
export function AgeRefusedScreen({ minAge, signedIn, onRetry, onSignOut }: { minAge: number; signedIn: boolean; onRetry: () => void; onSignOut: () => void }) {
  const t = useT();
  return (
    <div data-screen="onboarding-refused" style={{ position: "relative", width: "100vw", height: "100vh", display: "flex", alignItems: "center", justifyContent: "center", background: "linear-gradient(180deg, #FDFBF6, #F4ECDE)", fontFamily: FONT, color: INK }}>
      <div onMouseDown={dragOnPress} style={{ position: "absolute", top: 0, left: 0, right: 0, height: 52, display: "flex", alignItems: "center", justifyContent: "flex-end", padding: "0 10px" }}>
        <WindowControls />
      </div>
      <div style={{ maxWidth: 420, padding: "0 20px", textAlign: "center" }}>
        <h1 style={{ margin: 0, fontSize: 28, fontWeight: 800 }}>{fillAll(t("onboarding.refused.title"), { n: minAge })}</h1>
        <p style={{ margin: "12px 0 24px", fontSize: 15.5, lineHeight: 1.5, color: MUTED }}>{fillAll(t("onboarding.refused.body"), { n: minAge })}</p>
        <PrimaryButton onClick={onRetry}>{t("onboarding.refused.retry")}</PrimaryButton>
        <button type="button" onClick={onSignOut} style={{ marginTop: 12, border: 0, background: "transparent", color: MUTED, fontSize: 14, fontWeight: 600, cursor: "pointer", fontFamily: FONT }}>
          {t(signedIn ? "onboarding.refused.cta" : "onboarding.refused.leave")}
        </button>
      </div>
    </div>
  );
}
