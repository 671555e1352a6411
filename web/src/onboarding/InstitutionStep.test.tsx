import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { installDesktop, loadBridge, ok, removeDesktop, type Answer } from "../test/fakeDesktop";

// The real catalogue is built from the data set once; the tests share it.
beforeAll(async () => {
  await import("virtual:institution-catalogue");
}, 120_000);

afterEach(() => {
  vi.useRealTimers();
  removeDesktop();
});

async function mountStep(replies?: Record<string, Answer>) {
  if (replies) installDesktop(replies);
  await loadBridge();
  const { InstitutionStep } = await import("./InstitutionStep");
  const { onboardingStore } = await import("./store");
  const onAdvance = vi.fn();
  const view = render(<InstitutionStep active onAdvance={onAdvance} />);
  return { view, store: onboardingStore, onAdvance, InstitutionStep };
}

const type = (text: string) => fireEvent.change(screen.getByLabelText("Search for your institution…"), { target: { value: text } });
const continueButton = () => screen.getByRole("button", { name: "Continue" });

describe("institution step", () => {
  it("searches the catalogue locally, picks a row and confirms it; typing again clears the pick", async () => {
    const { store, onAdvance } = await mountStep();
    expect(await screen.findByTitle("Imperial College London (United Kingdom)")).toBeInTheDocument(); // featured
    type("i");
    expect(screen.queryByTitle("Imperial College London (United Kingdom)")).toBeNull();
    type("IMPÉRIAL");
    fireEvent.click(await screen.findByTitle("Imperial College London (United Kingdom)"));
    expect(continueButton()).toBeEnabled();
    type("IMPÉRIAL c");
    expect(continueButton()).toBeDisabled();
    fireEvent.click(await screen.findByTitle("Imperial College London (United Kingdom)"));
    fireEvent.click(continueButton());
    expect(store.getState().answers).toMatchObject({ university: "Imperial College London", universityRorId: null });
    expect(onAdvance).toHaveBeenCalledTimes(1);
  });

  it("shows the three featured institutions, their countries named in the page's language", async () => {
    await mountStep();
    const { setLanguage } = await import("../i18n");
    for (const title of ["University of California, Berkeley (United States)", "Swiss Federal Institute of Technology, Lausanne (Switzerland)", "Imperial College London (United Kingdom)"]) {
      expect(await screen.findByTitle(title)).toBeInTheDocument();
    }
    act(() => setLanguage("fr"));
    try {
      for (const title of ["University of California, Berkeley (États-Unis)", "Swiss Federal Institute of Technology, Lausanne (Suisse)", "Imperial College London (Royaume-Uni)"]) {
        expect(await screen.findByTitle(title)).toBeInTheDocument();
      }
    } finally {
      act(() => setLanguage("en"));
    }
  });

  it("shows the service's entry in place of the catalogue's twin, 300 ms after the last keystroke", async () => {
    const search = vi.fn(() =>
      ok({ items: [{ n: "Imperial College London", c: "United Kingdom", city: "London", id: "https://ror.org/041kmwe10", institutionId: "i-1" }] }),
    );
    const { store } = await mountStep({ universities_search: search });
    // The catalogue is in (the list no longer busy): its loading is the page's own and may take a busy machine
    // seconds. From here the 300 ms pass only when the test moves them: the service is not asked before.
    const list = document.querySelector("[data-institution-list]")!;
    await waitFor(() => expect(list).toHaveAttribute("aria-busy", "false"), { timeout: 20_000 });
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    type("imperial college");
    expect(screen.getByTitle("Imperial College London (United Kingdom)")).toBeInTheDocument();
    expect(search).not.toHaveBeenCalled();
    expect(list).toHaveAttribute("aria-busy", "true");
    await act(() => vi.advanceTimersByTimeAsync(300));
    expect(search).toHaveBeenCalledExactlyOnceWith({ query: "imperial college" });
    vi.useRealTimers(); // the waits below run on real time
    const row = await screen.findByTitle("Imperial College London (London · United Kingdom)");
    expect(list).toHaveAttribute("aria-busy", "false");
    expect(screen.getAllByTitle(/^Imperial College London \(/)).toHaveLength(1);
    fireEvent.click(row);
    fireEvent.click(continueButton());
    expect(store.getState().answers).toMatchObject({ university: "Imperial College London", universityRorId: "https://ror.org/041kmwe10" });
  });

  it("a stored pick confirms at once; not listed keeps the typed name; nothing found says so", async () => {
    const first = await mountStep();
    first.store.getState().patch({ university: "Somewhere Institute", universityRorId: "https://ror.org/041kmwe10" });
    first.view.unmount();
    const { store, onAdvance } = await mountStep();
    expect(continueButton()).toBeEnabled();
    type("zzqx unknown");
    expect(await screen.findByRole("status")).toHaveTextContent("No institution found.");
    fireEvent.click(screen.getByRole("button", { name: "My institution isn’t listed" }));
    expect(store.getState().answers).toMatchObject({ university: "zzqx unknown", universityRorId: null });
    expect(onAdvance).toHaveBeenCalledTimes(1);
  });
});
