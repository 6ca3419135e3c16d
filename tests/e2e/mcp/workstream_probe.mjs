// Latency probe of kiv_workstream as the npm SDK client sees it, beside
// kiv_work_ready on the same store in the same run: a project of ITEMS work
// items in two workstreams, kiv_workstream catalog pages (the first page and
// one continued by its cursor, 100 items each) and a context over Streamable
// HTTP with a bearer, and kiv_work_ready (limit 100) over stdio, the only
// transport that serves ordinary tools on a workstream project. Prints p50
// and p95 of each and the peak resident memory of each server process; it
// asserts nothing (speed is measured, not tested).
// Usage: node workstream_probe.mjs KIV_MCP WORKSTREAM_FIXTURE [ROUNDS] [ITEMS]
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { performance } from 'node:perf_hooks';
import { registryText, startHttp, tempDir, writeFile } from './server_support.mjs';
import { httpClient, stdioClient } from './tool_support.mjs';

const [binary, fixture, roundsText, itemsText] = process.argv.slice(2);
if (!binary || !fixture) {
  console.error('usage: node workstream_probe.mjs KIV_MCP WORKSTREAM_FIXTURE [ROUNDS] [ITEMS]');
  process.exit(2);
}
const rounds = Number(roundsText ?? 20);
const items = Number(itemsText ?? 10000);
const PROJECT_ID = '01J0000000000000000000WSB1';
const CORE = '01HZX3V8K9Q2M4N6P7R8S9T0W1';
const TOKEN = 'bench-'.padEnd(40, 'w');

const project = join(tempDir('workstream-probe'), 'project');
mkdirSync(project);
execFileSync(fixture, [project, PROJECT_ID, String(items)]);

const memory = (pid) => {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const kb = (key) => Number(new RegExp(`${key}:\\s+(\\d+) kB`).exec(status)[1]);
  return `rss ${(kb('VmRSS') / 1024).toFixed(1)} MiB, peak ${(kb('VmHWM') / 1024).toFixed(1)} MiB`;
};

async function timed(label, call) {
  const first = await call();
  if (first.isError && !first.structuredContent?.result) throw new Error(`${label}: ${JSON.stringify(first.structuredContent)}`);
  const times = [];
  for (let i = 0; i < rounds; ++i) {
    const start = performance.now();
    await call();
    times.push(performance.now() - start);
  }
  times.sort((a, b) => a - b);
  const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))].toFixed(1);
  console.log(`${label.padEnd(48)} p50 ${at(0.5).padStart(8)} ms   p95 ${at(0.95).padStart(8)} ms`);
  return first;
}

console.log(`${items} work items in two workstreams, ${rounds} rounds each`);
const { client: local, transport } = await stdioClient(binary, project);
try {
  console.log(`stdio kiv-mcp at start: ${memory(transport.pid)}`);
  await timed('kiv_work_ready limit 100 (stdio)', () =>
    local.callTool({ name: 'kiv_work_ready', arguments: { limit: 100 } }));
  console.log(`stdio kiv-mcp after: ${memory(transport.pid)}`);
} finally {
  await local.close();
}

const registry = writeFile(tempDir('workstream-probe-registry'), 'registry.toml', registryText({
  version: 2, projects: [{ key: 'p', root: project, id: PROJECT_ID }],
  clients: [{ id: 'reader', tokenEnv: 'KIV_PROBE_TOKEN', read: ['p'],
              more: `[[clients.workstreams]]\nproject = "p"\nworkstream_id = "${CORE}"\nauthority_version = 1\n` }] }));
const server = await startHttp(binary, ['--registry', registry, '--listen', '127.0.0.1:0'], { KIV_PROBE_TOKEN: TOKEN });
const client = await httpClient(server.port, TOKEN);
try {
  console.log(`HTTP kiv-mcp at start: ${memory(server.child.pid)}`);
  const call = (action, args, more = {}) =>
    client.callTool({ name: 'kiv_workstream', arguments: { project: 'p', protocol_version: 1, action, args, ...more } });
  const first = await timed('kiv_workstream catalog page 1 (HTTP)', () => call('catalog', { kind: 'work', limit: 100 }));
  const cursor = first.structuredContent.result.next_cursor;
  await timed('kiv_workstream catalog page 2 by cursor (HTTP)', () =>
    call('catalog', { kind: 'work', limit: 100, cursor }));
  await timed('kiv_workstream context C-0001 (HTTP)', () => call('context', {}, { work: 'C-0001' }));
  console.log(`HTTP kiv-mcp after: ${memory(server.child.pid)}`);
} finally {
  await client.close();
  server.child.kill('SIGINT');
  await server.exited;
}
