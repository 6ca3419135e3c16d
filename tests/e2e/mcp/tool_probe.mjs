// Latency probe of kiv-mcp's project tools as the npm SDK client sees them,
// beside a reference server of the SDK's own with one `echo` tool, in the
// same run: p50 and p95 of `kiv_work_ready` on a ledger of READY ready items
// and of an identified `kiv_event_append`, over stdio and over Streamable
// HTTP with a bearer token. Prints the figures; it asserts nothing (speed is
// measured, not tested).
// Usage: node tool_probe.mjs KIV_MCP STORE_FIXTURE [ROUNDS] [READY]
// (run with "--echo-server" as its only argument it is the reference server over stdio)
import { createServer } from 'node:http';
import { fileURLToPath } from 'node:url';
import { z } from 'zod';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { latency, registryText, startHttp, tempDir, writeFile } from './server_support.mjs';
import { ledgerProject } from './tool_support.mjs';

function echoServer() {
  const server = new McpServer({ name: 'echo', version: '1.0.0' });
  server.tool('echo', { text: z.string() }, async ({ text }) => ({ content: [{ type: 'text', text }] }));
  return server;
}

if (process.argv[2] === '--echo-server') {
  await echoServer().connect(new StdioServerTransport());
} else {
  const [binary, fixture, roundsText, readyText] = process.argv.slice(2);
  if (!binary || !fixture) {
    console.error('usage: node tool_probe.mjs KIV_MCP STORE_FIXTURE [ROUNDS] [READY]');
    process.exit(2);
  }
  const rounds = Number(roundsText ?? 200);
  const ready = Number(readyText ?? 200);

  const measure = (call) => latency(call, rounds, 20);
  const show = (what, { p50, p95 }) =>
    console.log(`${what.padEnd(40)} p50 ${p50.toFixed(3)} ms  p95 ${p95.toFixed(3)} ms  (${rounds} rounds)`);

  async function probeKiv(client, mode, extra) {
    const call = (name, args) => client.callTool({ name, arguments: { ...extra, ...args } });
    show(`${mode} kiv_work_ready (${ready} ready)`, await measure(async () => {
      const r = await call('kiv_work_ready', {});
      if (r.isError) throw new Error(JSON.stringify(r.structuredContent));
    }));
    let revision = (await call('kiv_work_ready', { limit: 1 })).structuredContent.project_revision;
    show(`${mode} identified kiv_event_append`, await measure(async (i) => {
      const r = await call('kiv_event_append', { request_id: `${mode}-${i}`, expected_revision: revision,
                                                  event_type: 'probe.note', summary: 'probe' });
      if (r.isError) throw new Error(JSON.stringify(r.structuredContent));
      revision = r.structuredContent.project_revision;
    }));
  }
  const echo = (client) => measure(() => client.callTool({ name: 'echo', arguments: { text: 'x' } }));

  const TOKEN = 'b'.repeat(24) + 'kiv-mcp-probe-token';
  const PROJECT_ID = '01J0000000000000000000PRB1';
  const project = ledgerProject(fixture, PROJECT_ID, 'tool-probe', ready);

  {
    const reference = new Client({ name: 'kiv-probe', version: '1.0.0' });
    await reference.connect(new StdioClientTransport({ command: process.execPath,
                                                       args: [fileURLToPath(import.meta.url), '--echo-server'] }));
    show('stdio echo (reference server)', await echo(reference));
    await reference.close();
    const client = new Client({ name: 'kiv-probe', version: '1.0.0' });
    await client.connect(new StdioClientTransport({ command: binary, args: ['--project', project] }));
    await probeKiv(client, 'stdio', {});
    await client.close();
  }
  {
    const http = createServer(async (req, res) => {
      const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined });
      const server = echoServer();
      res.on('close', () => { transport.close(); server.close(); });
      await server.connect(transport);
      let body = '';
      req.on('data', (d) => (body += d));
      req.on('end', () => transport.handleRequest(req, res, body ? JSON.parse(body) : undefined));
    });
    await new Promise((done) => http.listen(0, '127.0.0.1', done));
    const reference = new Client({ name: 'kiv-probe', version: '1.0.0' });
    await reference.connect(new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${http.address().port}/mcp`)));
    show('http echo (reference server)', await echo(reference));
    await reference.close();
    http.close();

    const registry = writeFile(tempDir('tool-probe-http'), 'registry.toml', registryText({
      projects: [{ key: 'p', root: project, id: PROJECT_ID }],
      clients: [{ id: 'prober', tokenEnv: 'KIV_PROBE_TOKEN', read: ['p'], more: 'write = ["p"]\n' }] }));
    const server = await startHttp(binary, ['--registry', registry, '--listen', '127.0.0.1:0'],
                                   { KIV_PROBE_TOKEN: TOKEN });
    const client = new Client({ name: 'kiv-probe', version: '1.0.0' });
    await client.connect(new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${server.port}/mcp`),
                                                           { requestInit: { headers: { Authorization: `Bearer ${TOKEN}` } } }));
    await probeKiv(client, 'http', { project: 'p' });
    await client.close();
    server.child.kill('SIGINT');
    await server.exited;
  }
}
