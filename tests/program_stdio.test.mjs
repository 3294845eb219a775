// The real program started with --mcp, driven by the SDK's stdio client under
// Xvfb: the protocol, a native tool, a tool the page answers, the real file
// service and FFmpeg probe behind the native tools, and the end of standard
// input ending the program with 0.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import {
  builtFfmpeg, catalogue, freePort, guide, lgplFfmpeg, newSession, placeholderText, program, startXvfb, until,
} from './program_support.mjs';

let xvfb;
before(async () => {
  xvfb = await startXvfb();
});
after(async () => {
  await xvfb.stop();
});

// Connects the SDK client to a new `ovrasound --mcp ...`.
async function launch(session, args = []) {
  const transport = new StdioClientTransport({ command: program, args: ['--mcp', ...args], env: session.env, stderr: 'pipe' });
  const run = { stderr: '', errors: [] };
  transport.stderr.on('data', (chunk) => {
    run.stderr += chunk;
  });
  const client = new Client({ name: 'ovra-tests', version: '1.0.0' });
  client.onerror = (error) => run.errors.push(error);
  await client.connect(transport);
  const child = transport._process;
  assert.ok(child, 'the transport keeps its child process');
  run.exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  // Closes standard input and resolves with how the program ended.
  run.closeInput = async () => {
    child.stdin.end();
    return run.exited;
  };
  return { client, run };
}

const textOf = (result) => result.content.map((c) => c.text).join('');

test('--mcp: initialize, tools/list, tools and end of input', async () => {
  const session = newSession(xvfb.display, { OVRASOUND_MCP_PORT: String(await freePort()) });
  const notes = join(session.dir, 'notes.txt');
  writeFileSync(notes, 'not a sound');
  if (!builtFfmpeg && existsSync('/usr/bin/ffmpeg')) session.env.OVRASOUND_FFMPEG_DIR = lgplFfmpeg(session.dir);
  const { client, run } = await launch(session);
  try {
    assert.deepEqual(client.getServerVersion(), { name: 'ovrasound', title: 'Ovra Sound', version: '0.1.4' });
    assert.deepEqual((await client.listTools()).tools, catalogue);

    const guideResult = await client.callTool({ name: 'guide', arguments: {} });
    assert.equal(guideResult.isError, undefined);
    assert.equal(textOf(guideResult), guide);

    // A page tool goes through the bridge to the embedded page and comes back
    // with the page's answer, not the bridge's time-out: the first tab's
    // state, or the placeholder page's refusal.
    const state = await client.callTool({ name: 'get_state', arguments: {} });
    if (placeholderText) {
      assert.equal(state.isError, true);
      assert.equal(textOf(state), placeholderText);
    } else {
      assert.equal(state.isError, undefined, textOf(state));
      assert.deepEqual(JSON.parse(textOf(state)).sounds.map((s) => s.name), ['Untitled']);
    }

    // The native tools use the real file reader and FFmpeg probe.
    const refused = await client.callTool({ name: 'open_sound', arguments: { path: notes } });
    assert.equal(refused.isError, true);
    assert.equal(textOf(refused), 'Open an Ovra Sound project or a supported audio file.');
    const missing = await client.callTool({ name: 'import_sound', arguments: { path: join(session.dir, 'gone.wav') } });
    assert.equal(textOf(missing), 'No such file or directory (os error 2)');
    if (builtFfmpeg || session.env.OVRASOUND_FFMPEG_DIR) {
      const info = await client.callTool({ name: 'ffmpeg_info', arguments: {} });
      assert.notEqual(info.isError, true, textOf(info));
      const report = JSON.parse(textOf(info));
      // The LGPL build beside the program is found without being named.
      assert.equal(report.path, builtFfmpeg ?? join(session.env.OVRASOUND_FFMPEG_DIR, 'bin', 'ffmpeg'));
      assert.equal(report.replaceable, true);
      assert.match(report.version, /^ffmpeg version /);
    }

    assert.deepEqual(await run.closeInput(), { code: 0, signal: null });
    // Standard output carried nothing but the protocol.
    assert.deepEqual(run.errors, []);
  } finally {
    await client.close().catch(() => {});
    session.remove();
  }
});

test('--mcp --agent serves both transports at once', async () => {
  const port = await freePort();
  const session = newSession(xvfb.display, { OVRASOUND_MCP_PORT: String(port) });
  const { client, run } = await launch(session, ['--agent']);
  const http = new Client({ name: 'ovra-tests-http', version: '1.0.0' });
  try {
    await until(async () => {
      await http.connect(new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${port}/mcp`)));
      return true;
    }, 10000, 'the HTTP endpoint');
    assert.equal(http.getServerVersion().name, 'ovrasound');
    const [overStdio, overHttp] = await Promise.all([
      client.callTool({ name: 'guide', arguments: {} }),
      http.callTool({ name: 'guide', arguments: {} }),
    ]);
    assert.equal(textOf(overStdio), guide);
    assert.equal(textOf(overHttp), guide);
    // The stdio client turns the HTTP endpoint off; HTTP calls then fail.
    const off = await client.callTool({ name: 'agent_control', arguments: { enabled: false } });
    assert.notEqual(off.isError, true, textOf(off));
    await assert.rejects(http.callTool({ name: 'guide', arguments: {} }));
    assert.deepEqual(await run.closeInput(), { code: 0, signal: null });
    assert.deepEqual(run.errors, []);
  } finally {
    await http.close().catch(() => {});
    await client.close().catch(() => {});
    session.remove();
  }
});
