// The reference: a minimal Streamable HTTP MCP server built from the SDK's own
// server classes, answering ping and tools/list (the same catalogue) with JSON
// responses and no session, as our server does.
//
//   node sdk_server.mjs PORT CATALOGUE
import { createServer } from 'node:http';
import { readFileSync } from 'node:fs';
import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { ListToolsRequestSchema } from '@modelcontextprotocol/sdk/types.js';

const [port, catalogue] = process.argv.slice(2);
const tools = JSON.parse(readFileSync(catalogue, 'utf8'));

// The SDK's stateless pattern: a fresh server and transport per request.
const http = createServer(async (req, res) => {
  const server = new Server({ name: 'reference', version: '1.0.0' }, { capabilities: { tools: {} } });
  server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools }));
  const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: true });
  res.on('close', () => {
    transport.close();
    server.close();
  });
  try {
    await server.connect(transport);
    await transport.handleRequest(req, res);
  } catch (error) {
    if (!res.headersSent) res.writeHead(500).end(String(error));
  }
});
http.keepAliveTimeout = 5000;
http.listen(Number(port), '127.0.0.1', () => console.log(`ready ${port}`));
