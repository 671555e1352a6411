// The front end in headless Chromium against the real backend, served by the loopback test host that the
// C++ end-to-end test starts (it passes the host's address in TALLOWEN_E2E_URL). Run through ctest
// (FrontEnd.PlaywrightDrivesTheFrontEndInChromiumAgainstTheBackend), or by hand with that variable set.
import { test } from "node:test";
import assert from "node:assert/strict";
import { chromium } from "playwright-core";

const baseUrl = process.env.TALLOWEN_E2E_URL;
const executablePath = process.env.TALLOWEN_CHROMIUM ?? "/usr/bin/chromium";
const chromiumFlags = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--no-first-run",
];
const skip = baseUrl ? false : "TALLOWEN_E2E_URL is not set (the ctest end-to-end test starts the test host)";

const isMessage = (response, command) =>
  response.url().endsWith("/__tallowen/message") && response.request().postDataJSON()?.command === command;

test("the page loads and auth_status round-trips through the backend", { skip, timeout: 180_000 }, async () => {
  const browser = await chromium.launch({ executablePath, headless: true, args: chromiumFlags });
  try {
    const page = await browser.newPage();
    const pageErrors = [];
    page.on("pageerror", (error) => pageErrors.push(error));

    // The gate asks for the account as soon as the page starts.
    const statusReply = page.waitForResponse((response) => isMessage(response, "auth_status"));
    await page.goto(`${baseUrl}/index.html`);
    const status = await (await statusReply).json();
    assert.equal(status.ok, true);
    assert.equal(status.value.authenticated, false);
    await page.waitForFunction(() => (document.getElementById("root")?.childElementCount ?? 0) > 0);

    // The bridge as every wrapper uses it: a result, and an unknown command's error text.
    const answers = await page.evaluate(async () => {
      const send = (command) =>
        window.webkit.messageHandlers.tallowen.postMessage({
          token: window.__TALLOWEN__.token,
          kind: "invoke",
          command,
          args: {},
        }).then(JSON.parse);
      return { status: await send("auth_status"), unknown: await send("x") };
    });
    assert.equal(answers.status.ok, true);
    assert.equal(answers.status.value.authenticated, false);
    assert.deepEqual(answers.unknown, { ok: false, error: "Command x not found" });
    assert.deepEqual(pageErrors, []);
  } finally {
    await browser.close();
  }
});
