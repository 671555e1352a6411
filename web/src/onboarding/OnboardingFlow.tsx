// The onboarding flow's stage. It holds the account and verification steps; the question steps arrive with
// the onboarding screens and go before "account".
import { useState } from "react";
import { AccountStep } from "../auth/AccountStep";
import { useT } from "../i18n";
import { dragOnPress, HelpButton, WindowControls } from "../shell/WindowControls";
import { VerifyEmailStep } from "../verify/VerifyEmailStep";

export type FlowStep = "account" | "verify";

export function OnboardingFlow({ startAt, onDone, onExit }: { startAt: FlowStep; onDone: () => void; onExit?: () => void }) {
  const t = useT();
  const [step, setStep] = useState<FlowStep>(startAt);

  return (
    <div data-screen="onboarding" data-flow-step={step} onMouseDown={dragOnPress} style={{ width: "100vw", height: "100vh", background: "#efeae0", color: "#1a1714", display: "flex", flexDirection: "column" }}>
      <div onMouseDown={dragOnPress} style={{ height: 52, flex: "0 0 52px", display: "flex", alignItems: "center", justifyContent: "flex-end", gap: 4, padding: "0 10px" }}>
        <HelpButton />
        <WindowControls />
      </div>
      <div className="ov-scroll" onMouseDown={dragOnPress} style={{ flex: 1, display: "flex", flexDirection: "column", alignItems: "center", paddingTop: 140 }}>
        <div key={step} className="ov-fade">
          {step === "account" ? <AccountStep active onAdvance={() => setStep("verify")} /> : <VerifyEmailStep active onAdvance={onDone} onExit={onExit} />}
        </div>
      </div>
      {step !== "verify" && onExit && (
        <p style={{ textAlign: "center", margin: "0 0 26px", fontSize: 14, color: "#5b5448" }}>
          {t("onb.have_account")}{" "}
          <button type="button" onClick={onExit} style={{ border: 0, background: "transparent", padding: 0, fontSize: 14, fontWeight: 700, color: "#e07856", cursor: "pointer" }}>
            {t("onb.login")}
          </button>
        </p>
      )}
    </div>
  );
}
