import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { famousPresets } from "../home/presets";
import { setLanguage } from "../i18n";
import { deferred, installDesktop, loadBridge, ok, removeDesktop, type Reply } from "../test/fakeDesktop";
import { EditDialog, type EditDialogProps } from "./EditDialog";

const work = { id: "bl_1", name: "Work", color: "blue", appIds: [], sites: ["reddit.com"], apps: [], count: "1 site blocked" };
const empty = { id: "bl_2", name: "Empty", appIds: [], sites: [], apps: [], count: "Nothing blocked" };

function dialogProps(over: Partial<EditDialogProps>): EditDialogProps {
  return {
    open: true,
    mode: "blocklist",
    blocklist: work,
    session: null,
    blocklists: [work, empty],
    onClose: vi.fn(),
    onSaveBlocklist: vi.fn(),
    onSaveSession: vi.fn(),
    onDelete: vi.fn(),
    onDuplicate: vi.fn(),
    onStart: vi.fn(),
    ...over,
  };
}

function renderDialog(over: Partial<EditDialogProps>) {
  const props = dialogProps(over);
  render(<EditDialog {...props} />);
  return props;
}

const button = (name: string) => screen.getByRole("button", { name });

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("the edit dialog on a blocklist", () => {
  it("keeps Save disabled until an edit, then saves the renamed list with the added site after the delay", () => {
    const props = renderDialog({});
    expect(button("Save changes")).toBeDisabled();
    fireEvent.change(screen.getByLabelText("Blocklist name"), { target: { value: "Deep" } });
    fireEvent.change(screen.getByLabelText("Website to add"), { target: { value: "https://www.YouTube.com/watch" } });
    fireEvent.click(button("Add"));
    fireEvent.click(button("Remove reddit.com"));
    expect(screen.getByText("Unsaved changes")).toBeInTheDocument();
    fireEvent.click(button("Save changes"));
    expect(props.onSaveBlocklist).not.toHaveBeenCalled();
    act(() => vi.advanceTimersByTime(600));
    expect(props.onSaveBlocklist).toHaveBeenCalledWith(expect.objectContaining({ id: "bl_1", name: "Deep", sites: ["youtube.com"], count: "1 site blocked" }));
    expect(props.onClose).toHaveBeenCalled();
  });

  it("shows the name error for a blank name and the site rule's error for a registry", () => {
    const props = renderDialog({});
    fireEvent.change(screen.getByLabelText("Blocklist name"), { target: { value: "  " } });
    expect(screen.getByText("Give your blocklist a name.")).toBeInTheDocument();
    fireEvent.click(button("Save changes"));
    act(() => vi.advanceTimersByTime(600));
    expect(props.onSaveBlocklist).not.toHaveBeenCalled();
    fireEvent.change(screen.getByLabelText("Website to add"), { target: { value: "co.uk" } });
    fireEvent.click(button("Add"));
    expect(screen.getByText(/registry, not a site/)).toBeInTheDocument();
  });

  it("takes a pasted list as one site each, and names what is not a site", () => {
    const props = renderDialog({});
    const field = screen.getByLabelText("Website to add");
    fireEvent.paste(field, { clipboardData: { getData: () => "youtube.com\nreddit.com\nnot a site;twitch.tv" } });
    expect(screen.getByRole("alert")).toHaveTextContent(
      "2 sites added; 1 was already in the list; “not”, “a” and “site” are not sites. You can also paste a list",
    );
    expect(field).toHaveValue("not a site");
    fireEvent.click(button("Save changes"));
    act(() => vi.advanceTimersByTime(600));
    expect(props.onSaveBlocklist).toHaveBeenCalledWith(expect.objectContaining({ sites: ["reddit.com", "youtube.com", "twitch.tv"] }));
  });

  it("asks before discarding edits on Escape, and closes at once without edits", () => {
    const props = renderDialog({});
    fireEvent.keyDown(document, { key: "Escape" });
    expect(props.onClose).toHaveBeenCalledTimes(1);
    fireEvent.change(screen.getByLabelText("Blocklist name"), { target: { value: "Other" } });
    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.getByText("Discard changes?")).toBeInTheDocument();
    expect(screen.getByText(/You have unsaved edits to Other\./)).toBeInTheDocument();
    fireEvent.click(button("Keep editing"));
    expect(screen.queryByText("Discard changes?")).toBeNull();
    fireEvent.click(button("Cancel"));
    fireEvent.click(button("Discard"));
    expect(props.onClose).toHaveBeenCalledTimes(2);
  });

  it("confirms a delete with the shown name", () => {
    const props = renderDialog({});
    fireEvent.click(button("Delete"));
    expect(screen.getByText("Delete Work?")).toBeInTheDocument();
    fireEvent.click(screen.getAllByRole("button", { name: "Delete" }).at(-1)!);
    expect(props.onDelete).toHaveBeenCalled();
  });
});

