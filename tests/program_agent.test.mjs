// Agents drive the real editor window: one scripted session over standard
// input and the same over HTTP, files read back with sox, the 64 MiB input
// limit at its edge, and two clients at once sharing one history.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { closeSync, ftruncateSync, mkdirSync, openSync, readFileSync, statSync, writeSync } from 'node:fs';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import {
  builtFfmpeg, connectHttp, editorProcesses, freePort, lgplFfmpeg, newSession, placeholderText, program, soxRead, startXvfb, statValue, until, wavHeader,
} from './program_support.mjs';

const skip = placeholderText ? 'the editor page is not part of this build' : false;
const long = { timeout: 170_000 };

let xvfb;
before(async () => {
  xvfb = await startXvfb();
});
after(async () => {
  await xvfb?.stop();
});

// A tool call whose result is JSON; a failure throws with the tool's text.
async function tool(client, name, args = {}, options = long) {
  const result = await client.callTool({ name, arguments: args }, undefined, options);
  const text = result.content.map((c) => c.text).join('');
  if (result.isError) throw new Error(text);
  return JSON.parse(text);
}

async function refusal(client, name, args = {}) {
  const result = await client.callTool({ name, arguments: args }, undefined, long);
  assert.equal(result.isError, true, `${name} should fail`);
  return result.content.map((c) => c.text).join('');
}

async function stdioEditor(session, args = []) {
  const transport = new StdioClientTransport({ command: program, args: ['--mcp', ...args], env: session.env, stderr: 'pipe' });
  const client = new Client({ name: 'ovra-agent-tests', version: '1.0.0' });
  await client.connect(transport);
  return { client, close: () => client.close().catch(() => {}) };
}

async function httpEditor(session, port) {
  const child = spawn(program, ['--agent'], { env: session.env, stdio: ['ignore', 'ignore', 'pipe'] });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const client = await connectHttp(port, 'ovra-agent-tests');
  return {
    client,
    close: async () => {
      await client.close().catch(() => {});
      // SIGTERM is the window's close request, and the session leaves unsaved
      // tabs that the exit check would ask about: end the editor outright.
      child.kill('SIGKILL');
      await exited;
    },
  };
}

// Keys typed into the editor's window through the X server, as a user types them.
function typeIntoWindow(display, ...keys) {
  const options = { env: { ...process.env, DISPLAY: display }, encoding: 'utf8', timeout: 30_000 };
  const window = execFileSync('xdotool', ['search', '--sync', '--onlyvisible', '--name', 'Ovra Sound'], options);
  execFileSync('xdotool', ['windowfocus', '--sync', window.split('\n')[0]], options);
  execFileSync('xdotool', ['key', '--delay', '80', ...keys], options);
}

