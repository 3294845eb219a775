// `cmake --install` into a temporary prefix: the usual Linux layout, a valid
// desktop entry, and installed programs that find their files in share/.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, readFileSync, readlinkSync } from 'node:fs';
import { join } from 'node:path';
import { builtFfmpeg, editorProcesses, freePort, guide, lgplFfmpeg, newSession, startXvfb, until } from './program_support.mjs';

const root = new URL('..', import.meta.url);
const source = (path) => readFileSync(new URL(path, root), 'utf8');
const facts = JSON.parse(source('facts/facts.json'));

let xvfb;
let session;
let prefix;
before(async () => {
  xvfb = await startXvfb();
  session = newSession(xvfb.display);
  prefix = join(session.dir, 'prefix');
  const installed = spawnSync('cmake', ['--install', new URL('build', root).pathname, '--prefix', prefix], {
    encoding: 'utf8',
  });
  assert.equal(installed.status, 0, installed.stderr);
});
after(async () => {
  session.remove();
  await xvfb.stop();
});

const run = (exe, args) => spawnSync(join(prefix, exe), args, { env: session.env, encoding: 'utf8' });

test('the layout: programs in bin/, the rest in share/', () => {
  for (const file of [
    'bin/ovrasound',
    'bin/ovra-cli',
    'bin/ovrasound-audio',
    'share/ovrasound/AGENTS.md',
    'share/ovrasound/tools.json',
    'share/ovrasound/agent.json',
    'share/ovrasound/cli-help.txt',
    'share/ovrasound/PROPRIETARY-NOTICE.txt',
    'share/ovrasound/ffmpeg/README.md',
    ...(builtFfmpeg ? ['share/ovrasound/ffmpeg/bin/ffmpeg'] : []),
    'share/ovrasound/web-extensions/libovra_web_extension.so',
    'share/applications/ovrasound.desktop',
    'share/icons/hicolor/48x48/apps/ovrasound.png',
    'share/icons/hicolor/256x256/apps/ovrasound.png',
  ]) {
    assert.ok(existsSync(join(prefix, file)), file);
  }
  assert.equal(readlinkSync(join(prefix, 'bin/ovrasound-cli')), 'ovra-cli');
  assert.equal(readFileSync(join(prefix, 'share/ovrasound/cli-help.txt'), 'utf8'), source('src/app/help.txt'));
  const agent = JSON.parse(readFileSync(join(prefix, 'share/ovrasound/agent.json'), 'utf8'));
  assert.deepEqual([agent.productName, agent.version, agent.revision], [facts.productName, facts.version, facts.revision]);
  assert.equal(agent.mcp.endpoint, `http://127.0.0.1:${facts.defaultMcpPort}/mcp`);

  const entry = join(prefix, 'share/applications/ovrasound.desktop');
  const validated = spawnSync('desktop-file-validate', [entry], { encoding: 'utf8' });
  assert.deepEqual([validated.status, validated.stdout + validated.stderr], [0, '']);
  const text = readFileSync(entry, 'utf8');
  assert.match(text, /^Exec=ovrasound %F$/m);
  assert.match(text, /^MimeType=.*audio\/wav;.*audio\/flac;/m);
});

test('the installed programs print their texts', () => {
  const cases = [
    ['bin/ovrasound', ['--guide'], `${guide}\n`],
    ['bin/ovrasound', ['--license'], `${source('PROPRIETARY-NOTICE.txt')}\n`],
    ['bin/ovrasound', ['--help'], `${source('src/app/help.txt')}\n`],
    ['bin/ovrasound-cli', ['-Help'], `${source('src/app/help.txt')}\n`],
    ['bin/ovra-cli', ['--guide'], `${guide}\n`],
  ];
  for (const [exe, args, out] of cases) {
    const r = run(exe, args);
    assert.deepEqual([r.status, r.stderr], [0, ''], `${exe} ${args}`);
    assert.equal(r.stdout, out, `${exe} ${args}`);
  }
});

test('the installed client starts the editor beside it, which finds FFmpeg in share/ovrasound', { timeout: 600_000 }, async () => {
  // The LGPL build installed with the programs, else a stand-in put there.
  const ffmpeg = builtFfmpeg ? join(prefix, 'share/ovrasound/ffmpeg') : lgplFfmpeg(join(prefix, 'share/ovrasound'));
  const editor = join(prefix, 'bin/ovrasound');
  try {
    const port = String(await freePort());
    const client = spawn(join(prefix, 'bin/ovra-cli'), ['-Launch', '-Port', port, '-Tool', 'ffmpeg_info'], {
      env: session.env,
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let out = '';
    let err = '';
    client.stdout.on('data', (c) => { out += c; });
    client.stderr.on('data', (c) => { err += c; });
    const code = await new Promise((resolve) => client.once('close', resolve));
    assert.equal(code, 0, err);
    const info = JSON.parse(JSON.parse(out).content[0].text);
    assert.equal(info.path, join(ffmpeg, 'bin', 'ffmpeg'));
    // The runner beside it looks in the same place.
    const runner = run('bin/ovrasound-audio', ['ffmpeg']);
    assert.equal(runner.status, 0, runner.stderr);
    assert.equal(JSON.parse(runner.stdout).path, join(ffmpeg, 'bin', 'ffmpeg'));
    assert.equal(editorProcesses(session, editor).length, 1);
  } finally {
    for (const pid of editorProcesses(session, editor)) process.kill(pid, 'SIGKILL');
    await until(() => editorProcesses(session, editor).length === 0, 10000, 'the editor to end');
  }
});
