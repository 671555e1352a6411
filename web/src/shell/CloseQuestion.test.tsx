import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { installDesktop, loadBridge, ok, removeDesktop, settle } from "../test/fakeDesktop";

afterEach(() => removeDesktop());

async function mountQuestion() {
  const desktop = installDesktop({ window_close_answer: ok(null) });
  await loadBridge();
  const { CloseQuestion } = await import("./CloseQuestion");
  await act(async () => {
    render(<CloseQuestion />);
    await settle();
  });
  const ask = async () =>
    act(async () => {
      desktop.emit("close-without-tray", null);
      await settle();
    });
  const answers = () => desktop.sent().filter((c) => c.command === "window_close_answer").map((c) => c.args.choice);
  return { ask, answers };
}

describe("the question of a close without a tray", () => {
  it("shows nothing until the backend asks", async () => {
    await mountQuestion();
    expect(screen.queryByRole("alertdialog")).toBeNull();
  });

  it.each([
    ["Keep running in the background", "background"],
    ["Quit Tallowen", "quit"],
  ])("%s answers %s and closes the question", async (button, choice) => {
    const { ask, answers } = await mountQuestion();
    await ask();
    expect(screen.getByRole("alertdialog", { name: "Keep Tallowen running?" })).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Keep running in the background" })).toHaveFocus();
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: button }));
      await settle();
    });
    expect(answers()).toEqual([choice]);
    expect(screen.queryByRole("alertdialog")).toBeNull();
  });

  it("Escape keeps the window open, goes no further, and the next close asks again", async () => {
    const { ask, answers } = await mountQuestion();
    await ask();
    const further = vi.fn();
    document.addEventListener("keydown", further);
    await act(async () => {
      fireEvent.keyDown(document, { key: "Escape" });
      await settle();
    });
    document.removeEventListener("keydown", further);
    expect(further).not.toHaveBeenCalled();
    expect(answers()).toEqual(["stay"]);
    expect(screen.queryByRole("alertdialog")).toBeNull();
    await ask();
    expect(screen.getByRole("alertdialog")).toBeInTheDocument();
  });
});
