// A long recording keeps its undo: a 40-minute stereo 48 kHz WAV opened from
// the command line, three edits by an agent, each undone and redone, read back
// through the editor's own measurements.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { closeSync, ftruncateSync, openSync, writeSync } from 'node:fs';
import { join } from 'node:path';
import { callTool, connectHttp, freePort, newSession, placeholderText, program, startXvfb, until, wavHeader } from './program_support.mjs';

const skip = placeholderText ? 'the editor page is not part of this build' : false;
const rate = 48_000;
const minutes = 40;
const frames = minutes * 60 * rate;
const minute = 60 * rate;

let xvfb;
before(async () => {
  xvfb = await startXvfb();
});
after(async () => {
  await xvfb?.stop();
});

// A long sound's edits take their time; a failed call fails the test.
async function call(client, name, args = {}) {
  const result = await callTool(client, name, args, 120_000);
  if (result?.error !== undefined) throw new Error(`${name}: ${result.error}`);
  return result;
}

// Silence with a 1 kHz tone in a few minutes, each minute its own level. The
// silence is a hole in the file, so the disk holds only the tones.
function writeRecording(path, tones) {
  const fd = openSync(path, 'w');
  try {
    writeSync(fd, wavHeader(frames * 4, rate));
    ftruncateSync(fd, 44 + frames * 4);
    for (const { at, level } of tones) {
      const bytes = Buffer.alloc(minute * 4);
      for (let i = 0; i < minute; i++) {
        const v = Math.round(level * 32767 * Math.sin((2 * Math.PI * 1000 * i) / rate));
        bytes.writeInt16LE(v, i * 4);
        bytes.writeInt16LE(v, i * 4 + 2);
      }
      writeSync(fd, bytes, 0, bytes.length, 44 + at * rate * 4);
    }
  } finally {
    closeSync(fd);
  }
}

test('an agent undoes and redoes three edits of a 40-minute sound', { skip, timeout: 240_000 }, async () => {
  const port = await freePort();
  const session = newSession(xvfb.display, { OVRASOUND_MCP_PORT: String(port) });
  // Seconds where each minute starts: amplified, cut, and deleted (it starts a minute earlier after the cut).
  const [amplified, cut, deleted] = [300, 1200, 1800];
  writeRecording(join(session.dir, 'interview.wav'), [
    { at: amplified, level: 0.5 },
    { at: cut, level: 0.3 },
    { at: deleted, level: 0.2 },
  ]);
  const editor = spawn(program, ['--agent', 'interview.wav'], {
    cwd: session.dir, env: session.env, stdio: ['ignore', 'ignore', 'pipe'],
  });
  const exited = new Promise((resolve) => editor.once('exit', resolve));
  let client;
  try {
    client = await connectHttp(port, 'ovra-long-undo');
    const opened = await until(async () => {
      const state = await call(client, 'get_state');
      return state.sounds[state.active_sound]?.name === 'interview' && state;
    }, 120_000, 'interview.wav from the command line');
    const tab = opened.active_sound;
    const quieter = 0.5 * 10 ** (-6 / 20);

    // The peaks of the three minutes where each stands in the file, and the length.
    const peakOf = async (start) => (await call(client, 'analyze_sound', { start, end: start + 60, bins: 0 })).peak;
    const near = (value, expected, what) =>
      assert.ok(Math.abs(value - expected) < 1e-3, `${what}: ${value}, not ${expected}`);
    const original = async (what) => {
      const state = await call(client, 'get_state');
      assert.equal(state.sounds[tab].samples, frames, `${what}: the length`);
      near(await peakOf(amplified), 0.5, `${what}: the amplified minute`);
      near(await peakOf(cut), 0.3, `${what}: the cut minute`);
      near(await peakOf(deleted), 0.2, `${what}: the deleted minute`);
    };
    const edited = async (what) => {
      const state = await call(client, 'get_state');
      assert.equal(state.sounds[tab].samples, frames - 2 * minute, `${what}: the length`);
      near(state.peak, quieter, `${what}: the whole sound's peak`);
      near(await peakOf(amplified), quieter, `${what}: the amplified minute`);
      near(await peakOf(cut), 0, `${what}: where the cut minute was`);
    };
    await original('as opened');

    await call(client, 'select', { start: amplified, end: amplified + 60 });
    await call(client, 'effect', { action: 'amplify', db: -6 });
    await call(client, 'select', { start: cut, end: cut + 60 });
    await call(client, 'edit', { action: 'cut' });
    await call(client, 'select', { start: deleted - 60, end: deleted });
    const last = await call(client, 'edit', { action: 'delete' });
    // Each edit is a step of its own, none dropped to stay within the memory limit.
    assert.deepEqual(last.history, { entries: ['Open', 'Agent amplify', 'Cut', 'Delete'], index: 3 });
    await edited('after the edits');

    for (const index of [2, 1, 0]) {
      assert.equal((await call(client, 'history', { action: 'undo' })).history.index, index);
    }
    await original('after three undos');
    for (const index of [1, 2, 3]) {
      assert.equal((await call(client, 'history', { action: 'redo' })).history.index, index);
    }
    await edited('after three redos');
  } finally {
    await client?.close().catch(() => {});
    // The tab has changes: end the editor outright rather than answer its exit question.
    editor.kill('SIGKILL');
    await exited;
    session.remove();
  }
});
