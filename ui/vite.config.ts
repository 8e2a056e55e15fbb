// Page build: one entry document, the main script and stylesheet under /assets/, and the
// shell's script modules as separate chunks that the main script loads when it first needs them.
import { defineConfig } from "vitest/config";

export default defineConfig({
  server: { port: 1420, strictPort: true },
  build: { outDir: "dist", emptyOutDir: true, target: "es2022" },
  test: { include: ["src/**/*.test.ts"], environment: "node" },
});
