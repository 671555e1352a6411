import "./styles/index.css";
import { startPage } from "./start";

// The interface font loads now, beside the account status, instead of when the first screen's layout asks for it:
// the first screen is not painted before it arrives.
void document.fonts?.load('16px "Figtree"').catch(() => undefined);

const root = document.getElementById("root");
if (root) startPage(root);
