import { afterEach, describe, expect, it, vi } from "vitest";
import {
  fold,
  foldQuery,
  identityKey,
  localSearch,
  mergeEntries,
  nameCountryKey,
  readServiceItems,
  ServiceSearch,
  serviceQueryFits,
  type InstitutionEntry,
} from "./search";

const local = (n: string, c = "France"): InstitutionEntry => ({ n, c, city: null, id: null });
const service = (n: string, c: string, id: string | null, extra: Partial<InstitutionEntry> = {}): InstitutionEntry => ({ n, c, city: "City", id, ...extra });
const names = (entries: InstitutionEntry[]) => entries.map((entry) => entry.n);

describe("folding", () => {
  it.each([
    ["École Normale", "ecole normale"],
    ["  ÉCOLE\t\n  Normale  ", "ecole normale"],
    ["Universität Zürich", "universitat zurich"],
    ["São Paulo", "sao paulo"],
    ["Ｉｍｐｅｒｉａｌ", "ｉｍｐｅｒｉａｌ"],
  ])("fold(%j) is %j", (text, folded) => {
    expect(fold(text)).toBe(folded);
  });

  it("the query fold keeps inner white space as typed", () => {
    expect(foldQuery("Éc  ole")).toBe("ec  ole");
  });

  it("name-and-country keys ignore case, accents and white space; identity keys prefer the registry id", () => {
    expect(nameCountryKey(local("École  Polytechnique", "FRANCE"))).toBe(nameCountryKey(local(" ecole polytechnique ", "France")));
    expect(identityKey(service("A", "B", "https://ror.org/041kmwe10", { institutionId: "x" }))).toBe("id:https://ror.org/041kmwe10");
    expect(identityKey(service("A", "B", null, { institutionId: "x" }))).toBe("id:x");
    expect(identityKey(local("A", "B"))).toBe(JSON.stringify(["A", "B", ""]));
  });
});

describe("local search", () => {
  const catalogue = [
    { n: "Académie Imperiale", c: "France" },
    { n: "Imperial College London", c: "United Kingdom" },
    { n: "Superimperial Institute", c: "India" },
    { n: "Institut (Imperial) des Arts", c: "France" },
    { n: "École Normale Supérieure", c: "France" },
  ];

  it.each([
    ["imperial", ["Académie Imperiale", "Imperial College London", "Institut (Imperial) des Arts", "Superimperial Institute"]],
    ["  IMPÉRIAL ", ["Académie Imperiale", "Imperial College London", "Institut (Imperial) des Arts", "Superimperial Institute"]],
    ["ecole", ["École Normale Supérieure"]],
    ["rieure", ["École Normale Supérieure"]],
    ["i", []],
    ["zz", []],
  ])("%j finds %j", (query, found) => {
    expect(names(localSearch(catalogue, query))).toEqual(found);
  });

  it("keeps 25 entries, word starts first, and stops the walk at 25 word starts", () => {
    const inner = Array.from({ length: 30 }, (_, i) => ({ n: `Xtech ${String(i).padStart(2, "0")}`, c: "A" }));
    const prefix = Array.from({ length: 30 }, (_, i) => ({ n: `Tech ${String(i).padStart(2, "0")}`, c: "B" }));
    const mixed = [...inner.slice(0, 3), ...prefix.slice(0, 4)];
    expect(names(localSearch(mixed, "tech"))).toEqual([...prefix.slice(0, 4), ...inner.slice(0, 3)].map((r) => r.n));
    const many = localSearch([...inner, ...prefix], "tech");
    expect(many).toHaveLength(25);
    expect(names(many)).toEqual(prefix.slice(0, 25).map((r) => r.n));
    const longName = { n: `Tech ${"x".repeat(160)}`, c: "C" };
    expect(localSearch([longName], "tech")).toEqual([]);
  });
});

describe("service items", () => {
  it("reads the first 15 usable items, trimmed, with the registry id only in its form", () => {
    const items = [
      { n: "  Imperial College London ", c: " United Kingdom ", city: " London ", id: "https://ror.org/041kmwe10", institutionId: "i1" },
      { n: "Bad id", c: 3, city: 4, id: "https://ror.org/041KMWE10", institutionId: "" },
      { n: "   " },
      { n: "x".repeat(161) },
      "text",
      null,
      [1],
      ...Array.from({ length: 20 }, (_, i) => ({ n: `U${i}` })),
    ];
    const entries = readServiceItems({ items });
    expect(entries[0]).toEqual({ n: "Imperial College London", c: "United Kingdom", city: "London", id: "https://ror.org/041kmwe10", institutionId: "i1" });
    expect(entries[1]).toEqual({ n: "Bad id", c: "", city: null, id: null });
    expect(names(entries)).toEqual(["Imperial College London", "Bad id", ...Array.from({ length: 8 }, (_, i) => `U${i}`)]);
    expect(readServiceItems({ items: "no" })).toEqual([]);
    expect(readServiceItems(null)).toEqual([]);
  });
});

