// A running editor survives any file it is handed: a later launch with a WAV
// that declares far more samples than the editor can hold leaves its tabs and
// unsaved edits as they were, and the files after it still open.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { closeSync, ftruncateSync, openSync, writeFileSync, writeSync } from 'node:fs';
import { join } from 'node:path';
import { callTool, connectHttp, freePort, newSession, placeholderText, program, startXvfb, until, wavHeader } from './program_support.mjs';

const skip = placeholderText ? 'the editor page is not part of this build' : false;

let xvfb;
before(async () => {
  xvfb = await startXvfb();
});
after(async () => {
  await xvfb?.stop();
});


// A header that promises everything, and a sparse file of `size` bytes behind it.
function sparseWav(path, header, size) {
  const fd = openSync(path, 'w');
  writeSync(fd, header);
  ftruncateSync(fd, size);
  closeSync(fd);
}

// Sizes of all ones: the data runs to the end of the file.
function unsized(header) {
  header.writeUInt32LE(0xffffffff, 4);
  header.writeUInt32LE(0xffffffff, 40);
  return header;
}

function header8BitMono() {
  const header = unsized(wavHeader(0, 8000));
  header.writeUInt16LE(1, 22);
  header.writeUInt32LE(8000, 28);
  header.writeUInt16LE(1, 32);
  header.writeUInt16LE(8, 34);
  return header;
}

const tabs = (state) => state.sounds.map((s) => [s.name, s.samples, s.dirty]);

test('a later launch with sounds too large to hold keeps the running editor and its unsaved edit', { skip, timeout: 120_000 }, async () => {
  const port = await freePort();
  const session = newSession(xvfb.display, { OVRASOUND_MCP_PORT: String(port) });
  sparseWav(join(session.dir, 'big.wav'), unsized(wavHeader(0)), 100e9);
  sparseWav(join(session.dir, 'wide.wav'), header8BitMono(), 2 ** 32);
  writeFileSync(join(session.dir, 'after.wav'), Buffer.concat([wavHeader(400), Buffer.alloc(400, 5)]));
  const editor = spawn(program, ['--agent'], { cwd: session.dir, env: session.env, stdio: ['ignore', 'ignore', 'pipe'] });
  let ended = null;
  const exited = new Promise((resolve) => editor.once('exit', (code, signal) => resolve((ended = signal ?? code))));
  let client;
  try {
    client = await connectHttp(port, 'ovra-budget');
    const edited = await callTool(client, 'generate', { kind: 'tone', seconds: 1 });
    assert.equal(edited.error, undefined);
    const before = tabs(await callTool(client, 'get_state'));
    assert.deepEqual(before.at(-1).slice(1), [44100, true]);

    const started = Date.now();
    for (const name of ['big.wav', 'wide.wav', 'after.wav']) {
      const handed = spawnSync(program, [name], { cwd: session.dir, env: session.env, encoding: 'utf8', timeout: 30_000 });
      assert.equal(handed.status, 0, `${name}: ${handed.stderr}`);
    }
    // The queue opens in order: once after.wav is there, both large ones were refused.
    const state = await until(async () => {
      const now = await callTool(client, 'get_state');
      return now.sounds?.some((s) => s.name === 'after') && now;
    }, 30_000, 'after.wav from a later launch');
    assert.ok(Date.now() - started < 20_000);
    assert.equal(ended, null, 'the editor is still running');
    assert.deepEqual(tabs(state), [...before, ['after', 100, false]]);
  } finally {
    await client?.close().catch(() => {});
    editor.kill('SIGKILL');
    await exited;
    session.remove();
  }
});
