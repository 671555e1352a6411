import { AuthGate } from "./gate/AuthGate";
import { lazyScreen } from "./screens/lazyScreen";
import { useLanguageSharedWithBackend } from "./i18n/backend";
import { WindowProblemDialog } from "./problems";
import { CloseQuestion } from "./shell/CloseQuestion";

// The signed-in part of the page loads beside the account status and the first screen, never before them.
const SignedInApp = lazyScreen(() => import("./SignedInApp"), "SignedInApp");

export function App() {
  useLanguageSharedWithBackend();
  return (
    <>
      <CloseQuestion />
      <AuthGate>
        <SignedInApp />
      </AuthGate>
      <WindowProblemDialog />
    </>
  );
}
