import axe from "axe-core";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { MemoryRouter } from "react-router";
import { describe, expect, it, vi } from "vitest";
import { BlocklistWizard } from "../blocklists/BlocklistWizard";
import { installDesktop, ok, removeDesktop, settle } from "../test/fakeDesktop";
import { StartFocusDialog, type StartFocusDialogProps } from "./StartFocusDialog";

function renderDialog(over: Partial<StartFocusDialogProps> = {}) {
  const props: StartFocusDialogProps = {
    open: true,
    onClose: vi.fn(),
    blocklists: [{ name: "Work", count: "1 site blocked", apps: [], appIds: [], sites: ["reddit.com"] }],
    selBl: 0,
    onSelectBl: vi.fn(),
    onStart: vi.fn(),
    ...over,
  };
  const view = render(
    <MemoryRouter>
      <StartFocusDialog {...props} />
    </MemoryRouter>,
  );
  return { props, view };
}

const startButton = () => screen.getByRole("button", { name: "Start Focus" });

describe("the Start Focus dialog", () => {
  it("keeps digits, caps the minutes at 59, pads a single digit on leaving and focuses the hours first", () => {
    renderDialog();
    const hours = screen.getByLabelText("Hours");
    const minutes = screen.getByLabelText("Minutes");
    expect(document.activeElement).toBe(hours);
    fireEvent.change(hours, { target: { value: "9" } });
    fireEvent.blur(hours);
    expect(hours).toHaveValue("09");
    fireEvent.change(minutes, { target: { value: "7x5" } });
    expect(minutes).toHaveValue("59");
  });

  it("starts with the typed duration on Enter, and not on Enter with both fields empty", () => {
    const { props } = renderDialog();
    const hours = screen.getByLabelText("Hours");
    fireEvent.keyDown(hours, { key: "Enter" });
    expect(props.onStart).not.toHaveBeenCalled();
    fireEvent.change(screen.getByLabelText("Minutes"), { target: { value: "45" } });
    fireEvent.keyDown(hours, { key: "Enter" });
    expect(props.onStart).toHaveBeenCalledWith(expect.objectContaining({ totalMin: 45, hardLock: true, sites: ["reddit.com"] }));
  });

  it("the Start button alone starts the two-hour default, which the empty fields show beforehand", () => {
    const { props } = renderDialog();
    expect(screen.getByLabelText("Hours")).toHaveAttribute("placeholder", "02");
    expect(screen.getByLabelText("Minutes")).toHaveAttribute("placeholder", "00");
    expect(screen.getByTestId("default-duration")).toHaveTextContent("No duration set: the session lasts 2 h.");
    fireEvent.click(startButton());
    expect(props.onStart).toHaveBeenCalledWith(expect.objectContaining({ totalMin: 120, name: "Work" }));
  });

  it.each([
    // typed hours, typed minutes, shown hours, shown minutes, default line shown, minutes started
    ["", "30", "00", "30", false, 30],
    ["1", "", "1", "00", false, 60],
    ["00", "00", "00", "00", true, 120],
    ["", "00", "02", "00", true, 120],
  ])("hours %j and minutes %j read %s h %s m and start exactly that", (hours, minutes, shownHours, shownMinutes, line, started) => {
    const { props } = renderDialog();
    const hoursField = screen.getByLabelText("Hours") as HTMLInputElement;
    const minutesField = screen.getByLabelText("Minutes") as HTMLInputElement;
    fireEvent.change(hoursField, { target: { value: hours } });
    fireEvent.change(minutesField, { target: { value: minutes } });
    expect(hoursField.value || hoursField.placeholder).toBe(shownHours);
    expect(minutesField.value || minutesField.placeholder).toBe(shownMinutes);
    expect(!!screen.queryByTestId("default-duration")).toBe(line);
    fireEvent.click(startButton());
    expect(props.onStart).toHaveBeenCalledWith(expect.objectContaining({ totalMin: started }));
  });

  it.each([
    [[], "Create a blocklist first — a focus needs something to block."],
    [[{ name: "Empty", appIds: [], sites: [] }], "This blocklist is empty. Add an app or a site to it first."],
  ])("with nothing to block the button is disabled and says why", (blocklists, line) => {
    const { props } = renderDialog({ blocklists });
    expect(startButton()).toBeDisabled();
    expect(screen.getByRole("alert")).toHaveTextContent(line);
    fireEvent.change(screen.getByLabelText("Minutes"), { target: { value: "10" } });
    fireEvent.keyDown(screen.getByLabelText("Minutes"), { key: "Enter" });
    expect(props.onStart).not.toHaveBeenCalled();
  });

  it("keeps the hard-lock choice across openings and resets the duration", () => {
    const { props, view } = renderDialog();
    fireEvent.click(screen.getByRole("switch", { name: "Hard lock-in" }));
    fireEvent.change(screen.getByLabelText("Minutes"), { target: { value: "30" } });
    const rerender = (open: boolean) =>
      view.rerender(
        <MemoryRouter>
          <StartFocusDialog {...props} open={open} />
        </MemoryRouter>,
      );
    rerender(false);
    rerender(true);
    expect(screen.getByLabelText("Minutes")).toHaveValue("");
    expect(screen.getByRole("switch", { name: "Hard lock-in" })).toHaveAttribute("aria-checked", "false");
    expect(screen.getByText("Once started, blocks stay active for the full timer.")).toBeInTheDocument();
  });

  it("Escape closes it, except while the blocklist wizard is open above it", () => {
    const closeWizard = vi.fn();
    const { props, view } = renderDialog();
    const withWizard = (wizard: boolean) => (
      <MemoryRouter>
        <StartFocusDialog {...props} />
        <BlocklistWizard open={wizard} onClose={closeWizard} onCreate={() => undefined} />
      </MemoryRouter>
    );
    view.rerender(withWizard(true));
    fireEvent.keyDown(document, { key: "Escape" });
    expect(closeWizard).toHaveBeenCalledTimes(1);
    expect(props.onClose).not.toHaveBeenCalled();
    view.rerender(withWizard(false));
    fireEvent.keyDown(document, { key: "Escape" });
    expect(props.onClose).toHaveBeenCalledTimes(1);
  });
});

