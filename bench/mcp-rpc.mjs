// Plain JSON-RPC to the editor's MCP endpoint over fetch, so that a bench's
// figures are the editor's and not a client library's.
export function mcpClient(url) {
  let id = 0;
  async function rpc(method, params) {
    const response = await fetch(url, {
      method: 'POST',
      headers: { 'content-type': 'application/json', accept: 'application/json, text/event-stream' },
      body: JSON.stringify({ jsonrpc: '2.0', id: ++id, method, params }),
    });
    const reply = await response.json();
    if (reply.error || reply.result?.isError) throw new Error(JSON.stringify(reply.error ?? reply.result.content));
    return reply.result;
  }
  const tool = (name, args = {}) => rpc('tools/call', { name, arguments: args });
  return { rpc, tool };
}
