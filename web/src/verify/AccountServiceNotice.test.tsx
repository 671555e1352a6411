import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { installDesktop, loadBridge, ok, removeDesktop, settle } from "../test/fakeDesktop";

let unmount: (() => void) | null = null;

async function mountNotice() {
  await loadBridge();
  const { AccountServiceNotice } = await import("./AccountServiceNotice");
  await act(async () => {
    unmount = render(<AccountServiceNotice />).unmount;
    await settle();
  });
}

afterEach(() => {
  unmount?.();
  unmount = null;
  removeDesktop();
});

describe("account service notice", () => {
  it("says why the service cannot be reached and tries again on request", async () => {
    const reason = "nothing answers at /run/user/1000/tallowen-account-service/service.sock: Connection refused (os error 111)";
    const desktop = installDesktop({
      account_service_status: (args) => (args.retry === true ? ok({ reachable: true, reason: null }) : ok({ reachable: false, reason })),
    });
    await mountNotice();
    expect(screen.getByText("The account service can't be reached")).toBeInTheDocument();
    expect(screen.getByText(reason)).toBeInTheDocument();
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Try again" }));
      await settle();
    });
    expect(desktop.sent().map((c) => c.args)).toEqual([{ retry: false }, { retry: true }]);
    expect(screen.queryByText("The account service can't be reached")).toBeNull();
  });

  it("shows nothing while the service answers, or when the application cannot tell", async () => {
    installDesktop({ account_service_status: ok({ reachable: true, reason: null }) });
    await mountNotice();
    expect(screen.queryByRole("status")).toBeNull();
    unmount?.();
    removeDesktop();
    installDesktop({});
    await mountNotice();
    expect(screen.queryByRole("status")).toBeNull();
  });
});
