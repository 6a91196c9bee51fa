import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);

// The shell embeds dist/ under a content policy that hashes scripts, so the
// build must not inline scripts or split off the module-preload polyfill.
export default defineConfig({
  plugins: [react()],
  base: "./",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: "es2022",
  },
  worker: {
    // The markdown worker has no document: the entity decoder's build for
    // browsers decodes through one, so the worker takes its plain build.
    plugins: () => [
      {
        name: "plain-entity-decoder",
        enforce: "pre" as const,
        resolveId: (id: string) => (id === "decode-named-character-reference" ? require.resolve(id) : null),
      },
    ],
  },
  server: { port: 1420, strictPort: true, host: "127.0.0.1" },
  test: {
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    environment: "node",
    // A limit against a hang, not a clock on the machine: the render tests
    // take one or two seconds each on a quiet machine and several times that
    // on a loaded two-core one, past vitest's 5 s default.
    testTimeout: 60_000,
  },
});
