// Waveform bench: a 1-hour stereo 48 kHz sound in the built page in Chromium.
// Prints the first paint once the sound is in the page, the time until its
// block summary stands, a full-view paint, zoom steps and scroll steps (median
// and p95 over 50 steps each), at device pixel ratios 1 and 2. A step is timed
// from the view change through a forced layout and a complete paint, the
// canvas's rasterising included. Each figure is the best of RUNS (default 3)
// series, by p95. FIGURES=<file> appends them as
// "chromium <ratio> <key> <median> <p95>".
import {
  buildPage,
  launchChromium,
  serve,
} from "../../page/editor/test-support/browser";
import { appendFileSync, rmSync } from "node:fs";
import { quantile } from "../../page/editor/test-support/quantile";

const out = await buildPage();
const served = await serve(out);
const chromium = await launchChromium();

const runs = Number(process.env.RUNS ?? 3);

const p95 = (values: number[]) => quantile(values, 0.95);

function stats(values: number[]): string {
  return `median ${quantile(values, 0.5).toFixed(2).padStart(6)} ms   p95 ${p95(values).toFixed(2).padStart(6)} ms`;
}

try {
  console.log(
    "1-hour stereo 48 kHz sound (172,800,000 frames), window 1400 x 860, Chromium headless",
  );
  for (const scale of [1, 2]) {
    const context = await chromium.context({ width: 1400, height: 860, scale });
    const page = await context.newPage();
    await page.goto(served.url);
    await page.waitForFunction(() => "__ovrasound" in window);

    // The sound: one second of a tone with noise, repeated; cheap to make, varied enough to draw.
    await page.evaluate(() => {
      const rate = 48_000;
      const make = (c: number) => {
        const second = new Float32Array(rate);
        let seed = 12345 + c;
        for (let i = 0; i < rate; i++) {
          seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
          const swell = 0.3 + 0.7 * Math.abs(Math.sin((Math.PI * i) / rate));
          second[i] =
            swell *
            (0.5 * Math.sin((2 * Math.PI * (220 + 110 * c) * i) / rate) +
              0.25 * (seed / 2 ** 32 - 0.5));
        }
        const samples = new Float32Array(rate * 3600);
        for (let s = 0; s < 3600; s++) samples.set(second, s * rate);
        return samples;
      };
      (window as unknown as { benchChannels: Float32Array[] }).benchChannels = [
        make(0),
        make(1),
      ];
    });

    const first = await page.evaluate(() => {
      const debug = (window as unknown as { __ovrasound: any }).__ovrasound;
      const channels = (window as unknown as { benchChannels: Float32Array[] })
        .benchChannels;
      const stage = document.getElementById("stage")!;
      const t0 = performance.now();
      debug.load(new debug.Sound(48_000, channels), { name: "hour" });
      void stage.scrollWidth;
      debug.waveform.paint();
      (document.getElementById("wave") as HTMLCanvasElement)
        .getContext("2d")!
        .getImageData(0, 0, 1, 1);
      (window as unknown as { benchLoaded: number }).benchLoaded =
        performance.now();
      return performance.now() - t0;
    });
    // The peak readout appears once every block summary stands.
    await page.waitForFunction(
      () => document.getElementById("info-peak")!.textContent !== "\u2014",
      undefined,
      { timeout: 60_000, polling: 20 },
    );
    const summary = await page.evaluate(
      () =>
        performance.now() -
        (window as unknown as { benchLoaded: number }).benchLoaded,
    );

    const series = await page.evaluate((runs) => {
      const view = (window as unknown as { __ovrasound: any }).__ovrasound
        .waveform;
      const stage = document.getElementById("stage")!;
      const ctx = (
        document.getElementById("wave") as HTMLCanvasElement
      ).getContext("2d")!;
      const step = (change: () => void): number => {
        const t0 = performance.now();
        change();
        void stage.scrollWidth;
        view.paint();
        ctx.getImageData(0, 0, 1, 1); // the canvas's drawing is carried out, not only recorded
        return performance.now() - t0;
      };
      const once = () => {
        const full: number[] = [];
        for (let i = 0; i < 50; i++) full.push(step(() => view.draw()));
        // 25 steps in, 25 out, each about a different point: every drawing mode.
        const zoom: number[] = [];
        let seed = 7;
        for (let i = 0; i < 50; i++) {
          seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
          const x = 100 + (seed % 1200);
          zoom.push(step(() => view.zoomBy(i < 25 ? 1.7 : 1 / 1.7, x)));
        }
        const scroll = (spp: number): number[] => {
          view.zoom(spp);
          view.scrollTo(48_000 * 1800);
          const times: number[] = [];
          for (let i = 0; i < 50; i++)
            times.push(
              step(() => view.scrollTo(view.viewStart + 120 * view.spp)),
            );
          return times;
        };
        return {
          full,
          zoom,
          blocks: scroll(4096),
          samples: scroll(100),
          line: scroll(1.5),
        };
      };
      const all: ReturnType<typeof once>[] = [];
      for (let r = 0; r < runs; r++) {
        view.fit();
        all.push(once());
      }
      return all;
    }, runs);
    // On a shared machine one series can catch another program's burst.
    const best = (
      key: "full" | "zoom" | "blocks" | "samples" | "line",
    ): number[] => series.map((s) => s[key]).sort((a, b) => p95(a) - p95(b))[0];
    const steps = {
      full: best("full"),
      zoom: best("zoom"),
      blocks: best("blocks"),
      samples: best("samples"),
      line: best("line"),
    };

    // DETAIL=1 also prints every zoom step, to find the slow ones.
    if (process.env.DETAIL)
      console.log(
        `zoom steps (ms): ${steps.zoom.map((t) => t.toFixed(1)).join(" ")}`,
      );
    console.log(`device pixel ratio ${scale}`);
    console.log(
      `  first paint after the sound is ready  ${first.toFixed(2)} ms`,
    );
    console.log(
      `  block summary complete after          ${summary.toFixed(0)} ms (the view refines meanwhile)`,
    );
    console.log(`  full view paint (fitted)              ${stats(steps.full)}`);
    console.log(`  zoom step                             ${stats(steps.zoom)}`);
    console.log(
      `  scroll step, 4096 frames per px       ${stats(steps.blocks)}`,
    );
    console.log(
      `  scroll step, 100 frames per px        ${stats(steps.samples)}`,
    );
    console.log(`  scroll step, 1.5 frames per px (line) ${stats(steps.line)}`);
    if (process.env.FIGURES) {
      const rows = [
        `chromium ${scale} first ${first.toFixed(2)} ${first.toFixed(2)}`,
      ];
      for (const [key, values] of Object.entries(steps))
        rows.push(
          `chromium ${scale} ${key} ${quantile(values, 0.5).toFixed(2)} ${p95(values).toFixed(2)}`,
        );
      appendFileSync(process.env.FIGURES, rows.join("\n") + "\n");
    }
    await context.close();
  }
} finally {
  await chromium.close();
  await served.close();
  rmSync(out, { recursive: true, force: true });
}
