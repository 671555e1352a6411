import { AuthGate } from "./gate/AuthGate";
import { lazyScreen } from "./screens/lazyScreen";
import { useLanguageSharedWithBackend } from "./i18n/backend";
import { WindowProblemDialog } from "./problems";
import { CloseQuestion } from "./shell/CloseQuestion";

// The signed-in part of the page loads once the account status says someone is signed in (while the account is
// reconciled), never before the first screen and not at all for a first screen of someone who is not.
const SignedInApp = lazyScreen(() => import("./SignedInApp"), "SignedInApp", null, "when-asked");

export function App() {
  useLanguageSharedWithBackend();
  return (
    <>
      <CloseQuestion />
      <AuthGate onSignedIn={SignedInApp.preload}>
        <SignedInApp />
      </AuthGate>
      <WindowProblemDialog />
    </>
  );
}