async function scriptedSession(client, dir) {
  // A mono tone, edited the way a user would.
  let state = await tool(client, 'new_sound', { sample_rate: 44100, channels: 2, name: 'agent take' });
  assert.equal(state.sounds[state.active_sound].name, 'agent take');
  const tab = state.active_sound;
  state = await tool(client, 'generate', { kind: 'tone', seconds: 1, frequency: 441, amplitude: 0.5 });
  assert.equal(state.sounds[tab].samples, 44100);
  state = await tool(client, 'select', { start: 0.25, end: 0.5 });
  assert.deepEqual(state.selection, { end: 0.5, end_sample: 22050, start: 0.25, start_sample: 11025 });
  // The effects act on the selection alone.
  const quiet = 10 ** (-7 / 20);
  await tool(client, 'effect', { action: 'normalize' });
  state = await tool(client, 'effect', { action: 'amplify', db: -6 });
  assert.ok(Math.abs(state.peak - 0.5) < 1e-4, `peak ${state.peak}`);
  const selected = await tool(client, 'analyze_sound', { start: 0.25, end: 0.5 });
  assert.ok(Math.abs(selected.peak - quiet) < 1e-4, `selection peak ${selected.peak}`);
  state = await tool(client, 'edit', { action: 'cut' });
  assert.deepEqual([state.sounds[tab].samples, state.clipboard], [33075, { channels: 2, seconds: 0.25 }]);
  state = await tool(client, 'edit', { action: 'paste' });
  assert.equal(state.sounds[tab].samples, 44100);
  state = await tool(client, 'channels', { count: 1 });
  assert.equal(state.sounds[tab].channels, 1);
  const steps = ['New sound', 'Generate tone', 'Agent normalize', 'Agent amplify', 'Cut', 'Paste', 'Change channels'];
  assert.deepEqual((await tool(client, 'history', { action: 'list' })).history, { entries: steps, index: 6 });
  assert.equal((await tool(client, 'history', { action: 'undo' })).history.index, 5);
  assert.equal((await tool(client, 'history', { action: 'redo' })).history.index, 6);
  assert.equal((await tool(client, 'history', { action: 'jump', index: 1 })).sounds[tab].channels, 2);
  assert.equal((await tool(client, 'history', { action: 'jump', index: 6 })).sounds[tab].channels, 1);
  assert.match(await refusal(client, 'history', { action: 'jump', index: 7 }), /^index must be an integer from 0 to 6$/);
  await tool(client, 'view', { action: 'fit' });
  const zoomed = await tool(client, 'view', { action: 'in' });
  assert.ok(zoomed.comparison.seconds_per_pixel > 0);

  // Paused and stopped while nothing plays: the state as it was.
  assert.equal((await tool(client, 'transport', { action: 'pause' })).playing, false);
  assert.equal((await tool(client, 'transport', { action: 'stop' })).playing, false);

  // Measured by the editor and by sox from the saved file.
  const analysis = await tool(client, 'analyze_sound', { bins: 0 });
  const wav = join(dir, 'agent take.wav');
  const saved = await tool(client, 'save_sound', { path: wav, bit_depth: 32 });
  assert.deepEqual(saved, { bytes: statSync(wav).size, saved: wav, saved_copy: true });
  const read = soxRead(wav);
  assert.equal(read.samples.length, analysis.samples);
  assert.ok(Math.abs(statValue(read.stat, 'Maximum amplitude') - analysis.peak) < 1e-4, read.stat);
  assert.ok(Math.abs(statValue(read.stat, 'RMS\\s+amplitude') - analysis.per_channel[0].rms) < 1e-4, read.stat);
  // The file holds the editor's samples: the quieter quarter went out and back in at the cursor.
  const peakOf = (from, to) => read.samples.subarray(from, to).reduce((m, x) => Math.max(m, Math.abs(x)), 0);
  assert.ok(Math.abs(peakOf(0, 11025) - 0.5) < 1e-4);
  assert.ok(Math.abs(peakOf(11025, 22050) - quiet) < 1e-4);
  assert.ok(Math.abs(peakOf(22050, 44100) - 0.5) < 1e-4);
  const after = await tool(client, 'get_state');
  assert.equal(after.sounds[tab].dirty, true, 'a saved copy leaves the tab unsaved');
  // Refused before the export, with the texts the write would give after it.
  mkdirSync(join(dir, 'folder.wav'));
  assert.equal(await refusal(client, 'save_sound', { path: wav }), 'failed to persist temporary file: File exists (os error 17)');
  assert.equal(await refusal(client, 'save_sound', { path: join(dir, 'folder.wav'), overwrite: true }),
    'failed to persist temporary file: Is a directory (os error 21)');
  assert.equal((await tool(client, 'save_sound', { path: wav, overwrite: true, bit_depth: 32 })).saved, wav);

  // A second tab, long enough to be caught playing, compared with the first.
  const other = (await tool(client, 'new_sound', { sample_rate: 8000, channels: 1 })).active_sound;
  await tool(client, 'generate', { kind: 'tone', seconds: 120, frequency: 200, amplitude: 0.1 });
  assert.equal(await refusal(client, 'compare_waveforms', { enabled: true, reference_sound: other }),
    'Choose a different sound for comparison');
  state = await tool(client, 'compare_waveforms', { enabled: true, reference_sound: tab, play_reference: false });
  assert.deepEqual([state.comparison.enabled, state.comparison.reference_sound, state.comparison.playback_sounds],
    [true, tab, [other]]);
  assert.deepEqual((await tool(client, 'compare_waveforms', { enabled: false })).comparison.reference_sound, null);
  const history = (await tool(client, 'get_state')).history;
  assert.equal((await tool(client, 'transport', { action: 'play' })).playing, true);
  assert.equal((await tool(client, 'transport', { action: 'play' })).playing, true, 'play while playing goes on');
  assert.equal((await tool(client, 'transport', { action: 'pause' })).playing, false);
  assert.equal((await tool(client, 'transport', { action: 'play' })).playing, true);
  state = await tool(client, 'transport', { action: 'stop' });
  assert.deepEqual([state.playing, state.history], [false, history], 'the transport changes no sound');

  state = await tool(client, 'activate_sound', { index: tab });
  assert.equal(state.active_sound, tab);
  return { tab, wav };
}

