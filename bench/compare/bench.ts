// Two 1-hour stereo sounds compared in the built page in Chromium headless.
// A step is timed from the view change through a forced layout and complete
// paints of both views, the canvases' drawing carried out. Each figure is the
// best of RUNS (default 3) series of 50 steps, by p95.
import {
  buildPage,
  launchChromium,
  serve,
} from "../../page/editor/test-support/browser";
import { rmSync } from "node:fs";
import { quantile } from "../../page/editor/test-support/quantile";

const out = await buildPage();
const served = await serve(out);
const chromium = await launchChromium([
  "--autoplay-policy=no-user-gesture-required",
]);
const runs = Number(process.env.RUNS ?? 3);

const figure = (values: number[]) =>
  `median ${quantile(values, 0.5).toFixed(2).padStart(6)}  p95 ${quantile(values, 0.95).toFixed(2).padStart(6)}`;

try {
  const context = await chromium.context({ width: 1400, height: 860 });
  const page = await context.newPage();
  await page.goto(served.url);
  await page.waitForFunction(() => "__ovrasound" in window);
  await page.evaluate(() => {
    const debug = (window as any).__ovrasound;
    for (const [name, rate] of [
      ["hour 44100", 44_100],
      ["hour 48000", 48_000],
    ] as const) {
      const second = new Float32Array(rate);
      for (let i = 0; i < rate; i++)
        second[i] =
          (0.3 + 0.7 * Math.abs(Math.sin((Math.PI * i) / rate))) *
          Math.sin((2 * Math.PI * 220 * i) / rate);
      const samples = new Float32Array(rate * 3600);
      for (let s = 0; s < 3600; s++) samples.set(second, s * rate);
      debug.load(new debug.Sound(rate, [samples, samples.slice()]), { name });
    }
  });
  await page.waitForFunction(
    () => document.getElementById("info-peak")!.textContent !== "\u2014",
    undefined,
    { timeout: 120_000 },
  );

  const steps = (together: boolean) =>
    page.evaluate(
      async ({ runs, together }) => {
        const debug = (window as any).__ovrasound;
        if (debug.comparison.enabled !== together)
          await debug.call("compare-waveforms");
        const views = together
          ? [debug.waveform, debug.comparison.other]
          : [debug.waveform];
        const main = views[0];
        const stage = document.getElementById("stage")!;
        const contexts = views.map((v: any) => v.canvas.getContext("2d"));
        const step = (change: () => void) => {
          const t0 = performance.now();
          change();
          void stage.scrollWidth;
          for (const v of views) v.paint();
          for (const c of contexts) c.getImageData(0, 0, 1, 1);
          return performance.now() - t0;
        };
        const series = [];
        for (let r = 0; r < runs; r++) {
          main.fit();
          const zoom: number[] = [];
          for (let i = 0; i < 50; i++)
            zoom.push(
              step(() =>
                main.zoomBy(i < 25 ? 1.7 : 1 / 1.7, 200 + ((i * 97) % 600)),
              ),
            );
          main.zoom(100);
          main.scrollTo(48_000 * 1800);
          const scroll: number[] = [];
          for (let i = 0; i < 50; i++)
            scroll.push(
              step(() => main.scrollTo(main.viewStart + 120 * main.spp)),
            );
          series.push({ zoom, scroll });
          await new Promise((r) => setTimeout(r, 0));
        }
        return series;
      },
      { runs, together },
    );
  const best = (
    series: { zoom: number[]; scroll: number[] }[],
    key: "zoom" | "scroll",
  ) =>
    series
      .map((s) => s[key])
      .sort((a, b) => quantile(a, 0.95) - quantile(b, 0.95))[0];
  const one = await steps(false);
  const two = await steps(true);
  console.log(
    "two 1-hour stereo sounds (44,100 and 48,000 Hz) together, window 1400 x 860, Chromium headless; ms",
  );
  console.log(
    `  zoom step    two views ${figure(best(two, "zoom"))}   one view ${figure(best(one, "zoom"))}`,
  );
  console.log(
    `  scroll step  two views ${figure(best(two, "scroll"))}   one view ${figure(best(one, "scroll"))}`,
  );

  // Play one hour-long sound (two together exceed the mixer's guard): from the
  // action to the player playing, then playhead updates against the display's frames.
  const play = await page.evaluate(async () => {
    const debug = (window as any).__ovrasound;
    await debug.call("compare-waveforms");
    const starts: number[] = [];
    for (let i = 0; i < 10; i++) {
      debug.select(48_000 * 60 * i);
      const t0 = performance.now();
      await debug.call("play");
      starts.push(performance.now() - t0);
      debug.actions.stop();
    }
    await debug.call("play");
    let frames = 0;
    let moves = 0;
    let last = debug.waveform.playhead;
    const t0 = performance.now();
    await new Promise<void>((done) => {
      const tick = () => {
        frames++;
        const now = debug.waveform.playhead;
        if (now !== last) moves++;
        last = now;
        if (performance.now() - t0 < 3000) requestAnimationFrame(tick);
        else done();
      };
      requestAnimationFrame(tick);
    });
    const seconds = (performance.now() - t0) / 1000;
    debug.actions.stop();
    return { starts, frames: frames / seconds, moves: moves / seconds };
  });
  console.log(
    `  play action to playing (one 1-hour sound)  ${figure(play.starts)}`,
  );
  console.log(
    `  playhead updates per second ${play.moves.toFixed(1)}   display frames per second ${play.frames.toFixed(1)}`,
  );
} finally {
  await chromium.close();
  await served.close();
  rmSync(out, { recursive: true, force: true });
}
