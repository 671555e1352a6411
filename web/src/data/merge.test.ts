import { describe, expect, it } from "vitest";
import { mergeAccountLists, NO_LISTS, sameLists, type AccountLists } from "./merge";

const list = (id: string, sites: string[], name = id) => ({ id, name, sites, appIds: [] as string[] });
const lists = (blocklists: unknown[], more: Partial<AccountLists> = {}): AccountLists => ({ ...NO_LISTS, blocklists, ...more });

describe("mergeAccountLists", () => {
  const deep = list("deep", ["a.example.com"], "Deep work");
  const reading = list("reading", [], "Reading");
  const cases: { name: string; base: AccountLists; local: AccountLists; remote: AccountLists; merged: AccountLists }[] = [
    {
      name: "the account gained a list while this device changed nothing",
      base: lists([deep]),
      local: lists([deep]),
      remote: lists([deep, reading]),
      merged: lists([deep, reading]),
    },
    {
      name: "a list added on each side",
      base: lists([deep]),
      local: lists([deep, list("news", [])]),
      remote: lists([deep, reading]),
      merged: lists([deep, list("news", []), reading]),
    },
    {
      name: "a site added to the same list on each side",
      base: lists([deep]),
      local: lists([list("deep", ["a.example.com", "news.example.com"], "Deep work")]),
      remote: lists([list("deep", ["a.example.com", "video.example.com"], "Deep work"), reading]),
      merged: lists([list("deep", ["a.example.com", "news.example.com", "video.example.com"], "Deep work"), reading]),
    },
    {
      name: "a site removed here and another added there",
      base: lists([list("deep", ["a.example.com", "b.example.com"])]),
      local: lists([list("deep", ["b.example.com"])]),
      remote: lists([list("deep", ["a.example.com", "b.example.com", "c.example.com"])]),
      merged: lists([list("deep", ["b.example.com", "c.example.com"])]),
    },
    {
      name: "a list removed there and left alone here goes",
      base: lists([deep, reading]),
      local: lists([deep, reading]),
      remote: lists([deep]),
      merged: lists([deep]),
    },
    {
      name: "a list removed here and left alone there goes",
      base: lists([deep, reading]),
      local: lists([deep]),
      remote: lists([deep, reading]),
      merged: lists([deep]),
    },
    {
      name: "a list removed there but changed here stays with the change",
      base: lists([deep, reading]),
      local: lists([deep, list("reading", ["x.example.com"], "Reading")]),
      remote: lists([deep]),
      merged: lists([deep, list("reading", ["x.example.com"], "Reading")]),
    },
    {
      name: "both renamed the same list: this device's name wins, the rest merges",
      base: lists([deep]),
      local: lists([list("deep", ["a.example.com"], "Focus")]),
      remote: lists([list("deep", ["a.example.com", "z.example.com"], "Study")]),
      merged: lists([list("deep", ["a.example.com", "z.example.com"], "Focus")]),
    },
    {
      name: "a field one side changed and the other did not",
      base: lists([{ id: "deep", name: "Deep work", color: "blue" }]),
      local: lists([{ id: "deep", name: "Deep work", color: "red" }]),
      remote: lists([{ id: "deep", name: "Deep work 2", color: "blue" }]),
      merged: lists([{ id: "deep", name: "Deep work 2", color: "red" }]),
    },
    {
      name: "nothing in common yet: everything of both stays",
      base: NO_LISTS,
      local: lists([deep]),
      remote: lists([reading]),
      merged: lists([deep, reading]),
    },
    {
      name: "items without an id merge by value; presets and schedules as well",
      base: lists([], { sessions: [{ name: "Sprint", minutes: 25 }], schedules: [{ id: "s1", day: 1 }] }),
      local: lists([], { sessions: [{ name: "Sprint", minutes: 25 }, { name: "Long", minutes: 90 }], schedules: [] }),
      remote: lists([], { sessions: [], schedules: [{ id: "s1", day: 1 }, { id: "s2", day: 3 }] }),
      merged: lists([], { sessions: [{ name: "Long", minutes: 90 }], schedules: [{ id: "s2", day: 3 }] }),
    },
    {
      name: "this device changed nothing: the account's copy as it is, order included",
      base: lists([deep, reading]),
      local: lists([deep, reading]),
      remote: lists([reading, deep]),
      merged: lists([reading, deep]),
    },
  ];
  it.each(cases)("$name", ({ base, local, remote, merged }) => {
    expect(mergeAccountLists(base, local, remote)).toEqual(merged);
    // Merging the result with the account's copy again changes nothing more.
    expect(mergeAccountLists(remote, merged, remote)).toEqual(merged);
  });

  it("reads a different key order as the same value", () => {
    const stored = lists([{ sites: ["a.example.com"], id: "deep", name: "Deep work" }]);
    const shown = lists([{ id: "deep", name: "Deep work", sites: ["a.example.com"] }]);
    expect(sameLists(stored, shown)).toBe(true);
    expect(mergeAccountLists(stored, shown, stored)).toEqual(shown);
    expect(sameLists(stored, lists([{ id: "deep", name: "Deep work", sites: [] }]))).toBe(false);
  });
});
