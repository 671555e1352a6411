import { describe, expect, it } from "vitest";
import { scopeFromStatus } from "./commands";

describe("account scope", () => {
  it("is the user id and generation of an authenticated status", () => {
    expect(scopeFromStatus({ authenticated: true, userId: "u-1", email: null, generation: 0 })).toEqual({ userId: "u-1", generation: 0 });
  });

  it.each([
    ["not authenticated", { authenticated: false, userId: "u-1", email: null, generation: 1 }],
    ["no user id", { authenticated: true, userId: null, email: null, generation: 1 }],
    ["an empty user id", { authenticated: true, userId: "", email: null, generation: 1 }],
    ["a generation written as text", { authenticated: true, userId: "u-1", email: null, generation: "1" }],
    ["no generation", { authenticated: true, userId: "u-1", email: null }],
  ])("fails with not_authenticated for %s", (_, status) => {
    expect(() => scopeFromStatus(status)).toThrow("not_authenticated");
  });
});