describe("the edit dialog on the desktop", () => {
  afterEach(() => removeDesktop());

  it("says it is scanning until the program list comes, then how many it found", async () => {
    const list = deferred<Reply>();
    installDesktop({ list_installed_apps: () => list.promise, get_device_name: ok("ada-laptop") });
    await loadBridge();
    const fresh = await import("./EditDialog");
    const props = dialogProps({});
    await act(async () => void render(<fresh.EditDialog {...props} />));
    const status = screen.getByText("Scanning apps on this computer...");
    const apps = screen.getByText("No app to show yet.").parentElement!;
    expect(apps).toHaveAttribute("aria-busy", "true");
    await act(async () => list.resolve(ok([{ id: "vim", name: "Vim" }, { id: "gimp", name: "GIMP" }])));
    expect(status).toHaveTextContent("Found 2 programs on ada-laptop");
    expect(apps).toHaveAttribute("aria-busy", "false");
    expect(within(apps).getByRole("button", { name: "Vim" })).toBeInTheDocument();
  });
});

describe("the edit dialog on a preset", () => {
  const famous = { ...famousPresets()[1]!, selBl: 1 };

  it("refuses Save & start on an empty linked list, yet Save changes still saves and keeps the window", () => {
    const props = renderDialog({ mode: "session", session: famous, blocklist: null });
    expect(button("Save & start now")).toBeDisabled();
    fireEvent.click(button("2h"));
    fireEvent.click(button("Save & start now"));
    expect(screen.getByText("Pick a blocklist with apps or sites in it to start a focus.")).toBeInTheDocument();
    act(() => vi.advanceTimersByTime(600));
    expect(props.onSaveSession).not.toHaveBeenCalled();
    fireEvent.click(button("Save changes"));
    act(() => vi.advanceTimersByTime(600));
    expect(props.onSaveSession).toHaveBeenCalledWith(expect.objectContaining({ startMin: 960, endMin: 1200, hh: "02", mm: "00", duration: "2 hours" }));
    expect(props.onStart).not.toHaveBeenCalled();
  });

  it("requires a duration on a famous preset and starts with the linked list's targets", () => {
    const props = renderDialog({ mode: "session", session: { ...famous, selBl: 0 }, blocklist: null });
    fireEvent.change(screen.getByLabelText("Session name"), { target: { value: "Evening" } });
    fireEvent.click(button("Save & start now"));
    expect(screen.getByText("Set a duration above zero.")).toBeInTheDocument();
    fireEvent.click(button("25m"));
    fireEvent.click(button("Save & start now"));
    act(() => vi.advanceTimersByTime(600));
    expect(props.onSaveSession).toHaveBeenCalledWith(expect.objectContaining({ title: "Evening", duration: "25 min" }));
    expect(props.onStart).toHaveBeenCalledWith(expect.objectContaining({ name: "Evening", totalMin: 25, sites: ["reddit.com"], appIds: [] }));
  });

  describe("in French", () => {
    beforeEach(() => setLanguage("fr"));
    afterEach(() => setLanguage("en"));

    it("shows a famous title and the linked lists' counts in French, and a save that keeps the title stores it as it was", () => {
      const props = renderDialog({ mode: "session", session: famous, blocklist: null });
      expect(screen.getByLabelText("Nom de la session")).toHaveValue("Concentration de l’après-midi");
      expect(screen.getByRole("dialog", { name: "Modifier Concentration de l’après-midi" })).toBeInTheDocument();
      expect(screen.getByText("Bloque 1 site")).toBeInTheDocument();
      expect(screen.getByText("Ne bloque rien")).toBeInTheDocument();
      fireEvent.click(button("2\u00a0h"));
      fireEvent.click(button("Enregistrer"));
      act(() => vi.advanceTimersByTime(600));
      expect(props.onSaveSession).toHaveBeenCalledWith(expect.objectContaining({ title: "Afternoon Focus", hh: "02" }));
    });

    it("a renamed famous preset stores the new title", () => {
      const props = renderDialog({ mode: "session", session: famous, blocklist: null });
      fireEvent.change(screen.getByLabelText("Nom de la session"), { target: { value: "Après-midi calme" } });
      fireEvent.click(button("2\u00a0h"));
      fireEvent.click(button("Enregistrer"));
      act(() => vi.advanceTimersByTime(600));
      expect(props.onSaveSession).toHaveBeenCalledWith(expect.objectContaining({ title: "Après-midi calme" }));
    });
  });
});
