// Browser tests and the bench drive Debian's Chromium through playwright-core
// against the built page, served from a loopback server of their own.

import { createServer, type Server } from "node:http";
import { mkdtempSync, readFileSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { extname, join, normalize, resolve, sep } from "node:path";
import { chromium, type Browser, type BrowserContext } from "playwright-core";
import { chromiumFlags, chromiumPath } from "../../browser/chromium";

export const pageRoot = resolve(__dirname, "../..");

const types: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".css": "text/css",
  ".png": "image/png",
  ".ico": "image/x-icon",
  ".wav": "audio/wav",
};

/** Builds the page into a fresh folder, so tests see the sources as they are. */
export async function buildPage(): Promise<string> {
  const out = mkdtempSync(join(tmpdir(), "ovra-page-"));
  const { build } = await import("vite");
  await build({ root: pageRoot, logLevel: "error", build: { outDir: out, emptyOutDir: true } });
  return out;
}

export interface Served {
  url: string;
  close(): Promise<void>;
}

/** Serves a folder on 127.0.0.1 at a free port. */
export function serve(folder: string): Promise<Served> {
  const root = resolve(folder);
  const server: Server = createServer((request, response) => {
    const path = decodeURIComponent(new URL(request.url ?? "/", "http://127.0.0.1").pathname);
    const file = normalize(join(root, path === "/" ? "index.html" : path));
    if (!file.startsWith(root + sep)) {
      response.writeHead(403).end();
      return;
    }
    try {
      if (!statSync(file).isFile()) throw new Error("not a file");
      response.writeHead(200, { "content-type": types[extname(file)] ?? "application/octet-stream" });
      response.end(readFileSync(file));
    } catch {
      response.writeHead(404).end();
    }
  });
  return new Promise((done) => {
    server.listen(0, "127.0.0.1", () => {
      const address = server.address();
      const port = typeof address === "object" && address ? address.port : 0;
      done({ url: `http://127.0.0.1:${port}/`, close: () => new Promise((closed) => server.close(() => closed())) });
    });
  });
}

export interface Chromium {
  browser: Browser;
  context(options?: { width?: number; height?: number; scale?: number }): Promise<BrowserContext>;
  close(): Promise<void>;
}

/** Playwright starts Chromium with a fresh profile folder of its own each time. */
export async function launchChromium(extraArgs: string[] = []): Promise<Chromium> {
  const browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: [...chromiumFlags, ...extraArgs],
  });
  return {
    browser,
    context: (options = {}) =>
      browser.newContext({
        viewport: { width: options.width ?? 1280, height: options.height ?? 800 },
        deviceScaleFactor: options.scale ?? 1,
      }),
    close: () => browser.close(),
  };
}
