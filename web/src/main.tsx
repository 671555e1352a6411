import "./styles/index.css";
import { startPage } from "./start";

const root = document.getElementById("root");
if (root) startPage(root);
