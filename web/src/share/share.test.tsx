import { createCanvas } from "@napi-rs/canvas";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fail, installDesktop, loadBridge, ok, removeDesktop, settle, type Answer } from "../test/fakeDesktop";
import { backCanvasesWithSkia, base64Bytes, pngSize } from "../test/skiaCanvas";
import { cardScale, drawShareCard, shareCardData, type CardCanvas } from "./shareCard";

const t = (key: string) => `[${key}]`;
const today = new Date(2026, 11, 15, 10, 0);

describe("card data and drawing", () => {
  it("holds the focused time, the figures as text, today's date and the labels", () => {
    const data = shareCardData({ focusSeconds: 5430, blocked: 12, streak: 4, devices: 2 }, t, "en", today);
    expect(data).toEqual({
      focus: "1h 30m",
      blocked: "12",
      streak: "4",
      devices: "2",
      date: "15 Dec 2026",
      labels: {
        focusedFor: "[share.card_focused_for]",
        blocked: "[share.card_blocked]",
        streak: "[share.card_streak]",
        devices: "[share.card_devices]",
        tagline: "[share.card_tagline]",
      },
    });
    expect(shareCardData({ focusSeconds: 0, blocked: 0, streak: 0, devices: 1 }, t, "fr", today).date).toBe("15 déc. 2026");
  });

  it.each([
    [1, 906, 990],
    [1.25, 906, 990],
    [3, 906, 990],
    [3.5, 1208, 1320],
  ])("at a pixel ratio of %s the card is a %ix%i PNG", (ratio, width, height) => {
    const canvas = createCanvas(1, 1);
    const data = shareCardData({ focusSeconds: 3600, blocked: 3, streak: 7, devices: 1 }, t, "en", today);
    drawShareCard(canvas as unknown as CardCanvas, data, null, cardScale(ratio));
    const url = canvas.toDataURL("image/png");
    expect(url.startsWith("data:image/png;base64,")).toBe(true);
    expect(pngSize(base64Bytes(url.slice(url.indexOf(",") + 1)))).toEqual({ width, height });
    // The paper colour fills the middle of the card; the corner outside its rounded edge stays clear.
    const pixels = canvas.getContext("2d").getImageData(0, 0, width, height).data;
    const at = (x: number, y: number) => Array.from(pixels.slice((y * width + x) * 4, (y * width + x) * 4 + 4));
    expect(at(10, Math.round(height * 0.6))).toEqual([0xef, 0xea, 0xe0, 255]);
    expect(at(0, 0)[3]).toBe(0);
  });

  it("a canvas without a drawing context is left alone", () => {
    const canvas = { width: 0, height: 0, getContext: () => null };
    drawShareCard(canvas, shareCardData({ focusSeconds: 1, blocked: 0, streak: 0, devices: 0 }, t, "en", today), null);
    expect(canvas).toMatchObject({ width: 906, height: 990 });
  });
});

