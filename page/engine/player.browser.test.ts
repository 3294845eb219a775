// Chromium renders a long range played in pieces, as the player schedules
// them, beside the same range played as one buffer: the pieces must sound
// the same, with the web view's own rate conversion where the rates differ.

import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { launchChromium, type Chromium } from "../editor/test-support/browser";
import { playbackPieces, type Piece } from "./player";

let chromium: Chromium;
let page: Page;

beforeAll(async () => {
  chromium = await launchChromium();
  page = await (await chromium.context()).newPage();
});
afterAll(() => chromium.close());

/**
 * Renders frames from..to−1 of a chirp at `soundRate` on an offline context
 * at `contextRate` both ways, and gives the largest difference of the two.
 */
function difference(
  soundRate: number,
  contextRate: number,
  from: number,
  to: number,
  pieces: Piece[],
): Promise<number> {
  return page.evaluate(
    async ({ soundRate, contextRate, from, to, pieces }) => {
      const length = Math.ceil(to * 1.1) + 1000;
      const samples = new Float32Array(length);
      for (let i = 0; i < length; i++) samples[i] = Math.sin((i * i) / (soundRate * 400)) * 0.8;
      const origin = 128 * 3 + 7;
      const frames = Math.ceil(((to - from) * contextRate) / soundRate) + origin + 256;
      const play = async (parts: { from: number; held: number; start: number; stop: number | null }[]) => {
        const context = new OfflineAudioContext(1, frames, contextRate);
        for (const part of parts) {
          const buffer = context.createBuffer(1, part.held, soundRate);
          buffer.copyToChannel(samples.subarray(part.from, part.from + part.held), 0);
          const node = context.createBufferSource();
          node.buffer = buffer;
          node.connect(context.destination);
          node.start(part.start / contextRate);
          if (part.stop !== null) node.stop(part.stop / contextRate);
        }
        return (await context.startRendering()).getChannelData(0);
      };
      const whole = await play([{ from, held: to - from, start: origin, stop: null }]);
      const chained = await play(
        pieces.map((piece) => ({
          from: piece.from,
          held: piece.held,
          start: origin + piece.startsAt,
          stop: piece.held > piece.frames ? origin + piece.endsAt : null,
        })),
      );
      let worst = 0;
      for (let i = 0; i < frames; i++) worst = Math.max(worst, Math.abs(whole[i] - chained[i]));
      return worst;
    },
    { soundRate, contextRate, from, to, pieces },
  );
}

describe("a range played in pieces", () => {
  it.each([
    [48_000, 48_000, 1001, 1001 + 48_000 * 7 + 333],
    [48_000, 44_100, 17, 17 + 48_000 * 5 + 5],
    [44_100, 48_000, 0, 44_100 * 5 + 160],
    [22_050, 44_100, 3, 22_050 * 9],
  ])("%i Hz on a %i Hz context sounds as the one buffer does", async (soundRate, contextRate, from, to) => {
    const pieces = playbackPieces(from, to, soundRate, contextRate)!;
    expect(pieces.length).toBeGreaterThan(2);
    const worst = await difference(soundRate, contextRate, from, to, pieces);
    // Where the rate is converted, the pieces' fresh start of the read position may differ in the last bit.
    expect(worst).toBeLessThanOrEqual(soundRate === contextRate ? 0 : 1e-6);
  });
});
