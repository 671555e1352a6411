// Every dialog of the window keeps the keyboard as a modal dialog must: it is a named modal dialog, the focus
// moves into it on opening, Tab and Shift+Tab wrap around inside it, Escape closes it, and the focus goes back
// to where it was once it closes. The table renders the dialogs themselves; the last test checks that no
// component builds a dialog of its own outside the shared frame.
import { act, fireEvent, render, screen } from "@testing-library/react";
import type { ReactElement } from "react";
import { MemoryRouter } from "react-router";
import { afterEach, describe, expect, it, vi } from "vitest";
import { installDesktop, ok, removeDesktop, settle } from "../test/fakeDesktop";

const BLOCKLISTS = [{ id: "bl_1", name: "Work", count: "1 site blocked", apps: [], appIds: [], sites: ["reddit.com"] }];
const PRESET = { category: "Morning", title: "Morning Routine", duration: "8h–12h", startMin: 480, endMin: 720, tagBg: "#fdeecd", tagFg: "#7d5f2c", catKey: "morning" };
const FORM = { title: "Morning", bl: "bl_1", hard: false, day: 1, start: 540, end: 600 };
const PLACE = { left: 20, top: 20, maxHeight: 500 };

// A framed page is one stop (its own document takes the keys inside); the guards around it are no stop of their own.
const FOCUSABLE = "button, [href], input, select, textarea, iframe, [tabindex]:not([tabindex='-1']):not([data-focus-guard])";

type Case = [name: string, open: (onClose: () => void) => Promise<ReactElement>];

const CASES: Case[] = [
  ["the Start Focus dialog", async (onClose) => {
    const { StartFocusDialog } = await import("../start/StartFocusDialog");
    return <MemoryRouter><StartFocusDialog open onClose={onClose} blocklists={BLOCKLISTS} selBl={0} onSelectBl={() => undefined} onStart={() => undefined} /></MemoryRouter>;
  }],
  ["the session wizard", async (onClose) => {
    const { SessionWizard } = await import("../sessions/SessionWizard");
    return <SessionWizard open onClose={onClose} blocklists={BLOCKLISTS} onCreate={() => undefined} onStart={() => undefined} />;
  }],
  ["the preset activation", async (onClose) => {
    const { PresetActivationDialog } = await import("../sessions/PresetActivationDialog");
    return <PresetActivationDialog open session={PRESET} blocklists={BLOCKLISTS} onClose={onClose} onApplied={() => undefined} />;
  }],
  ["the edit dialog", async (onClose) => {
    const { EditDialog } = await import("../edit/EditDialog");
    return <EditDialog open mode="blocklist" blocklist={{ id: "bl_1", name: "Work", sites: ["reddit.com"], appIds: [] }} blocklists={BLOCKLISTS} onClose={onClose} onSaveBlocklist={() => undefined} onSaveSession={() => undefined} onDelete={() => undefined} onDuplicate={() => undefined} onStart={() => undefined} />;
  }],
  ["the blocklist wizard", async (onClose) => {
    const { BlocklistWizard } = await import("../blocklists/BlocklistWizard");
    return <BlocklistWizard open onClose={onClose} onCreate={() => undefined} />;
  }],
  ["the add-to-session dialog", async (onClose) => {
    const { AddTargetsDialog } = await import("../focus/AddTargetsDialog");
    return <AddTargetsDialog open onClose={onClose} onAdd={() => undefined} blockedApps={[]} blockedSites={[]} />;
  }],
  ["the feature-request board", async (onClose) => {
    const { FeatureBoardDialog } = await import("../feedback/FeatureBoardDialog");
    return <FeatureBoardDialog open onClose={onClose} />;
  }],
  ["the help", async (onClose) => {
    const { HelpViewer } = await import("../help/HelpViewer");
    return <HelpViewer open onClose={onClose} />;
  }],
  ["a page tutorial", async (onClose) => {
    const { TutorialPlayer } = await import("../tutorial/TutorialPlayer");
    return <TutorialPlayer open id="home" onClose={onClose} />;
  }],
  ["the Settings dialog", async (onClose) => {
    const { SettingsDialog } = await import("../settings/SettingsDialog");
    return <SettingsDialog open onClose={onClose} />;
  }],
  ["the sign-out question", async (onClose) => {
    const { SignOutDialog } = await import("../settings/SignOutDialog");
    return <SignOutDialog open busy={false} onCancel={onClose} onConfirm={() => undefined} />;
  }],
  ["the account deletion", async (onClose) => {
    const { DeleteAccountDialog } = await import("../profile/DeleteAccountDialog");
    return <DeleteAccountDialog open onCancel={onClose} />;
  }],
  ["the focus-sound library", async (onClose) => {
    const { FocusSoundPicker } = await import("../sounds/FocusSoundPicker");
    const { FocusSounds } = await import("../sounds");
    return <FocusSounds><FocusSoundPicker onClose={onClose} /></FocusSounds>;
  }],
  ["the schedule editor", async (onClose) => {
    const { ScheduleEditor } = await import("../schedules/ScheduleEditor");
    const options = [{ id: "bl_1", name: "Work", color: null, meta: "1 site", usable: true }];
    return <ScheduleEditor mode="edit" form={FORM} options={options} place={PLACE} onForm={() => undefined} onSave={() => undefined} onCancel={onClose} onDelete={() => undefined} onAddBlocklist={() => undefined} />;
  }],
  ["the running block's popover", async (onClose) => {
    const { RunningBlockPopover } = await import("../schedules/RunningBlockPopover");
    return <RunningBlockPopover event={{ id: "e1", ...FORM }} projected={null} place={PLACE} onClose={onClose} onExtend={() => undefined} />;
  }],
];

