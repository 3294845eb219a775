// See run.
import { spawn } from 'node:child_process';
import { readFileSync, readlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { editorProcesses, freePort, newSession, startXvfb, until, wavHeader } from '../../tests/program_support.mjs';
import { mcpClient } from '../mcp-rpc.mjs';

const tabs = Number(process.env.TABS ?? 16);
const seconds = Number(process.env.SECONDS ?? 300);
const rate = 48000;
const builds = process.argv.slice(2).map((arg) => arg.split(/=(.*)/s).slice(0, 2));
const undoBudget = 805_306_368;
const currentSamples = tabs * seconds * rate * 2 * 4;
const goal = (undoBudget + currentSamples) * 1.25;
const mib = (bytes) => `${(bytes / 2 ** 20).toFixed(0)} MiB`;

// A 16-bit stereo WAV of a slow sine, for every tab.
function writeWav(path) {
  const data = seconds * rate * 4;
  const bytes = Buffer.alloc(44 + data);
  const header = wavHeader(data, rate);
  header.copy(bytes);
  for (let i = 44; i + 1 < bytes.length; i += 2) bytes.writeInt16LE(Math.round(8000 * Math.sin(i / 400)), i);
  writeFileSync(path, bytes);
}

const kib = (pid, field) => {
  try {
    return Number(new RegExp(`${field}:\\s+(\\d+)`).exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) * 1024;
  } catch {
    return null; // gone
  }
};

// The session's web process: the largest WebKitWebProcess by resident size.
function webProcess(session) {
  let found = null;
  let most = -1;
  for (const pid of editorProcesses(session)) {
    let exe = '';
    try {
      exe = readlinkSync(`/proc/${pid}/exe`);
    } catch {
      continue;
    }
    const rss = exe.endsWith('WebKitWebProcess') ? kib(pid, 'VmRSS') : null;
    if (rss !== null && rss > most) [found, most] = [pid, rss];
  }
  return found;
}

async function measure(name, exe, display, wav) {
  const port = await freePort();
  const session = newSession(display, { OVRASOUND_MCP_PORT: String(port) });
  const editor = spawn(exe, ['--agent'], { env: session.env, stdio: 'ignore' });
  const { rpc, tool } = mcpClient(`http://127.0.0.1:${port}/mcp`);
  const line = (text) => console.log(`  ${name.padEnd(10)} ${text}`);
  try {
    await until(
      () =>
        rpc('initialize', {
          protocolVersion: '2025-06-18',
          capabilities: {},
          clientInfo: { name: 'bench', version: '1' },
        }),
      30_000,
      'the editor',
    );
    await tool('get_state');
    const web = await until(() => webProcess(session), 10_000, 'the web process');
    const idle = kib(web, 'VmRSS');
    // The high-water mark as last read: the kernel's own, read often enough to outlive a killed process.
    let peak = kib(web, 'VmHWM');
    const watch = setInterval(() => (peak = Math.max(peak, kib(web, 'VmHWM') ?? 0)), 100);
    // With VERBOSE each call's own peak above what was resident before it: the
    // kernel's high-water mark starts again from the resident size.
    const rises = [];
    const call = async (name, args) => {
      if (!process.env.VERBOSE) return tool(name, args);
      const before = kib(web, 'VmRSS');
      writeFileSync(`/proc/${web}/clear_refs`, '5');
      await tool(name, args);
      const high = kib(web, 'VmHWM');
      peak = Math.max(peak, high);
      rises.push(`${name} +${mib(high - before)}`);
    };
    let failure = null;
    let done = 0;
    const started = performance.now();
    for (let i = 0; i < tabs && !failure; i++) {
      try {
        rises.length = 0;
        await call('open_sound', { path: wav });
        await call('effect', { action: 'amplify', db: 1 });
        await call('effect', { action: 'amplify', db: -1 });
        done++;
        if (process.env.VERBOSE) line(`tab ${done}: web process ${mib(kib(web, 'VmRSS'))}; ${rises.join(', ')}`);
      } catch (error) {
        failure = kib(web, 'VmRSS') === null ? 'the web process was killed' : String(error.message).slice(0, 200);
      }
    }
    clearInterval(watch);
    let steps = '';
    if (!failure) {
      const state = JSON.parse((await tool('get_state')).content[0].text);
      steps = ` (the last tab's undo list: ${state.history?.entries?.length ?? '?'} steps)`;
    }
    line(
      `idle ${mib(idle)}; ${done} of ${tabs} tabs edited in ${((performance.now() - started) / 1000).toFixed(1)} s${steps}`,
    );
    if (failure) line(`stopped: ${failure}`);
    const verdict = peak <= goal ? 'within' : 'OVER';
    line(`web process peak (VmHWM) ${mib(peak)}, ${verdict} the goal ${mib(goal)}${failure ? ' (last read)' : ''}`);
  } finally {
    // SIGTERM would ask about the unsaved tabs, as closing the window does.
    editor.kill('SIGKILL');
    await new Promise((resolve) => (editor.exitCode !== null ? resolve() : editor.once('exit', resolve)));
    session.remove();
  }
}

const xvfb = await startXvfb();
const scratch = newSession(xvfb.display);
const wav = join(scratch.dir, 'tab.wav');
try {
  writeWav(wav);
  console.log(
    `${tabs} tabs of ${seconds} s stereo ${rate / 1000} kHz, each amplified twice by an agent, the real program under Xvfb`,
  );
  console.log(`  goal: undo budget ${mib(undoBudget)} + current samples ${mib(currentSamples)} + 25% = ${mib(goal)}`);
  for (const [name, exe] of builds) await measure(name, exe, xvfb.display, wav);
} finally {
  scratch.remove();
  await xvfb.stop();
}
