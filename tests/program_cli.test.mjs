// ovra-cli, the command-line client, against the real program under Xvfb:
// what it answers alone, attaching to and enabling a running editor, starting
// one only when asked, and its exit codes.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { catalogue, editorProcesses, freePort, guide, newSession, program, startXvfb, until } from './program_support.mjs';

const root = new URL('..', import.meta.url);
const client = new URL('build/ovra-cli', root).pathname;
const alias = new URL('build/ovrasound-cli', root).pathname;
const helpText = readFileSync(new URL('src/app/help.txt', root), 'utf8');

let xvfb;
before(async () => {
  xvfb = await startXvfb();
});
after(async () => {
  await xvfb.stop();
});

// Runs the client to its end: { code, out, err }.
function cli(session, args, exe = client) {
  return new Promise((resolve, reject) => {
    const child = spawn(exe, args, { env: session.env, cwd: session.dir, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (c) => { out += c; });
    child.stderr.on('data', (c) => { err += c; });
    child.once('error', reject);
    child.once('close', (code) => resolve({ code, out, err }));
  });
}

function startEditor(session, args = []) {
  const child = spawn(program, args, { env: session.env, stdio: 'ignore' });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  // Killed: a dirty tab would make a polite close wait for the user.
  return { stop: () => { child.kill('SIGKILL'); return exited; } };
}

// Ends the editors of this session that the client started (by process id).
async function stopEditors(session) {
  for (const pid of editorProcesses(session, program)) process.kill(pid, 'SIGKILL');
  await until(() => editorProcesses(session, program).length === 0, 10000, 'the editors to end');
}

const toolResult = (run) => JSON.parse(JSON.parse(run.out).content[0].text);

test('without a running editor: help, guide and list answer, nothing starts, usage errors exit 2', async () => {
  const session = newSession(xvfb.display);
  const port = String(await freePort());
  try {
    const cases = [
      { args: ['-Help'], code: 0, out: `${helpText}\n` },
      { args: ['--help'], exe: alias, code: 0, out: `${helpText}\n` },
      { args: ['-Guide'], code: 0, out: `${guide}\n` },
      { args: ['-Tool', 'get_state', '--list'], code: 0, json: true },
      { args: ['-Port', port], code: 1, err: /Ovra Sound is not running .*add -Launch/ },
      { args: ['-Port', port, '-ConnectOnly'], code: 1, err: /not running/ },
      { args: ['-Port', port, '-Arguments', '{"start":'], code: 1, err: /the arguments are not JSON/ },
      { args: ['-Port', port, '-Arguments', '[1]'], code: 1, err: /must be a JSON object/ },
      { args: ['-Port', port, '-ArgumentsFile', 'missing.json'], code: 1, err: /cannot read missing\.json: No such file/ },
      { args: ['-Bogus'], code: 2, err: /Unknown option: -Bogus/ },
      { args: ['-Port', '0'], code: 2, err: /Port must be an integer from 1 to 65535: 0/ },
      { args: ['-Arguments', '{}', '--arguments-file', 'a.json'], code: 2, err: /not both/ },
      { args: ['-Tool'], code: 2, err: /needs a value/ },
    ];
    for (const c of cases) {
      const run = await cli(session, c.args, c.exe);
      assert.equal(run.code, c.code, `${c.args.join(' ')}: ${run.err}`);
      if (c.json) assert.deepEqual(JSON.parse(run.out), catalogue);
      else if (c.out !== undefined) assert.equal(run.out, c.out, c.args.join(' '));
      else assert.equal(run.out, '', c.args.join(' '));
      if (c.err) assert.match(run.err, c.err, c.args.join(' '));
      else assert.equal(run.err, '', c.args.join(' '));
    }
    assert.deepEqual(editorProcesses(session, program), [], 'no editor was started');
  } finally {
    session.remove();
  }
});

test('a running editor gets its endpoint enabled; tools run with inline and file arguments', { timeout: 600_000 }, async () => {
  const port = await freePort();
  const session = newSession(xvfb.display, { OVRASOUND_MCP_PORT: String(port) });
  const editor = startEditor(session);
  try {
    await until(() => existsSync(join(session.dir, 'run', 'ovrasound', 'com.ovra.sound.sock')), 15000, 'the editor');
    const connected = await cli(session, ['-Port', String(port), '-ConnectOnly']);
    assert.deepEqual(connected, { code: 0, out: `http://127.0.0.1:${port}/mcp\n`, err: '' });

    const state = await cli(session, ['--port', String(port)]);
    assert.equal(state.code, 0, state.err);
    assert.equal(toolResult(state).sounds.length, 1);

    writeFileSync(join(session.dir, 'args.json'), '\uFEFF{"seconds":0.5,"frequency":220}');
    const generated = await cli(session, ['-Port', String(port), '-Tool', 'generate', '-ArgumentsFile', 'args.json']);
    assert.equal(generated.code, 0, generated.err);
    assert.equal(toolResult(generated).sounds[0].samples, 22050);

    writeFileSync(join(session.dir, 'history.json'), '{"action":"list"}');
    const history = await cli(session, ['-Port', String(port), '--tool=history', '--arguments-file=history.json']);
    assert.equal(history.code, 0, history.err);
    assert.deepEqual(toolResult(history).history.entries.at(-1), 'Generate tone');

    // A tool's own failure is still its MCP result, on stdout, with exit 1.
    const refused = await cli(session, ['-Port', String(port), '-Tool', 'select', '-Arguments', '{"start":-4}']);
    assert.equal(refused.code, 1);
    assert.equal(JSON.parse(refused.out).isError, true);
    const unknown = await cli(session, ['-Port', String(port), '-Tool', 'no_such_tool']);
    assert.deepEqual([unknown.code, unknown.out], [1, '']);
    assert.match(unknown.err, /Unknown tool: no_such_tool/);
    assert.equal(editorProcesses(session, program).length, 1, 'the one editor still runs');
  } finally {
    await editor.stop();
    session.remove();
  }
});

test('-Launch starts a closed editor with its endpoint on the given port', { timeout: 600_000 }, async () => {
  const port = await freePort();
  const session = newSession(xvfb.display);
  try {
    const run = await cli(session, ['-Launch', '-Port', String(port), '-ExePath', program, '-Tool', 'guide']);
    assert.equal(run.code, 0, run.err);
    assert.equal(JSON.parse(run.out).content[0].text, guide);
    assert.equal(editorProcesses(session, program).length, 1);
    // The editor outlives the client and is attached to the next time.
    const again = await cli(session, ['-Port', String(port), '-ConnectOnly']);
    assert.deepEqual(again, { code: 0, out: `http://127.0.0.1:${port}/mcp\n`, err: '' });
  } finally {
    await stopEditors(session);
    session.remove();
  }
});

test('an endpoint that is not Ovra Sound is refused before any tool is called', async () => {
  const session = newSession(xvfb.display);
  const bodies = [];
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      bodies.push(JSON.parse(body).method);
      const result = { protocolVersion: '2025-11-25', capabilities: {}, serverInfo: { name: 'other', version: '1' } };
      res.setHeader('Content-Type', 'application/json');
      res.end(JSON.stringify({ jsonrpc: '2.0', id: 1, result }));
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  try {
    const run = await cli(session, ['-Port', String(server.address().port), '-Tool', 'get_state']);
    assert.equal(run.code, 1);
    assert.equal(run.out, '');
    assert.match(run.err, /is not Ovra Sound's endpoint: it names itself "other"/);
    assert.deepEqual(bodies, ['initialize']);
  } finally {
    server.close();
    session.remove();
  }
});
