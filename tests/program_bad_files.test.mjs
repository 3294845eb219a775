// Files that hold no sound never stall the editor: named on the command line,
// handed over by a later launch or opened by an agent, each one ends (opened
// with what it holds, or refused) and the next file opens after it.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { callTool, connectHttp, freePort, newSession, placeholderText, program, startXvfb, until, wavHeader } from './program_support.mjs';

const skip = placeholderText ? 'the editor page is not part of this build' : false;
const unreadable = 'This file is not a sound OvraSound can read';

let xvfb;
before(async () => {
  xvfb = await startXvfb();
});
after(async () => {
  await xvfb?.stop();
});


const tabs = (state) => state.sounds.map((s) => [s.name, s.samples]);

test('bad WAV files end and the next file opens, on every way in', { skip, timeout: 170_000 }, async () => {
  const port = await freePort();
  const session = newSession(xvfb.display, { OVRASOUND_MCP_PORT: String(port) });
  const files = {
    'empty.wav': Buffer.alloc(0),
    // cut inside its format chunk
    'header.wav': wavHeader(88200).subarray(0, 30),
    // promises a second of stereo and holds 100 frames
    'short.wav': Buffer.concat([wavHeader(176400), Buffer.alloc(400, 1)]),
    'tone.wav': Buffer.concat([wavHeader(4000), Buffer.alloc(4000, 2)]),
    'other.wav': Buffer.concat([wavHeader(800), Buffer.alloc(800, 3)]),
  };
  for (const [name, bytes] of Object.entries(files)) writeFileSync(join(session.dir, name), bytes);
  const launch = (...names) =>
    spawnSync(program, names, { cwd: session.dir, env: session.env, encoding: 'utf8', timeout: 30_000 });

  const editor = spawn(program, ['--agent', 'empty.wav', 'header.wav', 'short.wav', 'tone.wav'], {
    cwd: session.dir, env: session.env, stdio: ['ignore', 'ignore', 'pipe'],
  });
  const exited = new Promise((resolve) => editor.once('exit', resolve));
  let client;
  try {
    client = await connectHttp(port, 'ovra-bad-files');

    // The command line: the bad files end, in order, and the good one after them opens.
    const opened = await until(async () => {
      const state = await callTool(client, 'get_state');
      return state.sounds?.some((s) => s.name === 'tone') && state;
    }, 30_000, 'tone.wav from the command line');
    assert.deepEqual(tabs(opened), [['Untitled', 0], ['short', 100], ['tone', 1000]]);

    // Later launches: a bad file, then a good one.
    for (const name of ['empty.wav', 'header.wav', 'other.wav']) {
      const handed = launch(name);
      assert.equal(handed.status, 0, `${name}: ${handed.stderr}`);
    }
    const later = await until(async () => {
      const state = await callTool(client, 'get_state');
      return state.sounds?.some((s) => s.name === 'other') && state;
    }, 30_000, 'other.wav from a later launch');
    assert.deepEqual(tabs(later).slice(3), [['other', 200]]);

    // An agent: each bad file is refused or opened as it is, and every next call is served.
    const path = (name) => join(session.dir, name);
    for (const tool of ['open_sound', 'import_sound']) {
      assert.deepEqual(await callTool(client, tool, { path: path('empty.wav') }), { error: unreadable }, tool);
      assert.deepEqual(await callTool(client, tool, { path: path('header.wav') }), { error: unreadable }, tool);
    }
    const short = await callTool(client, 'open_sound', { path: path('short.wav') });
    assert.deepEqual(tabs(short).at(-1), ['short', 100]);
    const tone = await callTool(client, 'open_sound', { path: path('tone.wav') });
    assert.deepEqual(tabs(tone).at(-1), ['tone', 1000]);
    const state = await callTool(client, 'get_state');
    assert.equal(state.sounds.length, 6);
    assert.equal(state.active_sound, 5);
  } finally {
    await client?.close().catch(() => {});
    // The opened tabs are clean, but end the editor outright in case one is not.
    editor.kill('SIGKILL');
    await exited;
    session.remove();
  }
});
