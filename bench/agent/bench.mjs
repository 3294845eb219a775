// See run.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, statSync, writeFileSync, mkdirSync, chmodSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { freePort, startXvfb, until, wavHeader } from '../../tests/program_support.mjs';
import { mcpClient } from '../mcp-rpc.mjs';

const calls = Number(process.argv[2] ?? 1000);

// Fresh memory on these machines is slow on first touch: touch and free some first.
function warmMemory() {
  const piece = 256 << 20;
  const started = performance.now();
  for (let i = 0; i < 8; i++) Buffer.alloc(piece).fill(i + 1);
  const seconds = (performance.now() - started) / 1000;
  return (8 * piece) / seconds / 1e6;
}

const fillRate = warmMemory();
const dir = mkdtempSync(join(tmpdir(), 'ovra-agent-bench-'));
mkdirSync(join(dir, 'home'));
mkdirSync(join(dir, 'run'));
chmodSync(join(dir, 'run'), 0o700);
writeFileSync(join(dir, 'home', '.asoundrc'), 'pcm.!default { type null }\n');
const xvfb = await startXvfb();
const port = await freePort();
const editor = spawn(new URL('../../build/ovrasound', import.meta.url).pathname, ['--agent'], {
  env: { PATH: process.env.PATH, HOME: join(dir, 'home'), XDG_RUNTIME_DIR: join(dir, 'run'), DISPLAY: xvfb.display,
    GSETTINGS_BACKEND: 'memory', NO_AT_BRIDGE: '1', OVRASOUND_MCP_PORT: String(port) },
  stdio: 'ignore',
});

const { rpc, tool } = mcpClient(`http://127.0.0.1:${port}/mcp`);

async function latencies(fn) {
  for (let i = 0; i < 20; i++) await fn();
  const times = [];
  for (let i = 0; i < calls; i++) {
    const t = performance.now();
    await fn();
    times.push(performance.now() - t);
  }
  times.sort((a, b) => a - b);
  const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
  return { p50: at(0.5), p99: at(0.99) };
}

async function seconds(fn) {
  const t = performance.now();
  await fn();
  return (performance.now() - t) / 1000;
}

// A 16-bit stereo WAV of 60 MiB of samples.
function bigWav(path) {
  const data = 60 * 1024 * 1024;
  const bytes = Buffer.alloc(44 + data);
  wavHeader(data).copy(bytes);
  for (let i = 44; i + 1 < bytes.length; i += 2) bytes.writeInt16LE(Math.round(8000 * Math.sin(i / 200)), i);
  writeFileSync(path, bytes);
}

try {
  await until(() => rpc('initialize', { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'bench', version: '1' } }), 30_000, 'the editor');
  await tool('generate', { seconds: 2 });
  const ping = await latencies(() => rpc('ping'));
  const state = await latencies(() => tool('get_state'));
  const select = await latencies(() => tool('select', { start: 0.5, end: 1 }));
  const wav = join(dir, 'big.wav');
  bigWav(wav);
  const open = await seconds(() => tool('open_sound', { path: wav }));
  const save = await seconds(() => tool('save_sound', { path: join(dir, 'saved.wav'), bit_depth: 16 }));
  const size = statSync(join(dir, 'saved.wav')).size;
  const ms = (x) => x.toFixed(2).padStart(8);
  console.log(`fresh-memory fill rate while warming: ${fillRate.toFixed(0)} MB/s`);
  console.log(`${'call'.padEnd(28)} ${'p50 ms'.padStart(8)} ${'p99 ms'.padStart(8)}   (${calls} calls each)`);
  console.log(`${'ping (native only)'.padEnd(28)} ${ms(ping.p50)} ${ms(ping.p99)}`);
  console.log(`${'get_state'.padEnd(28)} ${ms(state.p50)} ${ms(state.p99)}`);
  console.log(`${'select 0.5..1 s'.padEnd(28)} ${ms(select.p50)} ${ms(select.p99)}`);
  console.log(`open_sound of a 60 MiB WAV:  ${open.toFixed(2)} s`);
  console.log(`save_sound of it (${(size / 1048576).toFixed(1)} MiB): ${save.toFixed(2)} s`);
} finally {
  // SIGTERM would ask about the unsaved tabs, as closing the window does.
  editor.kill('SIGKILL');
  await new Promise((resolve) => (editor.exitCode !== null ? resolve() : editor.once('exit', resolve)));
  await xvfb.stop();
  rmSync(dir, { recursive: true, force: true });
}
