// The MCP server over loopback HTTP, driven by the official SDK client against
// the test host (the real server with a fake page).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { request } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { catalogue, freePort, guide } from './program_support.mjs';

const root = new URL('..', import.meta.url);
const hostProgram = new URL('build/tests/host/ovra_test_host', root).pathname;

// Starts the host; resolves once it listens.
async function startHost(args = []) {
  const port = await freePort();
  const child = spawn(hostProgram, ['--port', String(port), ...args], { stdio: ['pipe', 'pipe', 'inherit'] });
  let out = '';
  child.stdout.setEncoding('utf8');
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the test host did not start')), 10000);
    child.stdout.on('data', (chunk) => {
      out += chunk;
      if (out.includes('ready ')) {
        clearTimeout(timer);
        resolve();
      }
    });
    child.once('exit', (code) => reject(new Error(`the test host ended with ${code}`)));
  });
  return {
    port,
    url: new URL(`http://127.0.0.1:${port}/mcp`),
    // Closes its standard input; resolves with what it printed last.
    async stop() {
      if (child.exitCode !== null) return out;
      const ended = new Promise((resolve) => child.once('exit', resolve));
      child.stdin.end();
      await ended;
      return out;
    },
  };
}

async function connect(host) {
  const client = new Client({ name: 'ovra-tests', version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(host.url));
  return client;
}

// One raw JSON-RPC message through the SDK's transport, without the client's
// own initialize.
async function rawMessage(host, message) {
  const transport = new StreamableHTTPClientTransport(host.url);
  const answer = new Promise((resolve, reject) => {
    transport.onmessage = resolve;
    transport.onerror = reject;
  });
  await transport.start();
  await transport.send(message);
  const reply = await answer;
  await transport.close();
  return reply;
}

function postRaw(port, headers, body) {
  return new Promise((resolve, reject) => {
    const req = request({ host: '127.0.0.1', port, path: '/mcp', method: 'POST', headers }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => (text += chunk));
      res.on('end', () => resolve({ status: res.statusCode, type: res.headers['content-type'], text }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

const text = (result) => result.content[0].text;

describe('MCP over HTTP with the SDK client', () => {
  let host;
  let client;
  let dir;
  before(async () => {
    host = await startHost();
    client = await connect(host);
    dir = mkdtempSync(join(tmpdir(), 'ovra-mcp-'));
  });
  after(async () => {
    await client?.close();
    await host?.stop();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  test('initialize names the server and its instructions', () => {
    assert.deepEqual(client.getServerVersion(), { name: 'ovrasound', title: 'Ovra Sound', version: '0.1.4' });
    assert.deepEqual(client.getServerCapabilities(), { tools: { listChanged: false } });
    assert.match(client.getInstructions(), /^Ovra Sound tools edit the live sound editor\. .* Never discard unsaved work\.$/);
  });

  test('initialize echoes each supported protocol version and defaults otherwise', async () => {
    const cases = [
      ['2025-11-25', '2025-11-25'],
      ['2025-06-18', '2025-06-18'],
      ['2025-03-26', '2025-03-26'],
      ['2024-11-05', '2024-11-05'],
      ['2024-10-07', '2025-11-25'],
      ['2025-11-25T00:00', '2025-11-25'],
    ];
    for (const [asked, answered] of cases) {
      const reply = await rawMessage(host, {
        jsonrpc: '2.0',
        id: 1,
        method: 'initialize',
        params: { protocolVersion: asked, capabilities: {}, clientInfo: { name: 't', version: '1' } },
      });
      assert.equal(reply.result.protocolVersion, answered, asked);
    }
  });

  test('tools/list is the catalogue', async () => {
    const { tools } = await client.listTools();
    assert.deepEqual(tools, catalogue);
  });

  test('ping', async () => {
    assert.deepEqual(await client.ping(), {});
  });

  test('native tools: guide and ffmpeg_info', async () => {
    assert.equal(text(await client.callTool({ name: 'guide', arguments: {} })), guide);
    const info = await client.callTool({ name: 'ffmpeg_info' });
    assert.equal(text(info), '{"licence":"LGPL","path":"/opt/ffmpeg/ffmpeg","replaceable":true,"version":"7.1"}');
  });

  test('forwarded tools run in the page', async () => {
    const state = JSON.parse(text(await client.callTool({ name: 'get_state', arguments: {} })));
    assert.equal(state.active_sound, 0);
    const effect = await client.callTool({ name: 'effect', arguments: { action: 'reverse' } });
    assert.equal(effect.isError, undefined);
    assert.equal(JSON.parse(text(effect)).sounds[0].name, 'Untitled');
  });

  test('open_sound and save_sound carry the audio through the bridge', async () => {
    const source = join(dir, 'take.wav');
    writeFileSync(source, 'RIFF....WAVE');
    const opened = await client.callTool({ name: 'open_sound', arguments: { path: source } });
    assert.equal(opened.isError, undefined, text(opened));
    const target = join(dir, 'copy.wav');
    const saved = await client.callTool({ name: 'save_sound', arguments: { path: target } });
    assert.equal(text(saved), JSON.stringify({ bytes: 52, saved: target, saved_copy: true }));
    assert.equal(readFileSync(target).subarray(0, 4).toString(), 'RIFF');
    const again = await client.callTool({ name: 'save_sound', arguments: { path: target } });
    assert.equal(again.isError, true);
    assert.match(text(again), /^failed to persist temporary file: File exists \(os error 17\)$/);
  });

  test('a bad argument is a tool result marked as an error', async () => {
    const cases = [
      ['effect', { action: 'louder' }, 'Invalid value for action'],
      ['save_sound', { overwrite: true }, 'path is required'],
      ['guide', { x: 1 }, 'Unknown argument: x'],
      ['open_sound', { path: 'relative.wav' }, 'path must be an absolute path (got relative.wav)'],
    ];
    for (const [name, args, message] of cases) {
      const result = await client.callTool({ name, arguments: args });
      assert.equal(result.isError, true, name);
      assert.equal(text(result), message);
    }
  });

  test('an unknown tool is a JSON-RPC error', async () => {
    await assert.rejects(client.callTool({ name: 'export_sound', arguments: {} }), (error) => {
      assert.equal(error.code, -32602);
      assert.match(error.message, /Unknown tool: export_sound/);
      return true;
    });
  });

  test('DNS rebinding: foreign Host and Origin are refused', async () => {
    const ping = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'ping' });
    const cases = [
      [{ Host: 'evil.example' }, 403, 'Forbidden host'],
      [{ Host: `evil.example:${host.port}` }, 403, 'Forbidden host'],
      [{ Host: `127.0.0.1:${host.port}`, Origin: 'http://evil.example' }, 403, 'Forbidden origin'],
      [{ Host: `localhost:${host.port}`, Origin: `http://localhost:${host.port}` }, 200, '{"id":1,"jsonrpc":"2.0","result":{}}'],
    ];
    for (const [headers, status, body] of cases) {
      const response = await postRaw(host.port, { ...headers, 'Content-Type': 'application/json' }, ping);
      assert.equal(response.status, status, JSON.stringify(headers));
      assert.equal(response.text, body);
    }
  });
});

describe('tool calls from several SDK clients', () => {
  test('run one at a time while ping is answered at once', async () => {
    const host = await startHost(['--page-delay', '100']);
    try {
      const clients = await Promise.all(Array.from({ length: 6 }, () => connect(host)));
      const started = Date.now();
      let answered = 0;
      const calls = clients.flatMap((c) => [1, 2].map(() =>
        c.callTool({ name: 'get_state', arguments: {} }).finally(() => answered++)));
      await new Promise((resolve) => setTimeout(resolve, 60));
      // Measured against the queue, not the clock: a loaded machine slows the
      // answer, but one held behind the calls comes only after all of them.
      await clients[0].ping();
      assert.ok(answered < calls.length, `ping waited for the tool calls (${answered} of ${calls.length} answered)`);
      const results = await Promise.all(calls);
      assert.ok(Date.now() - started >= 12 * 100);
      for (const result of results) assert.equal(JSON.parse(text(result)).active_sound, 0);
      await Promise.all(clients.map((c) => c.close()));
    } finally {
      assert.match(await host.stop(), /most-open 1\n$/);
    }
  });
});

describe('endpoint life', () => {
  test('agent_control off answers, then the endpoint is gone', async () => {
    const host = await startHost();
    try {
      const client = await connect(host);
      const off = await client.callTool({ name: 'agent_control', arguments: { enabled: false } });
      assert.equal(text(off), '{"http_enabled":false}');
      await assert.rejects(client.ping());
      await client.close().catch(() => {});
    } finally {
      await host.stop();
    }
  });

  test('a call for a page that never loads ends with the ready time-out', async () => {
    const host = await startHost(['--never-ready', '--ready-timeout', '300']);
    try {
      const client = await connect(host);
      const result = await client.callTool({ name: 'get_state', arguments: {} });
      assert.equal(result.isError, true);
      assert.equal(text(result), "Ovra Sound's window did not finish loading");
      await client.close();
    } finally {
      await host.stop();
    }
  });
});
