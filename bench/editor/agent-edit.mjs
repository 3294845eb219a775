// An agent's first edit of the file the editor was started with: get_state
// until the file's tab is the active one, then a selection and an amplify on
// it, over the editor's HTTP endpoint. Prints "tab <ms>" and "edit <ms>":
// milliseconds from `started` (the editor's exec, in nanoseconds since the
// epoch) until the tab was there and until the edit was answered.
// Usage: node agent-edit.mjs PORT STARTED_NS NAME
import { mcpClient } from '../mcp-rpc.mjs';

const [port, startedNs, name] = process.argv.slice(2);
const started = Number(BigInt(startedNs) / 1000000n);
const { rpc, tool } = mcpClient(`http://127.0.0.1:${port}/mcp`);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const deadline = Date.now() + 600_000;

async function until(what, test) {
  for (;;) {
    try {
      const value = await test();
      if (value) return value;
    } catch (error) {
      if (Date.now() > deadline) throw new Error(`${what}: ${error.message}`);
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}

await until('the endpoint', () =>
  rpc('initialize', { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'bench', version: '1' } }),
);
await until('the opened file', async () => {
  const text = (await tool('get_state')).content?.[0]?.text ?? '';
  const state = JSON.parse(text);
  return state.sounds?.[state.active_sound]?.name === name;
});
console.log(`tab ${Date.now() - started}`);
await tool('select', { start: 60, end: 120 });
await tool('effect', { action: 'amplify', db: -3 });
console.log(`edit ${Date.now() - started}`);
