// The audio test page, built the way the editor page is built (the capture
// worklet becomes an asset of its own), with fixed file names so that the
// program's build knows what to embed.
import { fileURLToPath } from "node:url";

export default {
  root: fileURLToPath(new URL(".", import.meta.url)),
  base: "./",
  logLevel: "warn",
  build: {
    emptyOutDir: true,
    modulePreload: false,
    rollupOptions: { output: { entryFileNames: "assets/main.js" } },
  },
  worker: { rollupOptions: { output: { entryFileNames: "assets/[name].js" } } },
};