describe("share dialog", () => {
  const write = vi.fn<(items: unknown[]) => Promise<void>>();

  beforeEach(() => {
    backCanvasesWithSkia();
    vi.stubGlobal("ClipboardItem", class {
      constructor(readonly items: Record<string, Blob>) {}
    });
    Object.defineProperty(navigator, "clipboard", { value: { write }, configurable: true });
    write.mockReset();
  });
  afterEach(() => {
    vi.unstubAllGlobals();
    removeDesktop();
  });

  async function openDialog(replies: Record<string, Answer> | null) {
    const desktop = replies ? installDesktop(replies) : null;
    await loadBridge();
    const { ShareCardDialog } = await import("./ShareCardDialog");
    const onClose = vi.fn();
    await act(async () => {
      render(
        <div>
          <button type="button">outside</button>
          <ShareCardDialog focusSeconds={5400} blocked={9} streak={3} devices={2} onClose={onClose} />
        </div>,
      );
    });
    return { desktop, onClose };
  }

  it("saves the drawn card as a PNG of the card's size under the fixed file name", async () => {
    const { desktop } = await openDialog({ save_share_image: ok("/home/ada/Pictures/tallowen-focus.png") });
    expect(screen.getByRole("img", { name: "You stayed focused for 1h 30m" })).toBeInTheDocument();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Save image" })));
    expect(screen.getByRole("status")).toHaveTextContent("Saved as /home/ada/Pictures/tallowen-focus.png");
    const sent = desktop!.sent().find((c) => c.command === "save_share_image")!;
    expect(sent.args.fileName).toBe("tallowen-focus.png");
    expect(pngSize(base64Bytes(String(sent.args.dataB64)))).toEqual({ width: 906, height: 990 });
  });

  it("a failing save says so and the dialog stays open", async () => {
    const { onClose } = await openDialog({ save_share_image: fail("Command save_share_image not found") });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Save image" })));
    expect(screen.getByRole("status")).toHaveTextContent("Couldn't save the image");
    expect(onClose).not.toHaveBeenCalled();
  });

  it("copies one image/png item to the clipboard within the click itself", async () => {
    await openDialog({});
    write.mockResolvedValue();
    // The clipboard refuses a write made after an await of the click: the item goes at once, its picture to come.
    fireEvent.click(screen.getByRole("button", { name: "Copy" }));
    expect(write).toHaveBeenCalledTimes(1);
    await act(settle);
    expect(screen.getByRole("status")).toHaveTextContent("Copied");
    const [item] = write.mock.calls[0]![0] as [{ items: Record<string, Promise<Blob>> }];
    const blob = await item.items["image/png"]!;
    expect(pngSize(new Uint8Array(await blob.arrayBuffer()))).toEqual({ width: 906, height: 990 });
  });

  it("a refused copy saves the picture once and keeps saying so, however often it is pressed", async () => {
    const { desktop } = await openDialog({ save_share_image: ok("/home/ada/Pictures/tallowen-focus.png") });
    write.mockRejectedValue(new Error("NotAllowedError"));
    const shown: string[] = [];
    const watch = new MutationObserver(() => {
      const text = screen.queryByRole("status")?.textContent;
      if (text && text !== shown.at(-1)) shown.push(text);
    });
    watch.observe(document.body, { subtree: true, childList: true, characterData: true });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Copy" })));
    await act(settle);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Copy" })));
    await act(settle);
    watch.disconnect();
    expect(shown).toEqual(["Couldn't copy — saved as /home/ada/Pictures/tallowen-focus.png"]);
    expect(desktop!.sent().filter((c) => c.command === "save_share_image")).toHaveLength(1);
  });

  it("a save after a save writes no second picture; a save that failed may be tried again", async () => {
    const answers = [fail("disk full"), ok("/home/ada/Pictures/tallowen-focus.png")];
    const { desktop } = await openDialog({ save_share_image: () => answers.shift() ?? ok("/home/ada/Pictures/tallowen-focus (1).png") });
    const saveImage = async () => {
      await act(async () => fireEvent.click(screen.getByRole("button", { name: "Save image" })));
      await act(settle);
      return screen.getByRole("status").textContent;
    };
    expect(await saveImage()).toBe("Couldn't save the image");
    expect(await saveImage()).toBe("Saved as /home/ada/Pictures/tallowen-focus.png");
    expect(await saveImage()).toBe("Saved as /home/ada/Pictures/tallowen-focus.png");
    write.mockRejectedValue(new Error("NotAllowedError"));
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Copy" })));
    await act(settle);
    expect(screen.getByRole("status")).toHaveTextContent("Couldn't copy — saved as /home/ada/Pictures/tallowen-focus.png");
    expect(desktop!.sent().filter((c) => c.command === "save_share_image")).toHaveLength(2);
  });

  it("a copy that can neither copy nor save says both failed", async () => {
    await openDialog({ save_share_image: fail("disk full") });
    write.mockRejectedValue(new Error("NotAllowedError"));
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Copy" })));
    await act(settle);
    expect(screen.getByRole("status")).toHaveTextContent("Couldn't copy or save the image");
  });

  it("the message goes 1,900 ms after the last one was shown", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      await openDialog(null);
      await act(async () => fireEvent.click(screen.getByRole("button", { name: "Save image" })));
      await act(async () => void vi.advanceTimersByTime(1_000));
      await act(async () => fireEvent.click(screen.getByRole("button", { name: "Save image" })));
      await act(async () => void vi.advanceTimersByTime(1_500));
      expect(screen.getByRole("status")).toHaveTextContent("Couldn't save the image");
      await act(async () => void vi.advanceTimersByTime(500));
      expect(screen.queryByRole("status")).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  it("takes the focus, keeps Tab inside, and Escape closes without going further", async () => {
    const { onClose } = await openDialog(null);
    const dialog = screen.getByRole("dialog", { name: "Share your focus" });
    expect(dialog).toHaveFocus();
    fireEvent.keyDown(dialog, { key: "Tab" });
    expect(screen.getByRole("button", { name: "Close" })).toHaveFocus();
    fireEvent.keyDown(dialog, { key: "Tab", shiftKey: true });
    expect(screen.getByRole("button", { name: "Copy" })).toHaveFocus();
    fireEvent.keyDown(dialog, { key: "Tab" });
    expect(screen.getByRole("button", { name: "Close" })).toHaveFocus();
    const outer = vi.fn();
    document.addEventListener("keydown", outer);
    fireEvent.keyDown(dialog, { key: "Escape" });
    document.removeEventListener("keydown", outer);
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(outer).not.toHaveBeenCalled();
  });
});