test('one scripted session over standard input drives the live editor', { skip, timeout: 600_000 }, async () => {
  const session = newSession(xvfb.display, { OVRASOUND_MCP_PORT: String(await freePort()) });
  // Out of the box the editor resamples with the LGPL FFmpeg beside it.
  if (!builtFfmpeg) session.env.OVRASOUND_FFMPEG_DIR = lgplFfmpeg(session.dir);
  const editor = await stdioEditor(session);
  try {
    const { client } = editor;
    const { tab, wav } = await scriptedSession(client, session.dir);

    // A clip of the edited 44.1 kHz sound, resampled by FFmpeg to the default
    // 48 kHz, in an unsaved tab of its own.
    const clip = await tool(client, 'prepare_clip', { name: '', at: 0, secs: 0.5 });
    const clipTab = clip.sounds[clip.active_sound];
    assert.deepEqual([clipTab.name, clipTab.dirty, clipTab.sample_rate], ['agent take-clip', true, 48000]);
    assert.ok(Math.abs(clipTab.samples - 24000) <= 1, `${clipTab.samples} samples`);
    assert.equal(clip.recipe.sample_rate, 48000);
    assert.ok(clip.analysis.peak > 0);

    // The saved file opens again as a clean tab named after it.
    const reopened = await tool(client, 'open_sound', { path: wav });
    const opened = reopened.sounds[reopened.active_sound];
    assert.deepEqual([opened.name, opened.dirty, opened.bit_depth, opened.samples], ['agent take', false, 32, 44100]);
    await tool(client, 'activate_sound', { index: tab });
    await tool(client, 'select', { start: 1 });
    const imported = await tool(client, 'import_sound', { path: wav });
    assert.equal(imported.sounds[tab].samples, 88200);
    assert.equal(imported.history.entries.at(-1), 'Agent import');

    // One history with the user: Ctrl+Z typed into the window undoes the agent's edit.
    const reversed = await tool(client, 'effect', { action: 'reverse' });
    typeIntoWindow(xvfb.display, 'ctrl+z');
    const undone = await until(async () => {
      const now = await tool(client, 'get_state');
      return now.history.index === reversed.history.index - 1 && now;
    }, 20_000, 'the undo typed into the window');
    assert.deepEqual([undone.history.entries.at(-1), undone.sounds[tab].samples], ['Agent reverse', 88200]);

    // While a dialog of the page is open, edits wait for the user; the state still answers.
    const busy = 'Finish recording or close the open dialog before automating edits';
    typeIntoWindow(xvfb.display, 'alt+h', 'i');
    // A jump out of range is refused either way, so asking changes nothing.
    await until(async () => (await refusal(client, 'history', { action: 'jump', index: 99 })) === busy,
      20_000, 'the agent dialog');
    assert.equal(await refusal(client, 'effect', { action: 'reverse' }), busy);
    assert.deepEqual((await tool(client, 'get_state')).history, undone.history);
    typeIntoWindow(xvfb.display, 'Escape');
    await until(async () => !(await client.callTool({ name: 'effect', arguments: { action: 'reverse' } }, undefined, long)).isError,
      20_000, 'the dialog to close');
  } finally {
    await editor.close();
    session.remove();
  }
});

