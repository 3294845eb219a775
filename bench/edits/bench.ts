// Edit bench: cut, paste, undo, redo and delete of a second in the middle of a
// 10-minute and a 1-hour stereo 48 kHz sound, and Amplify of one minute, in
// the built page in Chromium, each timed from the key event to the first
// repainted view that shows the changed sound (the canvas's drawing carried
// out), and Play from the key to the first frame whose playhead has moved;
// median and p95 over RUNS runs (default 20). Each edit is undone before the
// next, so every run edits the whole sound again; an undo that has nothing to
// take back is reported as the size's fault, and the runs go on without it;
// an edit that fails ends them, and what was measured is printed with why.
// Beside them, as the floor every edit of the whole sound pays, one copy of
// the sound's samples in the same page. With BENCH_BASE_PAGE (a built page of
// an older revision, see run) each size is measured in that page too, right
// after the current one.
// Goals, for both lengths: p95 at most 50 ms for cut, paste, delete, undo
// and redo, at most 120 ms for Amplify of a minute and 60 ms for Play.
// Under each edit's figure, the medians of where its time went: the key's
// way into the page, the sound's own edit in the engine, the rest of the
// key's task (history, panels, the view's layout), the wait for the frame,
// the drawing calls of the paint, and the drawing carried out.
import {
  buildPage,
  launchChromium,
  serve,
} from "../../page/editor/test-support/browser";
import { rmSync } from "node:fs";
import { quantile } from "../../page/editor/test-support/quantile";

/** Where the time of one edit went, from the key to its frame. */
type Phase = "input" | "engine" | "editor" | "frame" | "paint" | "shown";
interface Timing {
  ms: number;
  phases: Record<Phase, number>;
}

const runs = Number(process.env.RUNS ?? 20);
const lengths = (process.env.MINUTES ?? "10,60").split(",").map(Number);
const goalMs: Record<string, number> = {
  cut: 50,
  paste: 50,
  delete: 50,
  undo: 50,
  redo: 50,
  amplify: 120,
  play: 60,
};
/** How long one edit may take before the bench gives up on the size. */
const editTimeoutMs = 60_000;

/** The machine backs memory lazily: touch and free a few GiB first, and say how fast fresh memory filled. */
function warmMemory(): string {
  const gib = 3;
  const t0 = performance.now();
  for (let i = 0; i < gib * 4; i++) Buffer.alloc(256 * 1024 * 1024, 1);
  const seconds = (performance.now() - t0) / 1000;
  return `${((gib * 1024) / seconds).toFixed(0)} MiB/s`;
}

console.log(
  `fresh memory filled at ${warmMemory()}; load average ${(await import("node:os")).loadavg()[0].toFixed(2)}`,
);
const out = await buildPage();
const pages = [{ name: "current", served: await serve(out) }];
const basePage = process.env.BENCH_BASE_PAGE;
if (basePage)
  pages.push({
    name: `base ${process.env.BENCH_BASE_NAME ?? ""}`.trim(),
    served: await serve(basePage),
  });
// Play needs an audio output that starts without a gesture.
const chromium = await launchChromium([
  "--autoplay-policy=no-user-gesture-required",
]);

try {
  for (const minutes of lengths) {
    for (const { name, served } of pages) {
      try {
        await measure(minutes, name, served.url);
      } catch (error) {
        // A page that runs out of memory on a loaded machine ends this size, not the bench.
        console.log(
          `${minutes}-minute sound (${name}): no figures, ${error instanceof Error ? error.message.split("\n")[0] : String(error)}`,
        );
      }
    }
  }
} finally {
  await chromium.close();
  for (const { served } of pages) await served.close();
  rmSync(out, { recursive: true, force: true });
}

