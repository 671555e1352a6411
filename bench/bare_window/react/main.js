// The bare window's page drawn by React 19, built as the front end is: every element of its body is created by
// React from the page's own markup, so that this page differs from the bare one only by React.
import { createElement } from "react";
import { createRoot } from "react-dom/client";
import page from "../page.html?raw";

const parsed = new DOMParser().parseFromString(page, "text/html");

function styleObject(text) {
  const style = {};
  for (const declaration of text.split(";")) {
    const colon = declaration.indexOf(":");
    if (colon < 0) continue;
    const name = declaration.slice(0, colon).trim().replace(/-([a-z])/g, (_, letter) => letter.toUpperCase());
    style[name] = declaration.slice(colon + 1).trim();
  }
  return style;
}

function element(node, key) {
  if (node.nodeType === Node.TEXT_NODE) return node.textContent;
  const props = { key, style: styleObject(node.getAttribute("style") ?? "") };
  return createElement(node.localName, props, ...Array.from(node.childNodes, (child, index) => element(child, index)));
}

document.body.setAttribute("style", parsed.body.getAttribute("style") ?? "");
const main = parsed.body.querySelector("main");
createRoot(document.getElementById("root")).render(element(main, "page"));
