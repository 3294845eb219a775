// The real program's HTTP agent endpoint, driven by the SDK's Streamable HTTP
// client under Xvfb: on from the start with --agent, and turned on in a
// running editor by a later `ovrasound --agent`.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { catalogue, freePort, guide, newSession, program, startXvfb, until } from './program_support.mjs';

let xvfb;
before(async () => {
  xvfb = await startXvfb();
});
after(async () => {
  await xvfb.stop();
});

function start(session, args = []) {
  const child = spawn(program, args, { env: session.env, stdio: ['ignore', 'pipe', 'pipe'] });
  const run = { child, out: '', err: '' };
  child.stdout.on('data', (c) => { run.out += c; });
  child.stderr.on('data', (c) => { run.err += c; });
  run.exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  run.stop = async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    return run.exited;
  };
  return run;
}

async function connect(port) {
  return until(async () => {
    const client = new Client({ name: 'ovra-tests', version: '1.0.0' });
    await client.connect(new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${port}/mcp`)));
    return client;
  }, 15000, 'the HTTP endpoint');
}

test('--agent: the endpoint answers initialize, tools/list and a tool', async () => {
  const port = await freePort();
  const session = newSession(xvfb.display, { OVRASOUND_MCP_PORT: String(port) });
  const editor = start(session, ['--agent']);
  let client;
  try {
    client = await connect(port);
    assert.deepEqual(client.getServerVersion(), { name: 'ovrasound', title: 'Ovra Sound', version: '0.1.4' });
    assert.deepEqual((await client.listTools()).tools, catalogue);
    assert.equal((await client.callTool({ name: 'guide', arguments: {} })).content[0].text, guide);
    assert.equal(editor.out, '');
  } finally {
    await client?.close().catch(() => {});
    await editor.stop();
    session.remove();
  }
});

test('a later --agent launch turns the endpoint on in the running editor', async () => {
  const port = await freePort();
  const session = newSession(xvfb.display, { OVRASOUND_MCP_PORT: String(port) });
  const editor = start(session);
  let client;
  try {
    const socket = join(session.dir, 'run', 'ovrasound', 'com.ovra.sound.sock');
    await until(() => existsSync(socket), 10000, 'the running editor');
    const later = start(session, ['--agent', `--mcp-http=${await freePort()}`]);
    assert.deepEqual(await later.exited, { code: 0, signal: null });
    assert.equal(later.out + later.err, '');
    client = await connect(port);
    assert.deepEqual((await client.listTools()).tools, catalogue);
    assert.equal(editor.child.exitCode, null, 'the first editor still runs');
  } finally {
    await client?.close().catch(() => {});
    await editor.stop();
    session.remove();
  }
});
