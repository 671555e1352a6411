import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { fail, installDesktop, loadBridge, ok, removeDesktop, settle } from "../test/fakeDesktop";

const request = (id: string, voteCount: number, hasVoted = false, status = "planned") => ({ id, title: `Idea ${id}`, body: "", status, voteCount, hasVoted });

afterEach(() => {
  vi.useRealTimers();
  removeDesktop();
});

async function openBoard() {
  await loadBridge();
  const { FeatureRequestCard } = await import("./index");
  render(<FeatureRequestCard />);
  await act(async () => fireEvent.click(screen.getByTestId("feature-request-card")));
  await settle();
}

const counts = () => screen.getAllByTestId("feature-request").map((card) => [card.textContent?.slice(0, 6), within(card).getByTestId("vote-count").textContent]);

describe("feature-request board", () => {
  it("votes show at once, re-sort the top list, and never go below zero", async () => {
    const desktop = installDesktop({
      feedback_list: ok({ requests: [request("a", 2), request("b", 2, false, "weird"), request("c", 0, true)] }),
      feedback_vote: ok({ voteCount: 7 }),
      feedback_unvote: fail("network error: refused"),
    });
    await openBoard();
    expect(screen.getAllByText("Under review")).toHaveLength(1);
    fireEvent.click(within(screen.getAllByTestId("feature-request")[1]!).getByRole("button", { name: "Upvote" }));
    await settle();
    expect(counts()).toEqual([["Idea b", "7"], ["Idea a", "2"], ["Idea c", "0"]]);
    expect(desktop.sent().find((c) => c.command === "feedback_vote")!.args).toEqual({ id: "b" });
    fireEvent.click(screen.getAllByRole("button", { name: "Remove upvote" })[1]!);
    await settle();
    expect(counts()[2]).toEqual(["Idea c", "0"]);
    expect(desktop.sent().filter((c) => c.command === "feedback_unvote")).toHaveLength(1);
  });

  it("a short title cannot be posted; signed out says so; a post lands on the New tab", async () => {
    const desktop = installDesktop({ feedback_list: ok({ requests: [] }), feedback_submit: fail("not_authenticated") });
    await openBoard();
    expect(screen.getByText("No ideas yet — be the first.")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Suggest a feature" }));
    const title = screen.getByPlaceholderText("Short, descriptive title");
    const post = screen.getByRole("button", { name: "＋ Post idea" });
    fireEvent.change(title, { target: { value: " ab   " } });
    expect(post).toBeDisabled();
    fireEvent.change(title, { target: { value: "abc" } });
    expect(post).toBeEnabled();
    await act(async () => fireEvent.click(post));
    expect(screen.getByRole("alert")).toHaveTextContent("Sign in to post an idea.");

    desktop.setReply("feedback_submit", ok(null));
    vi.useFakeTimers();
    fireEvent.change(title, { target: { value: "  Dark mode " } });
    await act(async () => fireEvent.click(post));
    expect(desktop.sent().filter((c) => c.command === "feedback_submit").pop()!.args).toEqual({ title: "Dark mode", body: "" });
    expect(screen.getByRole("status")).toHaveTextContent("Idea posted — thanks!");
    await act(async () => vi.advanceTimersByTime(1_200));
    vi.useRealTimers();
    await settle();
    expect(screen.getByRole("tab", { name: "New" })).toHaveAttribute("aria-selected", "true");
    expect(desktop.sent().filter((c) => c.command === "feedback_list").pop()!.args).toEqual({ sort: "new" });
  });

  it("Escape on the pill's board closes only the board", async () => {
    installDesktop({ feedback_list: ok({ requests: [] }) });
    await loadBridge();
    const { FeatureBoardPill } = await import("./index");
    render(<FeatureBoardPill />);
    fireEvent.keyDown(screen.getByRole("button", { name: /Missing something/ }), { key: "Enter" });
    expect(screen.getByRole("dialog")).toBeInTheDocument();
    const later = vi.fn();
    window.addEventListener("keydown", later);
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(later).not.toHaveBeenCalled();
    window.removeEventListener("keydown", later);
  });
});
