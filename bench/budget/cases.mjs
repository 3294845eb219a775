// The cases of bench/budget/run, for each build in turn, each editor inside a
// memory group of its own so that a fault ends in a kill of that group.
import { spawn, spawnSync } from 'node:child_process';
import { closeSync, existsSync, ftruncateSync, mkdirSync, mkdtempSync, openSync, readFileSync, readdirSync, rmSync, writeFileSync, writeSync } from 'node:fs';
import { join } from 'node:path';
import { mcpClient } from '../mcp-rpc.mjs';

const work = process.env.OVRA_BENCH_WORK;
const sounds = join(work, 'sounds');
const limit = process.env.OVRA_BENCH_GROUP ?? '4G';
const afterSeconds = Number(process.env.OVRA_BENCH_AFTER ?? 10);
const builds = [['ovrasound', process.env.OVRA_BENCH_OURS]];
if (process.env.OVRA_BENCH_BASE) builds.push([`base ${process.env.OVRA_BENCH_BASE_NAME}`, process.env.OVRA_BENCH_BASE]);
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
const MiB = 1 << 20;

// ---- files
function wavHeader(channels, rate, bits, data) {
  const h = Buffer.alloc(44);
  const align = (channels * bits) / 8;
  h.write('RIFF', 0);
  h.writeUInt32LE(0xffffffff, 4);
  h.write('WAVEfmt ', 8);
  h.writeUInt32LE(16, 16);
  h.writeUInt16LE(1, 20);
  h.writeUInt16LE(channels, 22);
  h.writeUInt32LE(rate, 24);
  h.writeUInt32LE(rate * align, 28);
  h.writeUInt16LE(align, 32);
  h.writeUInt16LE(bits, 34);
  h.write('data', 36);
  h.writeUInt32LE(data, 40);
  return h;
}
function sparse(name, head, size) {
  const fd = openSync(join(sounds, name), 'w');
  writeSync(fd, head);
  ftruncateSync(fd, size);
  closeSync(fd);
}
sparse('big.wav', wavHeader(2, 44100, 16, 0xffffffff), 100e9);
sparse('wide.wav', wavHeader(1, 8000, 8, 0xffffffff), 2 ** 32);
sparse('two.wav', wavHeader(2, 44100, 16, 2 ** 31 - 44), 2 ** 31);
sparse('zeros.ogg', Buffer.from('OggS'), 2 ** 30);
writeFileSync(join(sounds, 'after.wav'), Buffer.concat([wavHeader(2, 44100, 16, 400), Buffer.alloc(400, 5)]));

// ---- memory groups, version 1 or 2
const v1 = existsSync('/sys/fs/cgroup/memory/memory.limit_in_bytes');
let groups = 0;
function makeGroup(bytes) {
  const name = `ovra-budget-${process.pid}-${groups++}`;
  const dir = v1 ? `/sys/fs/cgroup/memory/${name}` : `/sys/fs/cgroup/${name}`;
  mkdirSync(dir);
  writeFileSync(join(dir, v1 ? 'memory.limit_in_bytes' : 'memory.max'), String(bytes));
  return {
    dir,
    peak: () => Number(readFileSync(join(dir, v1 ? 'memory.max_usage_in_bytes' : 'memory.peak'), 'utf8')) / MiB,
  };
}
// A group goes once its processes have; rmdir is what removes one.
function removeGroup(group) {
  for (let i = 0; i < 50; i++) {
    if (spawnSync('rmdir', [group.dir]).status === 0) return;
    spawnSync('sleep', ['0.1']);
  }
}
const bytesOf = (text) => Number(text.replace(/G$/, '')) * 2 ** 30;

// ---- processes
const field = (pid, name) => {
  try {
    const line = readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((l) => l.startsWith(`${name}:`));
    return line ? Math.round(Number(line.split(/\s+/)[1]) / 1024) : 0;
  } catch {
    return 0;
  }
};
const alive = (pid) => existsSync(`/proc/${pid}`) && !readFileSync(`/proc/${pid}/stat`, 'utf8').includes(') Z ');
function webProcessOf(ui) {
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === ui && readFileSync(`/proc/${entry}/cmdline`, 'utf8').includes('WebKitWebProcess')) return Number(entry);
    } catch {
      // gone meanwhile
    }
  }
  return 0;
}
// The high-water mark starts again from what is resident now.
const resetPeak = (pid) => {
  try {
    writeFileSync(`/proc/${pid}/clear_refs`, '5');
  } catch {
    // gone
  }
};

