// Latency probe of kiv-mcp's request handler as the npm SDK client sees it:
// p50 and p95 of tools/list (grouped and flat exposure) and of a tool call that
// comes back as an error result, over stdio and over Streamable HTTP with a
// bearer token. Prints the figures; it asserts nothing (speed is measured, not tested).
// Usage: node handler_probe.mjs KIV_MCP STORE_FIXTURE [ROUNDS]
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { latency, probeRegistry, startHttp, tempDir } from './server_support.mjs';

const [binary, fixture, roundsText] = process.argv.slice(2);
if (!binary || !fixture) {
  console.error('usage: node handler_probe.mjs KIV_MCP STORE_FIXTURE [ROUNDS]');
  process.exit(2);
}
const rounds = Number(roundsText ?? 1000);

const measure = (call) => latency(call, rounds, 200);

const show = (what, { p50, p95 }) =>
  console.log(`${what.padEnd(34)} p50 ${p50.toFixed(3)} ms  p95 ${p95.toFixed(3)} ms  (${rounds} rounds)`);

async function probe(transport, mode, exposure, callArguments) {
  const client = new Client({ name: 'kiv-probe', version: '1.0.0' });
  await client.connect(transport);
  show(`${mode} tools/list ${exposure}`, await measure(() => client.listTools()));
  if (callArguments) {
    show(`${mode} tools/call error result`, await measure(async () => {
      const r = await client.callTool({ name: 'kiv_work_get', arguments: callArguments });
      if (!r.isError) throw new Error('expected an error result');
    }));
  }
  await client.close();
}

const work = tempDir('handler-probe');
for (const exposure of ['grouped', 'flat']) {
  const env = { KIV_MCP_TOOL_EXPOSURE_MODE: exposure === 'flat' ? 'flat' : '' };
  await probe(new StdioClientTransport({ command: binary, args: ['--project', work], env }), 'stdio', exposure,
              exposure === 'grouped' ? { work: 'W-1' } : null);
}

const { registry, token, env } = probeRegistry(fixture, work);
for (const exposure of ['grouped', 'flat']) {
  const server = await startHttp(binary, ['--registry', registry, '--listen', '127.0.0.1:0'],
                                 { ...env, KIV_MCP_TOOL_EXPOSURE_MODE: exposure === 'flat' ? 'flat' : '' });
  const transport = new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${server.port}/mcp`),
                                                      { requestInit: { headers: { Authorization: `Bearer ${token}` } } });
  await probe(transport, 'http', exposure, exposure === 'grouped' ? { project: 'p', work: 'W-1' } : null);
  server.child.kill('SIGINT');
  await server.exited;
}