describe("merge", () => {
  const ror = "https://ror.org/041kmwe10";

  it("a local twin of one service entry shows once, as the service's entry", () => {
    const s = [service("Imperial College London", "United Kingdom", ror)];
    const l = [local("Imperial College London", "United Kingdom"), local("Imperial Academy")];
    expect(mergeEntries(s, l, null)).toEqual([s[0], l[1]]);
  });

  it("a selected local twin takes its service entry's place", () => {
    const s = [service("Other", "X", "https://ror.org/000000001"), service("Imperial College London", "United Kingdom", ror)];
    const picked = local("imperial  college london", "united kingdom");
    expect(mergeEntries(s, [picked], picked)).toEqual([s[0], picked]);
  });

  it("two service entries of one name and country keep the local entry; a local without country is never a twin", () => {
    const s = [service("Twin", "FR", "https://ror.org/000000001"), service("Twin", "FR", "https://ror.org/000000002")];
    expect(mergeEntries(s, [local("Twin", "FR")], null)).toHaveLength(3);
    expect(mergeEntries([service("Solo", "", null)], [local("Solo", "")], null)).toHaveLength(2);
  });

  it("a later service entry with the same identity replaces the earlier in its place; local duplicates are dropped", () => {
    const first = service("Old name", "UK", ror);
    const second = service("New name", "UK", ror);
    expect(mergeEntries([first, service("B", "UK", null, { institutionId: "b" }), second], [local("C"), local("C")], null)).toEqual([
      second,
      expect.objectContaining({ n: "B" }),
      local("C"),
    ]);
  });

  it("cuts to 25 and keeps a selection found at position 26 or later as the last row", () => {
    const many = Array.from({ length: 40 }, (_, i) => local(`Inst ${i}`));
    expect(mergeEntries([], many, null)).toEqual(many.slice(0, 25));
    expect(mergeEntries([], many, many[30]!)).toEqual([...many.slice(0, 24), many[30]]);
    expect(mergeEntries([], many, many[24]!)).toEqual(many.slice(0, 25));
  });
});

describe("service search", () => {
  afterEach(() => vi.useRealTimers());

  it.each([
    ["a", false],
    [" ab ", true],
    ["x".repeat(80), true],
    ["x".repeat(81), false],
    ["😀".repeat(40), true],
    ["😀".repeat(41), false],
    ["é".repeat(80), true],
  ])("%j fits the service window: %s", (query, fits) => {
    expect(serviceQueryFits(query)).toBe(fits);
  });

  it("asks 300 ms after the last change, never for a query outside the window, and drops a late answer", async () => {
    vi.useFakeTimers();
    const pending: Array<(value: unknown) => void> = [];
    const search = vi.fn((_query: string) => new Promise<unknown>((resolve) => pending.push(resolve)));
    const answers: unknown[] = [];
    const searcher = new ServiceSearch(search, (answer) => answers.push(answer));

    searcher.change("im");
    vi.advanceTimersByTime(299);
    searcher.change("imp");
    vi.advanceTimersByTime(299);
    expect(search).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(search).toHaveBeenCalledExactlyOnceWith("imp");

    searcher.change("impe"); // the answer for "imp" arrives after this change: void
    pending[0]!({ items: [{ n: "Late" }] });
    await vi.advanceTimersByTimeAsync(300);
    expect(search).toHaveBeenLastCalledWith("impe");
    pending[1]!({ items: [{ n: "Imperial" }] });
    await vi.advanceTimersByTimeAsync(0);
    expect(answers).toEqual([{ query: "impe", items: [{ n: "Imperial", c: "", city: null, id: null }] }]);

    searcher.change("x".repeat(81));
    searcher.change("i");
    await vi.advanceTimersByTimeAsync(1000);
    expect(search).toHaveBeenCalledTimes(2);
  });

  it("a failed search answers no entries for its query", async () => {
    vi.useFakeTimers();
    const answers: unknown[] = [];
    const searcher = new ServiceSearch(() => Promise.reject(new Error("university_search_unavailable")), (answer) => answers.push(answer));
    searcher.change("oxford");
    await vi.advanceTimersByTimeAsync(300);
    expect(answers).toEqual([{ query: "oxford", items: [] }]);
  });
});
