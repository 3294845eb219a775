// The real `ovrasound` under an Xvfb server of its own: each session gets a
// fresh HOME (with ALSA sent to the null device) and XDG_RUNTIME_DIR.
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import {
  chmodSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, readlinkSync, rmSync, writeFileSync,
} from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const root = new URL('..', import.meta.url);
export const program = new URL('build/ovrasound', root).pathname;
export const catalogue = JSON.parse(readFileSync(new URL('agent/tools.json', root), 'utf8'));
export const guide = readFileSync(new URL('agent/AGENTS.md', root), 'utf8');
// Without the editor page the build embeds the placeholder, which answers
// every page command with this text.
export const placeholderText = existsSync(new URL('page/dist/index.html', root))
  ? null
  : 'The editor page is not part of this build yet.';

export function freePort() {
  return new Promise((resolve, reject) => {
    const probe = createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

// Starts Xvfb; resolves with { display, stop() }.
export function startXvfb() {
  return new Promise((resolve, reject) => {
    const x = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp', '-noreset'], {
      stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
    });
    let number = '';
    const timer = setTimeout(() => reject(new Error('Xvfb did not start')), 10000);
    x.once('error', reject);
    x.stdio[3].on('data', (chunk) => {
      number += chunk;
      if (number.includes('\n')) {
        clearTimeout(timer);
        resolve({
          display: `:${number.trim()}`,
          stop: () => new Promise((done) => {
            if (x.exitCode !== null) return done();
            x.once('exit', done);
            x.kill('SIGTERM');
          }),
        });
      }
    });
  });
}

// A fresh user for one test: its folder and the program's environment.
export function newSession(display, extra = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'ovra-program-'));
  mkdirSync(join(dir, 'home'));
  mkdirSync(join(dir, 'run'));
  chmodSync(join(dir, 'run'), 0o700);
  writeFileSync(join(dir, 'home', '.asoundrc'), 'pcm.!default { type null }\n');
  const env = {
    PATH: process.env.PATH,
    HOME: join(dir, 'home'),
    XDG_RUNTIME_DIR: join(dir, 'run'),
    DISPLAY: display,
    GSETTINGS_BACKEND: 'memory',
    NO_AT_BRIDGE: '1',
    ...extra,
  };
  const session = { dir, env };
  session.remove = () => {
    // WebKit's helper processes outlive a killed editor for a moment and keep
    // writing the profile under HOME: wait for every process of the session first.
    const deadline = Date.now() + 10000;
    while (editorProcesses(session).length > 0 && Date.now() < deadline) sleepSync(50);
    for (const pid of editorProcesses(session)) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        // ended meanwhile
      }
    }
    rmSync(dir, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
  };
  return session;
}

function sleepSync(ms) {
  Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);
}

// The LGPL FFmpeg that the build puts beside the programs; null when it was
// not built (no source fetched), and the tests fall back to a stand-in.
const built = new URL('build/ffmpeg/bin/ffmpeg', root).pathname;
export const builtFfmpeg = existsSync(built) ? built : null;

// An FFmpeg folder whose build says it is LGPL and hands real work to ffmpeg.
export function lgplFfmpeg(dir) {
  const folder = join(dir, 'ffmpeg');
  mkdirSync(join(folder, 'bin'), { recursive: true });
  const script = join(folder, 'bin', 'ffmpeg');
  writeFileSync(script, [
    '#!/bin/sh',
    'case "$1" in',
    "  -version) printf 'ffmpeg version 9.9-test\\nconfiguration: --enable-shared\\n'; exit 0 ;;",
    "  -L) printf 'under the terms of the GNU Lesser General Public License\\n'; exit 0 ;;",
    'esac',
    'exec /usr/bin/ffmpeg "$@"',
    '',
  ].join('\n'));
  chmodSync(script, 0o755);
  return folder;
}

// Waits for `fn` to resolve truthy, up to `ms`.
export async function until(fn, ms = 10000, what = 'the condition') {
  const end = Date.now() + ms;
  for (;;) {
    try {
      const value = await fn();
      if (value) return value;
    } catch {
      // not yet
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// An MCP client of the editor's HTTP endpoint on `port`, once the endpoint answers.
export function connectHttp(port, name, ms = 20000) {
  return until(async () => {
    const c = new Client({ name, version: '1.0.0' });
    await c.connect(new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${port}/mcp`)));
    return c;
  }, ms, 'the HTTP endpoint');
}

// One tool call, bounded well below the bridge's own time-out so that a stall
// fails the test: the tool's JSON answer, or { error } with its text.
export async function callTool(client, name, args = {}, timeout = 30_000) {
  const result = await client.callTool({ name, arguments: args }, undefined, { timeout });
  const text = result.content.map((c) => c.text).join('');
  return result.isError ? { error: text } : JSON.parse(text);
}

// The 44-byte header of a 16-bit stereo WAV (44,100 Hz unless told) with `data` bytes of samples.
export function wavHeader(data, rate = 44100) {
  const header = Buffer.alloc(44);
  header.write('RIFF', 0);
  header.writeUInt32LE(36 + data, 4);
  header.write('WAVEfmt ', 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(2, 22);
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * 4, 28);
  header.writeUInt16LE(4, 32);
  header.writeUInt16LE(16, 34);
  header.write('data', 36);
  header.writeUInt32LE(data, 40);
  return header;
}

// sox's own reading of a file: its statistics (over all channels) and the
// samples as interleaved floats.
export function soxRead(path) {
  const stat = spawnSync('sox', [path, '-n', 'stat'], { encoding: 'utf8' }).stderr;
  const raw = execFileSync('sox', [path, '-t', 'f32', '-'], { maxBuffer: 1 << 28 });
  return { stat, samples: new Float32Array(raw.buffer, raw.byteOffset, raw.byteLength / 4) };
}
export const statValue = (stat, label) => Number(new RegExp(`${label}:\\s+(-?[0-9.e+-]+)`).exec(stat)[1]);

// The running processes of `exe` that belong to `session` (by its HOME).
// Processes running with the session's HOME; only those of `exe` when it is given.
export function editorProcesses(session, exe) {
  const found = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry) || Number(entry) === process.pid) continue;
    try {
      if (exe !== undefined && readlinkSync(`/proc/${entry}/exe`) !== exe) continue;
      const env = readFileSync(`/proc/${entry}/environ`, 'latin1').split('\0');
      if (env.includes(`HOME=${session.env.HOME}`)) found.push(Number(entry));
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  return found;
}
