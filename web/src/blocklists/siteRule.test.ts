import { describe, expect, it } from "vitest";
// The same table drives the blocker's host-normalisation test, so both sides agree on every accepted row.
import casesText from "../../../tests/fixtures/sites/site_rule_cases.json?raw";
import { checkSite, normalizeSite } from "./siteRule";

const cases = JSON.parse(casesText) as { accepted: [string, string][]; refused: [string, string][] };

describe("site rule", () => {
  it.each(cases.accepted)("accepts %j as %j", (text, domain) => {
    expect(checkSite(text)).toEqual({ ok: true, domain });
  });

  it.each(cases.refused)("refuses %j with %s", (text, error) => {
    expect(checkSite(text)).toEqual({ ok: false, domain: normalizeSite(text), error });
  });

  const label = (n: number, c = "a") => c.repeat(n);

  it.each([
    [`${label(63)}.com`, true],
    [`${label(64)}.com`, false],
    // 63 + 1 + 63 + 1 + 63 + 1 + 57 + ".com" = 253 characters.
    [`${label(63)}.${label(63, "b")}.${label(63, "c")}.${label(57, "d")}.com`, true],
    [`${label(63)}.${label(63, "b")}.${label(63, "c")}.${label(58, "d")}.com`, false],
    [`https://www.${label(63)}.${label(63, "b")}.${label(63, "c")}.${label(57, "d")}.com/x`, true],
  ])("length limits: %s accepted is %s", (text, accepted) => {
    const result = checkSite(text);
    expect(result.ok).toBe(accepted);
    if (!result.ok) expect(result.error).toBe("blocklists.err.invaliddomain");
  });

  it("normalises without judging", () => {
    expect(normalizeSite("  HTTPS://WWW.Example.COM/a/b ")).toBe("example.com");
    expect(normalizeSite("http://www.www.x.org")).toBe("www.x.org");
    expect(normalizeSite("ftp://x.org/y")).toBe("ftp:");
  });
});
