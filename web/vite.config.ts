import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { institutionCatalogue } from "./scripts/institution-catalogue.mjs";

// The built page is embedded into the desktop program and served from its own scheme, so every
// asset URL stays relative to the entry page and nothing is fetched from another origin.
export default defineConfig({
  base: "./",
  plugins: [react(), tailwindcss(), institutionCatalogue()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    // The web view keeps no finished response in memory, so a preloaded file is fetched again when it is used:
    // a lazy chunk's imports are fetched when it is, and nothing twice.
    modulePreload: false,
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
