import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { InstalledAppView } from "../blocklists";
import { AddTargetsDialog, coveredBy, offeredApps } from "./AddTargetsDialog";

const app = (id: string): InstalledAppView => ({ id, name: id, icon: "", token: "A", bg: "#fff", fg: "#000" });

describe("adding to a running session", () => {
  it.each([
    ["reddit.com", true],
    ["old.reddit.com", true],
    ["notreddit.com", false],
    ["example.org", false],
  ])("%s is covered by a block of reddit.com: %s", (site, covered) => expect(coveredBy(site, ["reddit.com"])).toBe(covered));

  it("offers picked executables first and leaves out blocked and repeated apps", () => {
    const offered = offeredApps([app("tool.exe")], [app("Slack.exe"), app("tool.exe"), app("code.exe")], ["slack.exe"]);
    expect(offered.map((each) => each.id)).toEqual(["tool.exe", "code.exe"]);
  });

  it("refuses a sub-domain of a blocked site and adds a new one once", () => {
    const onAdd = vi.fn();
    render(<AddTargetsDialog open onClose={vi.fn()} onAdd={onAdd} blockedApps={[]} blockedSites={["reddit.com"]} />);
    const field = screen.getByLabelText("Website to add");
    fireEvent.change(field, { target: { value: "https://www.old.reddit.com/r/x" } });
    fireEvent.click(screen.getByRole("button", { name: "Add" }));
    expect(screen.getByRole("alert")).toHaveTextContent("This session already blocks that site.");
    expect(screen.getByRole("button", { name: "Add to session" })).toBeDisabled();
    for (let i = 0; i < 2; i += 1) {
      fireEvent.change(field, { target: { value: "news.example.org" } });
      fireEvent.keyDown(field, { key: "Enter" });
    }
    fireEvent.click(screen.getByRole("button", { name: "Add 1 to session" }));
    expect(onAdd).toHaveBeenCalledWith([], ["news.example.org"]);
  });
});