/** The controls the keyboard reaches inside the dialog, in order. */
function controls(dialog: HTMLElement): HTMLElement[] {
  return [...dialog.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((control) => !control.hasAttribute("disabled") && !control.closest("[hidden]"));
}

afterEach(() => removeDesktop());

describe("every dialog", () => {
  it.each(CASES)("%s is a named modal dialog that keeps the keyboard until it closes", async (_name, open) => {
    installDesktop({ get_sessions: ok([]), db_get_settings: ok({}), feedback_list: ok({ requests: [] }), list_installed_apps: ok([]) });
    vi.resetModules();
    const opener = document.createElement("button");
    opener.textContent = "opener";
    document.body.append(opener);
    opener.focus();
    const onClose = vi.fn();
    const element = await open(onClose);
    const host = document.createElement("div");
    host.className = "app-root";
    document.body.append(host);
    let view!: ReturnType<typeof render>;
    await act(async () => {
      view = render(element, { container: host });
      await settle();
    });

    const dialogs = [...screen.queryAllByRole("dialog"), ...screen.queryAllByRole("alertdialog")];
    expect(dialogs).toHaveLength(1);
    const dialog = dialogs[0]!;
    expect(dialog).toHaveAttribute("aria-modal", "true");
    expect(screen.getByRole(dialog.getAttribute("role") as "dialog", { name: /\S/ })).toBe(dialog);
    expect(dialog.contains(document.activeElement)).toBe(true);

    const items = controls(dialog);
    expect(items.length).toBeGreaterThan(0);
    items.at(-1)!.focus();
    fireEvent.keyDown(document.activeElement!, { key: "Tab" });
    expect(document.activeElement).toBe(items[0]);
    fireEvent.keyDown(document.activeElement!, { key: "Tab", shiftKey: true });
    expect(document.activeElement).toBe(items.at(-1));
    if (items.length > 1) {
      fireEvent.keyDown(document.activeElement!, { key: "Tab", shiftKey: true });
      expect(document.activeElement).toBe(items.at(-2));
    }

    const outside = vi.fn();
    document.addEventListener("keydown", outside);
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    document.removeEventListener("keydown", outside);
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(outside).not.toHaveBeenCalled();

    view.unmount();
    expect(opener).toHaveFocus();
    opener.remove();
    host.remove();
  });

  it("is built on the shared frame: no component declares a modal dialog of its own", () => {
    const sources = import.meta.glob<string>(["../**/*.tsx", "!../**/*.test.tsx", "!./DialogFrame.tsx"], { query: "?raw", import: "default", eager: true });
    expect(Object.keys(sources).length).toBeGreaterThan(50);
    const own = Object.entries(sources)
      .filter(([, text]) => /role=\{?["']dialog["']|aria-modal/.test(text))
      .map(([file]) => file);
    expect(own).toEqual([]);
  });
});
