// The runner's engine bundle: one classic script that defines the global
// `OvraRunner`, for JavaScriptCore to evaluate (no modules, no DOM).
import { fileURLToPath } from "node:url";

export default {
  logLevel: "warn",
  publicDir: false,
  build: {
    emptyOutDir: true,
    minify: false,
    target: "es2022",
    lib: {
      entry: fileURLToPath(new URL("main.ts", import.meta.url)),
      name: "OvraRunner",
      formats: ["iife"],
      fileName: () => "runner.js",
    },
  },
};
