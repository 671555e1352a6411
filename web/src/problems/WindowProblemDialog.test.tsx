import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { installDesktop, loadBridge, ok, removeDesktop, settle } from "../test/fakeDesktop";

let unmount: (() => void) | null = null;

async function mountDialog(language: "en" | "fr" = "en") {
  await loadBridge();
  const i18n = await import("../i18n");
  i18n.setLanguage(language);
  const { WindowProblemDialog } = await import("./WindowProblemDialog");
  await act(async () => {
    unmount = render(<WindowProblemDialog />).unmount;
  });
  await act(settle);
}

afterEach(() => {
  unmount?.();
  unmount = null;
  removeDesktop();
});

const databaseReset = {
  kind: "database_reset",
  detail: {
    file: "/home/u/.local/share/tallowen/tallowen.db.bad-20260119T080000Z",
    reason: "file is not a database",
    kept_focus_events: 0,
    kept_values: 0,
  },
};

describe("window problems", () => {
  it("tells once that the database was set aside and that synced data comes back, then dismisses it", async () => {
    let problems: unknown[] = [databaseReset];
    const desktop = installDesktop({
      storage_notices: () => ok(problems),
      storage_notice_dismiss: () => {
        problems = [];
        return ok(null);
      },
    });
    await mountDialog();
    const dialog = await screen.findByRole("dialog", { name: "Tallowen started with fresh local data" });
    expect(dialog).toHaveTextContent("could not read its local database (file is not a database)");
    expect(dialog).toHaveTextContent("come back from your account at the next sync");
    expect(dialog).toHaveTextContent("Nothing in the damaged file could still be read.");
    expect(dialog).toHaveTextContent("The damaged copy was kept as /home/u/.local/share/tallowen/tallowen.db.bad-20260119T080000Z.");

    fireEvent.click(screen.getByRole("button", { name: "OK" }));
    await act(settle);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(desktop.sent().filter((c) => c.command === "storage_notice_dismiss").map((c) => c.args)).toEqual([{ kind: "database_reset" }]);
  });

  it("shows a notice raised while the window is open, and forgets one the backend withdrew", async () => {
    let problems: unknown[] = [];
    const desktop = installDesktop({ storage_notices: () => ok(problems) });
    await mountDialog("fr");
    expect(screen.queryByRole("dialog")).toBeNull();

    problems = [{ kind: "sessions_not_saved", detail: { error: "write session.json: No space left on device (os error 28)" } }];
    await act(async () => desktop.emit("storage-notice", null));
    await act(settle);
    const dialog = await screen.findByRole("dialog", { name: "Tes sessions de concentration n’ont pas pu être enregistrées" });
    expect(dialog).toHaveTextContent("(write session.json: No space left on device (os error 28))");
    expect(screen.getByRole("button", { name: "D’accord" })).toBeInTheDocument();

    problems = [];
    await act(async () => desktop.emit("storage-notice", null));
    await act(settle);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it.each([
    {
      what: "a browser opened before the block must be restarted",
      problem: { kind: "browser_restart", detail: {} },
      said: [
        { lang: "fr", title: "Redémarre ton navigateur pour voir la page de blocage", texts: ["Ferme toutes les fenêtres du navigateur puis rouvre-le"] },
        { lang: "en", title: "Restart your browser to see the block page", texts: ["Close every window of the browser and open it again"] },
      ],
    },
    {
      what: "a browser does not let Tallowen read its address bar, and not to restart it",
      problem: { kind: "browser_unwatched", detail: {} },
      said: [
        {
          lang: "en",
          title: "Tallowen cannot follow your browser",
          texts: ["does not let Tallowen read its address bar", "Blocked sites stay blocked in it all the same"],
        },
        {
          lang: "fr",
          title: "Tallowen ne peut pas suivre ton navigateur",
          texts: ["ne laisse pas Tallowen lire sa barre d’adresse", "Les sites bloqués y restent bloqués malgré tout"],
        },
      ],
      unsaid: ["Close every window", "Ferme toutes les fenêtres", "restart", "Redémarre"],
    },
    {
      what: "the fresh database kept the rows it could still read",
      problem: { kind: "database_reset", detail: { ...databaseReset.detail, reason: "structure check: page 80", kept_focus_events: 3950, kept_values: 1 } },
      said: [
        {
          lang: "en",
          title: "Tallowen started with fresh local data",
          texts: ["It copied into the new one what it could still read: 3950 focus sessions of your history and 1 saved setting or list."],
        },
        {
          lang: "fr",
          title: "Tallowen a démarré avec des données locales neuves",
          texts: ["3950 sessions de concentration de ton historique et 1 réglage ou liste enregistré."],
        },
      ],
    },
    {
      what: "a notice kept by an earlier version says nothing of rows kept",
      problem: { kind: "database_reset", detail: { file: databaseReset.detail.file, reason: "file is not a database" } },
      said: [{ lang: "en", title: "Tallowen started with fresh local data", texts: ["The damaged copy was kept as"] }],
      unsaid: ["could still read"],
    },
    {
      what: "the start went on without the database file it names",
      problem: {
        kind: "database_unavailable",
        detail: { file: "/home/u/.local/share/tallowen/tallowen.db", reason: "attempt to write a readonly database" },
      },
      said: [
        {
          lang: "en",
          title: "Tallowen is running without its local data",
          texts: [
            "could not use its local database (attempt to write a readonly database)",
            "Your focus history is not being saved for now",
            "not kept after Tallowen closes",
            "Check the file /home/u/.local/share/tallowen/tallowen.db and its folder",
          ],
        },
        {
          lang: "fr",
          title: "Tallowen fonctionne sans ses données locales",
          texts: [
            "Ton historique de concentration n’est pas enregistré pour l’instant",
            "Vérifie le fichier /home/u/.local/share/tallowen/tallowen.db et son dossier",
          ],
        },
      ],
      unsaid: ["another program", "move it aside", "autre programme"],
    },
    {
      what: "another program held the database file, which stays as it is, and the history waits",
      problem: {
        kind: "database_unavailable",
        detail: { file: "/home/u/.local/share/tallowen/tallowen.db", reason: "database is locked" },
      },
      said: [
        {
          lang: "en",
          title: "Tallowen is running without its local data",
          texts: [
            "Another program was using Tallowen’s local database when Tallowen started (database is locked), so Tallowen left the file as it is",
            "the sessions you finish wait in the session file and join your history once Tallowen can use its database again",
            "Close the program that has /home/u/.local/share/tallowen/tallowen.db open, then restart Tallowen.",
          ],
        },
        {
          lang: "fr",
          title: "Tallowen fonctionne sans ses données locales",
          texts: [
            "Un autre programme utilisait la base de données locale de Tallowen à son démarrage (database is locked) : Tallowen a laissé le fichier tel quel",
            "les sessions que tu termines attendent dans le fichier de sessions",
            "Ferme le programme qui a ouvert /home/u/.local/share/tallowen/tallowen.db, puis redémarre Tallowen.",
          ],
        },
      ],
      unsaid: ["move it aside", "mettre de côté", "permissions, free space", "droits d’accès"],
    },
  ] as const)("says in English and French that $what", async (row) => {
    const unsaid: readonly string[] = ("unsaid" in row ? row.unsaid : undefined) ?? [];
    installDesktop({ storage_notices: () => ok([row.problem]) });
    for (const { lang, title, texts } of row.said) {
      unmount?.();
      unmount = null;
      await mountDialog(lang);
      const dialog = await screen.findByRole("dialog", { name: title });
      for (const text of texts) expect(dialog).toHaveTextContent(text);
      for (const text of unsaid) expect(dialog).not.toHaveTextContent(text);
    }
  });

  it("shows the two browser problems one after the other and dismisses each by its kind", async () => {
    let problems = [
      { kind: "browser_restart", detail: {} },
      { kind: "browser_unwatched", detail: {} },
    ];
    const desktop = installDesktop({
      storage_notices: () => ok(problems),
      storage_notice_dismiss: (args) => {
        problems = problems.filter((problem) => problem.kind !== args.kind);
        return ok(null);
      },
    });
    await mountDialog();
    await screen.findByRole("dialog", { name: "Restart your browser to see the block page" });
    fireEvent.click(screen.getByRole("button", { name: "OK" }));
    await act(settle);
    await screen.findByRole("dialog", { name: "Tallowen cannot follow your browser" });
    fireEvent.click(screen.getByRole("button", { name: "OK" }));
    await act(settle);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(desktop.sent().filter((c) => c.command === "storage_notice_dismiss").map((c) => c.args)).toEqual([
      { kind: "browser_restart" },
      { kind: "browser_unwatched" },
    ]);
  });

  it("leaves out kinds it does not know", async () => {
    installDesktop({ storage_notices: () => ok([{ kind: "something_else", detail: {} }, null, 7]) });
    await mountDialog();
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});
