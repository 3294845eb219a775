// The editor and `ovrasound-audio` read WAV files by one set of rules, the
// engine's: each file of the table opens in the editor (by an agent) with the
// frames the runner measures, or both refuse it with the editor's text. The
// web view's decoder used to open in the editor what the runner refused.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { connectHttp, freePort, newSession, placeholderText, program, startXvfb, until } from './program_support.mjs';

const skip = placeholderText ? 'the editor page is not part of this build' : false;
const runner = new URL('../build/ovrasound-audio', import.meta.url).pathname;
const unreadable = 'This file is not a sound OvraSound can read';

function chunk(id, body, size = body.length) {
  const head = Buffer.alloc(8);
  head.write(id, 0, 'latin1');
  head.writeUInt32LE(size, 4);
  return Buffer.concat([head, body, Buffer.alloc(body.length & 1)]);
}
function format({ code = 1, channels = 1, rate = 8000, bits = 16, align, sub }) {
  align ??= channels * Math.ceil(bits / 8);
  const body = Buffer.alloc(sub === undefined ? 16 : 40);
  body.writeUInt16LE(code, 0);
  body.writeUInt16LE(channels, 2);
  body.writeUInt32LE(rate, 4);
  body.writeUInt32LE((rate * align) % 2 ** 32, 8);
  body.writeUInt16LE(align, 12);
  body.writeUInt16LE(bits, 14);
  if (sub !== undefined) {
    body.writeUInt16LE(22, 16);
    body.writeUInt16LE(bits, 18);
    body.writeUInt16LE(sub, 24);
    Buffer.from('000000001000800000aa00389b71', 'hex').copy(body, 26);
  }
  return chunk('fmt ', body);
}
const data = (bytes, fill = 0x40, size) => chunk('data', Buffer.alloc(bytes, fill), size);
function wav(chunks, magic = 'RIFF') {
  const body = Buffer.concat(chunks);
  const head = Buffer.alloc(12);
  head.write(magic, 0, 'latin1');
  head.writeUInt32LE(body.length + 4, 4);
  head.write('WAVE', 8, 'latin1');
  return Buffer.concat([head, body]);
}

// Each file and the frames it holds; null where both refuse it.
const cases = [
  // The web view's decoder opened these in the editor; the runner refused them.
  ['7-bit PCM, read as 8-bit', wav([format({ bits: 7 }), data(8000)]), null],
  ['12-bit PCM', wav([format({ bits: 12 }), data(16000)]), null],
  ['20-bit PCM', wav([format({ bits: 20 }), data(24000)]), null],
  ['A-law', wav([format({ code: 6, bits: 8 }), data(8000, 0xd5)]), null],
  ['mu-law', wav([format({ code: 7, bits: 8 }), data(8000, 0xff)]), null],
  ['GSM', wav([format({ code: 0x31, bits: 0, align: 65 }), data(6500)]), null],
  ['no sound data', wav([format({})]), null],
  ['RF64, read as RIFF', wav([chunk('ds64', Buffer.alloc(28)), format({}), data(16000, 0x40, 0xffffffff)], 'RF64'), null],
  // Both opened these, and playback or Prepare clip failed afterwards.
  ['a rate of 1 Hz', wav([format({ rate: 1 }), data(16000)]), null],
  ['a rate of 2,999 Hz', wav([format({ rate: 2999 }), data(16000)]), null],
  ['a rate of 384,001 Hz', wav([format({ rate: 384001 }), data(16000)]), null],
  ['a rate of 4,000,000,000 Hz', wav([format({ rate: 4e9 }), data(16000)]), null],
  ['a block align of 0', wav([format({ channels: 2, align: 0 }), data(16000)]), null],
  ['a block align too small for stereo', wav([format({ channels: 2, align: 2 }), data(16000)]), null],
  ['32-bit samples in 2-byte frames', wav([format({ bits: 32, align: 2 }), data(16000)]), null],
  // What the WAV reader reads stays open.
  ['16-bit PCM', wav([format({}), data(16000)]), 8000],
  ['a rate of 3,000 Hz', wav([format({ rate: 3000 }), data(16000)]), 8000],
  ['a rate of 384,000 Hz', wav([format({ rate: 384000 }), data(16000)]), 8000],
  ['data before its format', wav([data(16000), format({})]), 8000],
  ['data of size 0xFFFFFFFF', wav([format({}), data(16000, 0x40, 0xffffffff)]), 8000],
  ['a block align with padding', wav([format({ channels: 2, align: 6 }), data(18000)]), 3000],
  ['extensible 32-bit float', wav([format({ code: 0xfffe, bits: 32, sub: 3 }), data(32000, 0)]), 8000],
  ['64-bit float', wav([format({ code: 3, bits: 64 }), data(64000, 0)]), 8000],
];

let xvfb;
before(async () => {
  xvfb = await startXvfb();
});
after(async () => {
  await xvfb?.stop();
});

test('the editor and the runner open and refuse the same WAV files', { skip, timeout: 170_000 }, async () => {
  const port = await freePort();
  const session = newSession(xvfb.display, { OVRASOUND_MCP_PORT: String(port) });
  const editor = spawn(program, ['--agent'], { cwd: session.dir, env: session.env, stdio: ['ignore', 'ignore', 'ignore'] });
  const exited = new Promise((resolve) => editor.once('exit', resolve));
  let client;
  try {
    client = await connectHttp(port, 'ovra-wav-rules');
    const seen = [];
    for (const [i, [name, bytes, frames]] of cases.entries()) {
      const path = join(session.dir, `case-${i}.wav`);
      writeFileSync(path, bytes);
      const opened = await client.callTool({ name: 'open_sound', arguments: { path } }, undefined, { timeout: 30_000 });
      const text = opened.content.map((c) => c.text).join('');
      const inEditor = opened.isError ? text : JSON.parse(text).sounds.at(-1).samples;
      const analyzed = spawnSync(runner, ['analyze', path], { encoding: 'utf8', timeout: 30_000 });
      const inRunner = analyzed.status === 0
        ? JSON.parse(analyzed.stdout).samples
        : analyzed.stderr.trim().replace(`ovrasound-audio: ${path}: `, '');
      seen.push([name, inEditor, inRunner]);
    }
    assert.deepEqual(seen, cases.map(([name, , frames]) => [name, frames ?? unreadable, frames ?? unreadable]));
  } finally {
    await client?.close().catch(() => {});
    editor.kill('SIGKILL');
    await exited;
    session.remove();
  }
});