let nextPort = 47900 + (process.pid % 1000);
async function startEditor(bin, group, files = []) {
  const home = mkdtempSync(join(work, 'home-'));
  mkdirSync(join(home, 'run'), { mode: 0o700 });
  writeFileSync(join(home, '.asoundrc'), 'pcm.!default { type null }\n');
  const port = nextPort++;
  const env = {
    PATH: process.env.PATH,
    HOME: home,
    XDG_RUNTIME_DIR: join(home, 'run'),
    DISPLAY: process.env.DISPLAY,
    GSETTINGS_BACKEND: 'memory',
    NO_AT_BRIDGE: '1',
    OVRASOUND_MCP_PORT: String(port),
  };
  const procs = join(group.dir, 'cgroup.procs');
  const started = Date.now();
  const child = spawn('sh', ['-c', `echo $$ > ${procs} && exec "$@"`, 'sh', `${bin}/ovrasound`, '--agent', ...files], {
    cwd: sounds,
    env,
    stdio: 'ignore',
  });
  const { rpc, tool } = mcpClient(`http://127.0.0.1:${port}/mcp`);
  const editor = { child, env, home, ui: child.pid, web: 0, rpc, tool, started };
  const deadline = Date.now() + 60_000;
  for (;;) {
    try {
      await rpc('initialize', { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'bench', version: '1' } });
      await tool('get_state');
      break;
    } catch (error) {
      if (Date.now() > deadline || !alive(editor.ui)) throw new Error(`the editor did not start: ${error.message}`);
      await sleep(200);
    }
  }
  editor.web = webProcessOf(editor.ui);
  return editor;
}
async function state(editor) {
  const result = await editor.tool('get_state');
  return JSON.parse(result.content[0].text);
}
function stopEditor(editor) {
  try {
    process.kill(editor.ui, 'SIGKILL');
  } catch {
    // ended already
  }
  if (editor.web) {
    try {
      process.kill(editor.web, 'SIGKILL');
    } catch {
      // ended already
    }
  }
  rmSync(editor.home, { recursive: true, force: true });
}
const laterLaunch = (bin, editor, files) =>
  spawnSync(`${bin}/ovrasound`, files, { cwd: sounds, env: editor.env, timeout: 30_000 }).status;

// Until after.wav's tab is there (the queue opens in order, so whatever came
// before it has ended), or the editor is gone.
async function untilAfter(editor, count, ms = 120_000) {
  const t0 = Date.now();
  let peak = 0;
  while (Date.now() - t0 < ms) {
    peak = Math.max(peak, field(editor.web, 'VmHWM'));
    if (!alive(editor.ui) || !alive(editor.web)) return { killed: true, ms: Date.now() - t0, peak };
    try {
      const now = await state(editor);
      if (now.sounds.filter((s) => s.name === 'after').length >= count) return { ms: Date.now() - t0, peak, now };
    } catch {
      // a call that fails while the page is busy is asked again
    }
    await sleep(100);
  }
  return { timeout: true, ms: Date.now() - t0, peak };
}

const line = (label, text) => console.log(`  ${label.padEnd(66)} ${text}`);

// One case in a memory group of its own: `run` gets the group and a holder
// for the editor it starts, which is ended, with the group, whatever happens.
async function inGroup(label, build, run) {
  const group = makeGroup(bytesOf(limit));
  const held = { editor: null };
  try {
    await run(group, held);
  } catch (error) {
    line(`${build}: ${label}`, `failed: ${error.message}`);
  } finally {
    if (held.editor) stopEditor(held.editor);
    await sleep(500);
    removeGroup(group);
  }
}

// An editor whose tab holds an unsaved tone, and its web process's size then.
async function editorWithUnsavedTab(bin, group, held) {
  const editor = (held.editor = await startEditor(bin, group));
  await editor.tool('generate', { kind: 'tone', seconds: 1 });
  await sleep(1000);
  const idle = field(editor.web, 'VmRSS');
  resetPeak(editor.web);
  return { editor, idle };
}

// ---- the cases, each on a running editor with an unsaved edit
async function caseLater(label, bin, name, build) {
  await inGroup(label, build, async (group, held) => {
    const { editor, idle } = await editorWithUnsavedTab(bin, group, held);
    const t0 = Date.now();
    const status = laterLaunch(bin, editor, [name, 'after.wav']);
    // From the later launch's exit: the handing over is its own start-up.
    const handed = Date.now() - t0;
    const got = await untilAfter(editor, 1);
    const time = got.ms;
    if (got.killed || got.timeout) {
      line(`${build}: ${label}`, `${got.killed ? 'editor killed' : 'no answer'} ${time} ms after the launch exited ${status} (in ${handed} ms), web peak ${got.peak} MiB, idle ${idle} MiB`);
      return;
    }
    const peak = Math.max(got.peak, field(editor.web, 'VmHWM'));
    const names = got.now.sounds.map((s) => s.name);
    const dirty = got.now.sounds.some((s) => s.dirty);
    const opened = names.includes(name.replace(/\.[^.]+$/, ''));
    await sleep(afterSeconds * 1000);
    line(
      `${build}: ${label}`,
      `${opened ? 'opened' : 'refused'} ${time} ms after the launch exited (in ${handed} ms), web idle ${idle} MiB, peak ${peak} (+${peak - idle}), after ${afterSeconds} s ${field(editor.web, 'VmRSS')} MiB; unsaved tab ${dirty ? 'kept' : 'LOST'}; group peak ${Math.round(group.peak())} MiB`,
    );
  });
}