test('the same session over HTTP, and two clients at once take turns', { skip, timeout: 600_000 }, async () => {
  const port = await freePort();
  const session = newSession(xvfb.display, { OVRASOUND_MCP_PORT: String(port) });
  const editor = await httpEditor(session, port);
  const second = new Client({ name: 'ovra-agent-tests-2', version: '1.0.0' });
  try {
    const { client } = editor;
    const { tab } = await scriptedSession(client, session.dir);
    await second.connect(new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${port}/mcp`)));
    await tool(client, 'select', { all: true });
    await tool(client, 'edit', { action: 'copy' });
    const before = (await tool(client, 'get_state')).history.entries.length;
    const calls = [];
    for (let i = 0; i < 4; i++) {
      calls.push(tool(client, 'edit', { action: 'paste' }), tool(second, 'effect', { action: 'reverse' }));
    }
    await Promise.all(calls);
    const state = await tool(second, 'get_state');
    assert.equal(state.active_sound, tab);
    assert.equal(state.history.entries.length, before + 8, 'each call is one undo step');
    assert.deepEqual(state.history.entries.slice(before).sort(), [...Array(4).fill('Agent reverse'), ...Array(4).fill('Paste')]);
  } finally {
    await second.close().catch(() => {});
    await editor.close();
    session.remove();
  }
});

// A 16-bit stereo WAV file of exactly `bytes` bytes (the data rounded down to whole frames, padded after).
function wavOfSize(path, bytes) {
  const data = Math.floor((bytes - 44) / 4) * 4;
  const header = wavHeader(data);
  const fd = openSync(path, 'w');
  writeSync(fd, header);
  ftruncateSync(fd, bytes);
  closeSync(fd);
  return data / 4;
}

test('open_sound and import_sound take 64 MiB and refuse one byte more', { skip, timeout: 600_000 }, async () => {
  const session = newSession(xvfb.display, { OVRASOUND_MCP_PORT: String(await freePort()) });
  const editor = await stdioEditor(session);
  try {
    const { client } = editor;
    const limit = 67_108_864;
    const edge = join(session.dir, 'edge.wav');
    const over = join(session.dir, 'over.wav');
    const frames = wavOfSize(edge, limit);
    wavOfSize(over, limit + 1);
    assert.equal(readFileSync(edge).length, limit);
    for (const name of ['open_sound', 'import_sound']) {
      assert.equal(await refusal(client, name, { path: over }), 'Automation audio inputs are limited to 64 MiB.');
    }
    const opened = await tool(client, 'open_sound', { path: edge });
    assert.deepEqual(opened.sounds.map((s) => s.samples), [0, frames]);
    await tool(client, 'activate_sound', { index: 0 });
    const imported = await tool(client, 'import_sound', { path: edge });
    assert.equal(imported.sounds[0].samples, frames);
  } finally {
    await editor.close();
    session.remove();
  }
});

// The web process ends while an agent waits on the page: the call fails at
// once with the text the window shows, and the next call waits for the page
// that is started again.
test('a call waiting on a page whose process ends fails at once, and the new page answers', { skip, timeout: 120_000 }, async () => {
  const webProcess = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/WebKitWebProcess';
  const session = newSession(xvfb.display, { OVRASOUND_MCP_PORT: String(await freePort()) });
  const editor = await stdioEditor(session);
  try {
    const { client } = editor;
    assert.equal((await tool(client, 'new_sound', { sample_rate: 8000, channels: 1, name: 'lost take' })).sounds.length, 2);
    const [web] = editorProcesses(session, webProcess);
    assert.ok(web, 'no web process');
    // Stopped, the page takes the call and never answers, until it is killed.
    process.kill(web, 'SIGSTOP');
    const waiting = client.callTool({ name: 'get_state', arguments: {} }, undefined, long);
    await new Promise((resolve) => setTimeout(resolve, 1000));
    const killed = Date.now();
    process.kill(web, 'SIGKILL');
    const failed = await waiting;
    const waited = Date.now() - killed;
    assert.equal(failed.isError, true);
    assert.equal(failed.content.map((c) => c.text).join(''),
      'The editor stopped unexpectedly and has been started again. Unsaved changes made in it were lost.');
    assert.ok(waited < 5000, `failed ${waited} ms after the kill`);
    // Asked while the page loads again, get_state waits for the new page.
    const state = await tool(client, 'get_state');
    assert.deepEqual(state.sounds.map((s) => [s.name, s.dirty]), [['Untitled', false]]);
    assert.ok(!editorProcesses(session, webProcess).includes(web));
  } finally {
    await editor.close();
    session.remove();
  }
});