async function measure(
  minutes: number,
  name: string,
  url: string,
): Promise<void> {
  {
    const context = await chromium.context({ width: 1400, height: 860 });
    const page = await context.newPage();
    await page.goto(url);
    await page.waitForFunction(() => "__ovrasound" in window);
    const floor = await page.evaluate((minutes) => {
      const rate = 48_000;
      const make = (c: number) => {
        const second = new Float32Array(rate);
        for (let i = 0; i < rate; i++)
          second[i] =
            (0.3 + 0.6 * Math.abs(Math.sin((Math.PI * i) / rate))) *
            Math.sin((2 * Math.PI * (220 + 110 * c) * i) / rate);
        const samples = new Float32Array(rate * 60 * minutes);
        for (let s = 0; s < 60 * minutes; s++) samples.set(second, s * rate);
        return samples;
      };
      const channels = [make(0), make(1)];
      const debug = (window as unknown as { __ovrasound: any }).__ovrasound;
      debug.load(new debug.Sound(rate, channels), { name: "long" });
      // The reference: one plain copy of every sample, what any edit of the whole sound costs at least.
      const t0 = performance.now();
      for (const channel of channels) channel.slice();
      const copy = performance.now() - t0;

      const view = debug.waveform;
      const ctx = (
        document.getElementById("wave") as HTMLCanvasElement
      ).getContext("2d")!;
      const paint = view.paint.bind(view);
      const w = window as unknown as {
        benchKeyAt: number;
        benchBefore: unknown;
        benchArmed: ((timing: Timing) => void) | null;
        benchDone: ((timing: Timing) => void) | null;
        benchPhases: Record<Phase, number>;
        benchTaskEnd: number;
      };
      w.benchDone = null;
      w.benchArmed = null;
      const phaseNames: Phase[] = [
        "input",
        "engine",
        "editor",
        "frame",
        "paint",
        "shown",
      ];
      const freshPhases = () =>
        Object.fromEntries(phaseNames.map((name) => [name, 0])) as Record<
          Phase,
          number
        >;
      w.benchPhases = freshPhases();
      // The engine's edits, timed where the editor calls them.
      const soundProto = debug.Sound.prototype;
      for (const method of ["slice", "replace", "process", "conform"]) {
        const original = soundProto[method];
        soundProto[method] = function (...args: unknown[]) {
          const t0 = performance.now();
          try {
            return original.apply(this, args);
          } finally {
            if (w.benchDone) w.benchPhases.engine += performance.now() - t0;
          }
        };
      }
      // A message posted in the key's task runs once that task has ended.
      const taskEnd = new MessageChannel();
      taskEnd.port1.onmessage = () => {
        if (w.benchDone && !w.benchTaskEnd) w.benchTaskEnd = performance.now();
      };
      // The figure ends at the first paint that shows the edited sound: a
      // long edit first lets the window show that it is under way, and
      // paints before the edit do not count.
      window.addEventListener(
        "keydown",
        (event) => {
          if (["Control", "Shift", "Alt", "Meta"].includes(event.key)) return;
          w.benchKeyAt = event.timeStamp;
          w.benchBefore = debug.sound;
          w.benchDone = w.benchArmed;
          w.benchArmed = null;
          w.benchPhases = freshPhases();
          w.benchPhases.input = performance.now() - event.timeStamp;
          w.benchTaskEnd = 0;
          taskEnd.port2.postMessage(0);
        },
        { capture: true },
      );
      view.paint = () => {
        const t0 = performance.now();
        paint();
        if (!w.benchDone || debug.sound === w.benchBefore) return;
        const t1 = performance.now();
        ctx.getImageData(0, 0, 1, 1);
        const t2 = performance.now();
        const phases = w.benchPhases;
        // A frame drawn before the key's task was seen to end ends it.
        const end = w.benchTaskEnd && w.benchTaskEnd < t0 ? w.benchTaskEnd : t0;
        const keyTask = end - w.benchKeyAt - phases.input;
        phases.editor = Math.max(0, keyTask - phases.engine);
        phases.frame = t0 - end;
        phases.paint = t1 - t0;
        phases.shown = t2 - t1;
        const done = w.benchDone;
        w.benchDone = null;
        done({ ms: t2 - w.benchKeyAt, phases });
      };
      return copy;
    }, minutes);
    await page.waitForFunction(
      () => document.getElementById("info-peak")!.textContent !== "\u2014",
      undefined,
      { timeout: 120_000, polling: 50 },
    );

    /** Times the key, and keeps where its time went under the figure's name. */
    const timed = async (figure: string, key: string): Promise<number> => {
      const timing = await timedPhases(key);
      const kept = (phases[figure] ??= {});
      for (const [phase, ms] of Object.entries(timing.phases))
        (kept[phase as Phase] ??= []).push(ms);
      return timing.ms;
    };
    const timedPhases = async (key: string): Promise<Timing> => {
      await page.evaluate(
        ([timeout, key]) => {
          const w = window as unknown as {
            benchArmed: (timing: Timing) => void;
            benchResult: Promise<Timing>;
          };
          w.benchResult = new Promise<Timing>((resolve, reject) => {
            w.benchArmed = resolve;
            setTimeout(
              () =>
                reject(
                  new Error(
                    `no repainted change ${timeout} ms after ${key} (status: "${document.getElementById("status-msg")?.textContent ?? ""}")`,
                  ),
                ),
              timeout,
            );
          });
        },
        [editTimeoutMs, key] as const,
      );
      await page.keyboard.press(key);
      return page.evaluate(
        () =>
          (window as unknown as { benchResult: Promise<Timing> }).benchResult,
      );
    };
    const select = (start: number, end: number) =>
      page.evaluate(
        ([a, b]) =>
          (window as unknown as { __ovrasound: any }).__ovrasound.select(a, b),
        [start, end],
      );

    const rate = 48_000;
    const middle = rate * 30 * minutes;
    /** Undoes the last step as the Undo menu does. */
    const undo = () =>
      page.evaluate(() =>
        (window as unknown as { __ovrasound: any }).__ovrasound.call("undo"),
      );
    /** Amplify of the selection by -3 dB: the dialog opened, then Enter to its applied change. */
    const amplified = async (): Promise<number> => {
      await page.evaluate(() => {
        void (window as unknown as { __ovrasound: any }).__ovrasound.call(
          "amplify",
        );
      });
      await page.waitForFunction(
        () =>
          (document.getElementById("amplify-dialog") as HTMLDialogElement).open,
      );
      await page.evaluate(() => {
        (document.getElementById("amplify-db") as HTMLInputElement).value =
          "-3";
      });
      return timed("amplify", "Enter");
    };
    /** Key to the first animation frame at which the playhead has left `from`. */
    const played = async (from: number): Promise<number> => {
      await page.evaluate(() => {
        const w = window as unknown as {
          __ovrasound: any;
          benchPlayed: Promise<number>;
        };
        w.benchPlayed = new Promise<number>((resolve) => {
          window.addEventListener(
            "keydown",
            (event) => {
              const at = event.timeStamp;
              const check = () => {
                const position = w.__ovrasound.player.position;
                if (position !== null && position > w.__ovrasound.sel.start)
                  resolve(performance.now() - at);
                else requestAnimationFrame(check);
              };
              requestAnimationFrame(check);
            },
            { capture: true, once: true },
          );
        });
      });
      await select(from, from);
      await page.keyboard.press("Space");
      const ms = await page.evaluate(
        () =>
          (window as unknown as { benchPlayed: Promise<number> }).benchPlayed,
      );
      await page.evaluate(() =>
        (window as unknown as { __ovrasound: any }).__ovrasound.call("stop"),
      );
      return ms;
    };

    const figures = {
      cut: [] as number[],
      paste: [] as number[],
      undo: [] as number[],
      redo: [] as number[],
      delete: [] as number[],
      amplify: [] as number[],
      play: [] as number[],
    };
    const phases: Record<string, Partial<Record<Phase, number[]>>> = {};
    let fault = "";
    /**
     * Whether History holds the step just made. If not, the first such step
     * is the size's fault, and the runs go on without that undo: the edits
     * are still timed on the whole sound, which has then lost or gained
     * what they changed.
     */
    const undoable = async (what: string, run: number): Promise<boolean> => {
      const [can, status] = await page.evaluate(() => [
        (
          window as unknown as { __ovrasound: any }
        ).__ovrasound.history.canUndo(),
        document.getElementById("status-msg")?.textContent ?? "",
      ]);
      if (!can && !fault)
        fault = `undo had nothing to take back after the ${what} of run ${run + 1}${status ? ` (status: "${status}")` : ""}`;
      return can;
    };
    let failed = "";
    for (let r = 0; r < runs && !failed; r++) {
      try {
        await select(middle, middle + rate);
        figures.cut.push(await timed("cut", "Control+x"));
        await select(middle + 5 * rate, middle + 5 * rate);
        figures.paste.push(await timed("paste", "Control+v"));
        if (await undoable("paste", r)) {
          figures.undo.push(await timed("undo", "Control+z"));
          figures.redo.push(await timed("redo", "Control+y"));
          if (await undoable("redo", r)) await undo();
        }
        if (await undoable("cut", r)) await undo();
        await select(middle, middle + rate);
        figures.delete.push(await timed("delete", "Delete"));
        if (await undoable("delete", r)) await undo();
        await select(middle - 120 * rate, middle - 60 * rate);
        figures.amplify.push(await amplified());
        if (await undoable("amplify", r)) await undo();
        figures.play.push(await played(middle - 10 * rate));
      } catch (error) {
        // An edit that failed (the page out of memory, say) ends the runs; what was measured stands.
        failed = `run ${r + 1}: ${error instanceof Error ? error.message.split("\n")[0] : String(error)}`;
      }
    }
    const length = failed
      ? 0
      : await page.evaluate(
          () =>
            (window as unknown as { __ovrasound: any }).__ovrasound.sound
              .length,
        );
    if (!fault && !failed && length !== rate * 60 * minutes)
      fault = `the sound ended at ${length} frames, not whole again`;
    console.log(
      `${minutes}-minute stereo 48 kHz sound, ${name} page, ${runs} runs, key to repainted view or moving playhead`,
    );
    for (const [figure, values] of Object.entries(figures)) {
      if (values.length === 0) {
        console.log(`  ${figure.padEnd(7)} no figures`);
        continue;
      }
      const p95 = quantile(values, 0.95);
      const goal = goalMs[figure];
      const verdict =
        goal === undefined
          ? ""
          : `  ${p95 <= goal ? "within" : "OVER"} the goal (p95 <= ${goal} ms)`;
      const count = values.length < runs ? ` (${values.length} runs)` : "";
      console.log(
        `  ${figure.padEnd(7)} median ${quantile(values, 0.5).toFixed(1).padStart(7)} ms   p95 ${p95.toFixed(1).padStart(7)} ms${verdict}${count}`,
      );
      const spent = phases[figure];
      if (spent)
        console.log(
          `          ${Object.entries(spent)
            .map(([phase, ms]) => `${phase} ${quantile(ms, 0.5).toFixed(1)}`)
            .join(", ")} (medians, ms)`,
        );
    }
    if (fault) console.log(`  FAULT: ${fault}`);
    if (failed) console.log(`  FAILED: ${failed}`);
    console.log(
      `  reference: one copy of the sound's samples in the same page ${floor.toFixed(1)} ms`,
    );
    await context.close();
  }
}