async function caseCommandLine(label, bin, name, build) {
  await inGroup(label, build, async (group, held) => {
    // The editor's own weight first, then the file on its command line.
    let editor = (held.editor = await startEditor(bin, group));
    await sleep(1000);
    const idle = field(editor.web, 'VmRSS');
    stopEditor(editor);
    await sleep(500);
    const t0 = Date.now();
    editor = held.editor = await startEditor(bin, group, [name, 'after.wav']);
    const got = await untilAfter(editor, 1);
    const time = Date.now() - t0;
    const peak = Math.max(got.peak, field(editor.web, 'VmHWM'));
    const what = got.killed ? 'editor killed' : got.timeout ? 'no answer' : 'refused';
    line(`${build}: ${label}`, `${what}; start to after.wav ${time} ms, web idle ${idle} MiB, peak ${peak} (+${peak - idle}); group peak ${Math.round(group.peak())} MiB`);
  });
}

async function caseAgent(label, bin, name, build) {
  await inGroup(label, build, async (group, held) => {
    const { editor, idle } = await editorWithUnsavedTab(bin, group, held);
    const t0 = Date.now();
    let text;
    try {
      await editor.tool('open_sound', { path: join(sounds, name) });
      text = 'opened';
    } catch (error) {
      text = alive(editor.web) ? `refused: ${error.message.slice(0, 80)}` : 'editor killed';
    }
    const time = Date.now() - t0;
    const peak = field(editor.web, 'VmHWM');
    const kept = alive(editor.web) && (await state(editor)).sounds.some((s) => s.dirty);
    line(`${build}: ${label}`, `${text} in ${time} ms, web idle ${idle} MiB, peak ${peak} (+${peak - idle}); unsaved tab ${kept ? 'kept' : 'LOST'}`);
  });
}

// 64 one-string pings of 16 MiB at once; the main process's RSS idle, at its
// peak and once they are answered.
async function casePings(bin, build) {
  await inGroup('64 concurrent 16 MiB pings', build, async (group, held) => {
    const editor = (held.editor = await startEditor(bin, group));
    await sleep(2000);
    const idle = field(editor.ui, 'VmRSS');
    resetPeak(editor.ui);
    const port = editor.env.OVRASOUND_MCP_PORT;
    // The whole body is 16 MiB, the largest the endpoint takes.
    const ping = (x) => JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'ping', params: { x } });
    const body = ping('a'.repeat(16 * MiB - ping('').length));
    const t0 = Date.now();
    const answers = await Promise.all(
      Array.from({ length: 64 }, () =>
        fetch(`http://127.0.0.1:${port}/mcp`, {
          method: 'POST',
          headers: { 'content-type': 'application/json', accept: 'application/json, text/event-stream' },
          body,
        }).then((r) => r.status, (error) => error.cause?.code ?? error.message),
      ),
    );
    const time = Date.now() - t0;
    const peak = field(editor.ui, 'VmHWM');
    await sleep(5000);
    const after = field(editor.ui, 'VmRSS');
    const ok = answers.filter((a) => a === 200).length;
    const other = [...new Set(answers.filter((a) => a !== 200))].join(', ');
    line(`${build}: 64 concurrent 16 MiB pings`, `${ok}/64 answered${other ? ` (others: ${other})` : ''} in ${time} ms; main RSS idle ${idle} MiB, peak ${peak}, after 5 s ${after} (+${after - idle})`);
  });
}

// OVRA_BENCH_CASES=later,command,two,agent,ogg,pings picks some of them.
const picked = (process.env.OVRA_BENCH_CASES ?? 'later,command,two,agent,ogg,pings').split(',');
const cases = [
  ['later', (bin, build) => caseLater('100 GB sparse WAV by a later launch', bin, 'big.wav', build)],
  ['command', (bin, build) => caseCommandLine('100 GB sparse WAV on the command line', bin, 'big.wav', build)],
  ['later', (bin, build) => caseLater('8-bit mono WAV declaring 4 GiB (17 GB of samples), later launch', bin, 'wide.wav', build)],
  ['command', (bin, build) => caseCommandLine('8-bit mono WAV declaring 4 GiB, command line', bin, 'wide.wav', build)],
  ['two', (bin, build) => caseLater('2 GiB sparse WAV by a later launch', bin, 'two.wav', build)],
  ['agent', (bin, build) => caseAgent('10-hour 8 kHz FLAC (50 MB) by open_sound', bin, 's10h.flac', build)],
  ['agent', (bin, build) => caseAgent('1-hour 8 kHz FLAC (5 MB) by open_sound', bin, 's1h.flac', build)],
  ['later', (bin, build) => caseLater("10-hour FLAC through the user's open path", bin, 's10h.flac', build)],
  ['later', (bin, build) => caseLater("1-hour FLAC through the user's open path", bin, 's1h.flac', build)],
  ['ogg', (bin, build) => caseLater('1 GiB file of OggS and zeros', bin, 'zeros.ogg', build)],
  ['pings', (bin, build) => casePings(bin, build)],
];
console.log(`each editor in a ${limit} memory group (cgroup v${v1 ? 1 : 2})`);
for (const [build, bin] of builds) {
  for (const [kind, run] of cases) if (picked.includes(kind)) await run(bin, build);
}
