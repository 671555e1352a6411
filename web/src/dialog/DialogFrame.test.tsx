import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { DialogFrame, type DialogFrameProps } from "./DialogFrame";

function renderFrame(over: Partial<DialogFrameProps> = {}) {
  const onClose = vi.fn();
  render(
    <div className="app-root">
      <DialogFrame onClose={onClose} layer={100} marks={{ "data-dialog": "probe" }} label="Probe" panelStyle={{ width: 300 }} {...over}>
        <button type="button">Inside</button>
      </DialogFrame>
    </div>,
  );
  const backdrop = document.querySelector<HTMLElement>("[data-dialog='probe']")!;
  return { onClose, backdrop };
}

describe("the dialog frame", () => {
  it.each([
    { closeOn: "click" as const, closing: fireEvent.click, other: fireEvent.mouseDown },
    { closeOn: "mousedown" as const, closing: fireEvent.mouseDown, other: fireEvent.click },
  ])("closes on a $closeOn on the backdrop only, never on one inside the panel", ({ closeOn, closing, other }) => {
    const { onClose, backdrop } = renderFrame({ closeOn });
    closing(screen.getByRole("button", { name: "Inside" }));
    closing(screen.getByRole("dialog", { name: "Probe" }));
    other(backdrop);
    expect(onClose).not.toHaveBeenCalled();
    closing(backdrop);
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("closes on Escape from the document or the window, only while Escape is its own, with the latest handler", () => {
    const first = vi.fn();
    const latest = vi.fn();
    const view = render(
      <DialogFrame onClose={first} escapeCloses={false} layer={100} label="Probe" panelStyle={{}}>
        text
      </DialogFrame>,
    );
    fireEvent.keyDown(document, { key: "Escape" });
    expect(first).not.toHaveBeenCalled();
    view.rerender(
      <DialogFrame onClose={latest} layer={100} label="Probe" panelStyle={{}}>
        text
      </DialogFrame>,
    );
    fireEvent.keyDown(document, { key: "Enter" });
    fireEvent.keyDown(document, { key: "Escape" });
    fireEvent.keyDown(window, { key: "Escape" });
    expect(first).not.toHaveBeenCalled();
    expect(latest).toHaveBeenCalledTimes(2);
    view.unmount();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(latest).toHaveBeenCalledTimes(2);
  });

  it("draws over the whole window from the application root when asked, and marks the panel as a modal dialog", () => {
    const host = document.createElement("div");
    host.className = "app-root";
    document.body.append(host);
    const screenArea = document.createElement("main");
    document.body.append(screenArea);
    render(
      <DialogFrame portal onClose={() => undefined} layer={150} marks={{ "data-testid": "probe-backdrop" }} labelledBy="probe-title" panelClassName="ov-scroll" panelStyle={{}}>
        <h2 id="probe-title">Title</h2>
      </DialogFrame>,
      { container: screenArea },
    );
    const backdrop = screen.getByTestId("probe-backdrop");
    expect(host.contains(backdrop)).toBe(true);
    expect(backdrop).toHaveStyle({ zIndex: "150" });
    const panel = screen.getByRole("dialog", { name: "Title" });
    expect(panel).toHaveAttribute("aria-modal", "true");
    expect(panel).toHaveClass("ov-pop", "ov-scroll");
    host.remove();
    screenArea.remove();
  });

  it("takes the focus, keeps Tab inside with nested dialogs, and gives the focus back when it closes", () => {
    const opener = document.createElement("button");
    document.body.append(opener);
    opener.focus();
    const frame = (inner: boolean) => (
      <DialogFrame onClose={() => undefined} layer={100} label="Outer" panelStyle={{}}>
        <button type="button">First</button>
        <button type="button" disabled>
          Off
        </button>
        <button type="button">Last</button>
        {inner && (
          <DialogFrame onClose={() => undefined} layer={110} label="Inner" panelStyle={{}}>
            <input aria-label="Only" autoFocus />
          </DialogFrame>
        )}
      </DialogFrame>
    );
    const view = render(frame(false));
    const outer = screen.getByRole("dialog", { name: "Outer" });
    expect(outer).toHaveFocus();
    const focusedAfter = (key: { shiftKey?: boolean }) => {
      fireEvent.keyDown(document.activeElement!, { key: "Tab", ...key });
      return document.activeElement?.textContent;
    };
    expect([focusedAfter({}), focusedAfter({}), focusedAfter({}), focusedAfter({ shiftKey: true })]).toEqual(["First", "Last", "First", "Last"]);

    view.rerender(frame(true));
    const only = screen.getByRole("textbox", { name: "Only" });
    expect(only).toHaveFocus();
    fireEvent.keyDown(only, { key: "Tab" });
    expect(only).toHaveFocus();
    view.rerender(frame(false));
    expect(screen.getByRole("button", { name: "Last" })).toHaveFocus();

    view.unmount();
    expect(opener).toHaveFocus();
    opener.remove();
  });

  it("holding a framed page: the page is a stop of Tab, and leaving it at either end comes back round inside", () => {
    render(
      <DialogFrame framed onClose={() => undefined} layer={100} label="Help" panelStyle={{}}>
        <button type="button">Close</button>
        <iframe title="Page" />
      </DialogFrame>,
    );
    const close = screen.getByRole("button", { name: "Close" });
    const page = screen.getByTitle("Page");
    close.focus();
    // Into the neighbouring page the browser moves itself (onto the page's first link): the key is left to it.
    expect(fireEvent.keyDown(close, { key: "Tab" })).toBe(true);
    expect(close).toHaveFocus();
    // Round from the first control onto the page, the dialog moves the focus.
    expect(fireEvent.keyDown(close, { key: "Tab", shiftKey: true })).toBe(false);
    expect(page).toHaveFocus();
    // The page's own document moves the keyboard out past its ends onto the guards, never out of the dialog.
    const [before, after] = [...document.querySelectorAll<HTMLElement>("[data-focus-guard]")];
    after!.focus();
    expect(close).toHaveFocus();
    close.focus();
    before!.focus();
    expect(page).toHaveFocus();
  });

  it("takes Escape posted by one of the document's frames, and from nowhere else", () => {
    const onClose = vi.fn();
    render(
      <DialogFrame framed onClose={onClose} layer={100} label="Help" panelStyle={{}}>
        <iframe title="Page" />
      </DialogFrame>,
    );
    const page = screen.getByTitle<HTMLIFrameElement>("Page").contentWindow;
    const post = (data: unknown, source: Window | null) => window.dispatchEvent(new MessageEvent("message", { data, source }));
    post("tallowen:escape", window);
    post("tallowen:escape", null);
    post("escape", page);
    expect(onClose).not.toHaveBeenCalled();
    post("tallowen:escape", page);
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});