describe("the devices to invite", () => {
  it("mark this computer, which may carry the name of another", async () => {
    const devices = [
      { deviceId: "d-other", name: "LAPTOP", kind: "desktop" },
      { deviceId: "d-this", name: "LAPTOP", kind: "desktop" },
      { deviceId: "d-phone", name: "Phone", kind: "phone" },
    ];
    installDesktop({ device_list: ok({ devices, max: 5, this_device_id: "d-this" }) });
    vi.resetModules();
    const { StartFocusDialog: Dialog } = await import("./StartFocusDialog");
    render(
      <MemoryRouter>
        <Dialog open onClose={vi.fn()} blocklists={[{ name: "Work", count: "", apps: [], appIds: [], sites: ["reddit.com"] }]} selBl={0} onSelectBl={vi.fn()} onStart={vi.fn()} />
      </MemoryRouter>,
    );
    await act(settle);
    const marked = ["d-other", "d-this", "d-phone"].map((id) => document.querySelector(`[data-device='${id}'] [data-testid='this-device']`) !== null);
    expect(marked).toEqual([false, true, false]);
    expect(screen.getByRole("button", { name: /LAPTOP\s*This device/ })).toHaveAttribute("data-device", "d-this");
    removeDesktop();
  });

  it("say whether each one is invited, to a screen reader too, and pass axe-core", async () => {
    const devices = [
      { deviceId: "d-this", name: "LAPTOP", kind: "desktop" },
      { deviceId: "d-phone", name: "Phone", kind: "phone" },
    ];
    installDesktop({ device_list: ok({ devices, max: 5, this_device_id: "d-this" }) });
    vi.resetModules();
    const { StartFocusDialog: Dialog } = await import("./StartFocusDialog");
    render(
      <MemoryRouter>
        <Dialog open onClose={vi.fn()} blocklists={[{ name: "Work", count: "", apps: [], appIds: [], sites: ["reddit.com"] }]} selBl={0} onSelectBl={vi.fn()} onStart={vi.fn()} />
      </MemoryRouter>,
    );
    await act(settle);
    const phone = screen.getByRole("button", { name: "Phone", pressed: true });
    expect(screen.getByRole("button", { name: /LAPTOP\s*This device/, pressed: true })).toBeInTheDocument();
    fireEvent.click(phone);
    expect(screen.getByRole("button", { name: "Phone", pressed: false })).toBe(phone);
    const result = await axe.run(document.body, { rules: { "color-contrast": { enabled: false } } });
    expect(result.violations.map((rule) => `${rule.id}: ${rule.nodes.map((node) => node.html).join(" | ")}`)).toEqual([]);
    removeDesktop();
  });
});
