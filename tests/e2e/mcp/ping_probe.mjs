// Latency probe: the median round trip of an MCP `ping` from the npm SDK
// client to kiv-mcp, over stdio and over Streamable HTTP. Prints the figures;
// it asserts nothing (speed is measured, not tested).
// Usage: node ping_probe.mjs KIV_MCP STORE_FIXTURE [ROUNDS]
import { performance } from 'node:perf_hooks';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { probeRegistry, startHttp, tempDir } from './server_support.mjs';

const [binary, fixture, roundsText] = process.argv.slice(2);
const rounds = Number(roundsText ?? 2000);

async function probe(client) {
  for (let i = 0; i < 200; i++) await client.ping();
  const times = [];
  for (let i = 0; i < rounds; i++) {
    const start = performance.now();
    await client.ping();
    times.push(performance.now() - start);
  }
  times.sort((a, b) => a - b);
  return { p50: times[Math.floor(times.length / 2)], p90: times[Math.floor(times.length * 0.9)] };
}

const show = (mode, { p50, p90 }) => console.log(`${mode}: ping p50 ${p50.toFixed(3)} ms, p90 ${p90.toFixed(3)} ms (${rounds} rounds)`);

const work = tempDir('probe');
{
  const client = new Client({ name: 'kiv-probe', version: '1.0.0' });
  await client.connect(new StdioClientTransport({ command: binary, args: ['--project', work] }));
  show('stdio', await probe(client));
  await client.close();
}
{
  const { registry, token, env } = probeRegistry(fixture, work);
  const server = await startHttp(binary, ['--registry', registry, '--listen', '127.0.0.1:0'], env);
  const client = new Client({ name: 'kiv-probe', version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${server.port}/mcp`),
                                                          { requestInit: { headers: { Authorization: `Bearer ${token}` } } }));
  show('http', await probe(client));
  await client.close();
  server.child.kill('SIGINT');
  await server.exited;
}
