import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { institutionCatalogue } from "./scripts/institution-catalogue.mjs";

// The first screen's text face starts loading with the page itself; the other faces load when text needs them.
function preloadFirstScreenFont(): Plugin {
  return {
    name: "preload-first-screen-font",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(_html, context) {
        const font = Object.keys(context.bundle ?? {}).find((file) => /(^|\/)figtree-latin-wght-normal-[^/]*\.woff2$/.test(file));
        if (!font) throw new Error("the first screen's font (Figtree, Latin) is missing from the build");
        return [
          {
            tag: "link",
            attrs: { rel: "preload", href: `./${font}`, as: "font", type: "font/woff2", crossorigin: "" },
            injectTo: "head",
          },
        ];
      },
    },
  };
}

// The built page is embedded into the desktop program and served from its own scheme, so every
// asset URL stays relative to the entry page and nothing is fetched from another origin.
export default defineConfig({
  base: "./",
  plugins: [react(), tailwindcss(), institutionCatalogue(), preloadFirstScreenFont()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    // The institution catalogue is one chunk of about 1.1 MB, loaded only by the institution step.
    chunkSizeWarningLimit: 1500,
  },
  test: {
    environment: "jsdom",
    globals: true,
    setupFiles: ["./src/test/setup.ts"],
    include: ["src/**/*.test.{ts,tsx}"],
    restoreMocks: true,
    // Tests that load a fresh copy of the page's modules can be slow on a busy machine.
    testTimeout: 30_000,
  },
});
