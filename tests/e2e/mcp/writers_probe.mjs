// Write probe: CLIENTS HTTP clients, each with a write grant and a kept-alive
// connection of its own, append events to one project for SECONDS seconds.
// Each names the revision it last learned (from its last append, or from the
// conflict that refused it) and a request id of its own, and tries again at
// once after any refusal. Beside them another client reads (kiv_work_ready)
// that project and a quiet one in turn. Prints the attempts, the appends,
// where the refusals went (revision conflicts, busy answers, others), the
// attempt and append times, and the reader's times on either project (the
// target: on the written one within 2x of the quiet one); it asserts nothing
// (speed is measured, not tested).
// Usage: node writers_probe.mjs KIV_MCP STORE_FIXTURE [CLIENTS] [SECONDS]
import { execFileSync } from 'node:child_process';
import { mkdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import http from 'node:http';
import { performance } from 'node:perf_hooks';
import { registryText, startHttp, tempDir, writeFile } from './server_support.mjs';

const [binary, fixture, clientsText = '50', secondsText = '10'] = process.argv.slice(2);
if (!binary || !fixture) {
  console.error('usage: node writers_probe.mjs KIV_MCP STORE_FIXTURE [CLIENTS] [SECONDS]');
  process.exit(2);
}
const count = Number(clientsText);
const seconds = Number(secondsText);

const work = tempDir('writers');
const project = join(work, 'project');
const quiet = join(work, 'quiet');
mkdirSync(project);
mkdirSync(quiet);
const projectId = '01J0000000000000000000HTPQ';
const quietId = '01J0000000000000000000HTQQ';
execFileSync(fixture, [project, projectId, 'ledger', '12']);
execFileSync(fixture, [quiet, quietId, 'ledger', '12']);
const clients = Array.from({ length: count }, (_, i) => ({
  id: `w${i}`, tokenEnv: `KIV_TOKEN_W${i}`, token: `w${i}-token-`.padEnd(40, 'x'), read: ['p'], more: 'write = ["p"]\n' }));
const reader = { id: 'reader', tokenEnv: 'KIV_TOKEN_READER', token: 'reader-token-'.padEnd(40, 'x'), read: ['p', 'q'] };
const registry = writeFile(work, 'registry.toml', registryText({
  projects: [{ key: 'p', root: project, id: projectId }, { key: 'q', root: quiet, id: quietId }],
  clients: [...clients, reader] }));
const server = await startHttp(binary, ['--registry', registry, '--listen', '127.0.0.1:0'],
                               Object.fromEntries([...clients, reader].map((c) => [c.tokenEnv, c.token])));

const call = (client, agent, name, args, key = 'p') => new Promise((resolve, reject) => {
  const body = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'tools/call', params: { name, arguments: { project: key, ...args } } });
  const req = http.request({ host: '127.0.0.1', port: server.port, method: 'POST', path: '/mcp', agent, headers: {
    Authorization: `Bearer ${client.token}`, 'Content-Type': 'application/json', Accept: 'application/json',
    'Content-Length': Buffer.byteLength(body) } }, (res) => {
    let data = '';
    res.on('data', (d) => (data += d));
    res.on('end', () => resolve({ status: res.statusCode, data }));
  });
  req.on('error', reject);
  req.end(body);
});

const quantile = (sorted, q) => (sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * q))] : NaN);
try {
  const first = JSON.parse((await call(clients[0], false, 'kiv_project_status', {})).data);
  const start = first.result.structuredContent.project_revision;
  const refusals = new Map();
  const attemptTimes = [];
  const appendTimes = [];
  let attempts = 0;
  let appends = 0;
  const until = performance.now() + seconds * 1000;
  // The reader's times, on the written project and on the quiet one, read in turn.
  const readTimes = { p: [], q: [] };
  const readAgent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const reading = (async () => {
    await new Promise((r) => setTimeout(r, 1000));  // once the writers are under way
    while (performance.now() < until) {
      for (const key of ['p', 'q']) {
        const t = performance.now();
        const answer = await call(reader, readAgent, 'kiv_work_ready', {}, key);
        if (answer.status === 200 && !JSON.parse(answer.data).result?.isError) readTimes[key].push(performance.now() - t);
      }
    }
    readAgent.destroy();
  })();
  await Promise.all([reading, ...clients.map(async (client) => {
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    let revision = start;
    let n = 0;
    let began = performance.now();
    while (performance.now() < until) {
      attempts++;
      const t = performance.now();
      const answer = await call(client, agent, 'kiv_event_append', {
        request_id: `${client.id}-${n}-${attempts}`, expected_revision: revision, event_type: 'note.added', summary: 'probe' });
      attemptTimes.push(performance.now() - t);
      let why;
      if (answer.status !== 200) {
        why = `HTTP ${answer.status}`;
      } else {
        const message = JSON.parse(answer.data);
        const report = message.result?.structuredContent;
        if (message.error) {
          why = message.error.message;
        } else if (!message.result.isError) {
          appends++;
          n++;
          revision = report.project_revision;
          appendTimes.push(performance.now() - began);
          began = performance.now();
          continue;
        } else {
          const actual = /actual (\d+)/.exec(report.message ?? '');
          if (actual) revision = Number(actual[1]);
          why = `${report.code}: ${(report.message ?? '').replace(/\d+/g, 'N')}`;
        }
      }
      refusals.set(why, (refusals.get(why) ?? 0) + 1);
    }
    agent.destroy();
  })]);
  attemptTimes.sort((a, b) => a - b);
  appendTimes.sort((a, b) => a - b);
  const ms = (x) => `${x.toFixed(1)} ms`;
  console.log(`${count} writers for ${seconds} s: ${attempts} attempts, ${appends} appends; ` +
              `attempt p50 ${ms(quantile(attemptTimes, 0.5))} p99 ${ms(quantile(attemptTimes, 0.99))}; ` +
              `append (from the first attempt) p50 ${ms(quantile(appendTimes, 0.5))} p99 ${ms(quantile(appendTimes, 0.99))}`);
  for (const [why, n] of [...refusals].sort((a, b) => b[1] - a[1])) console.log(`  ${n} refused: ${why}`);
  for (const key of ['p', 'q']) readTimes[key].sort((a, b) => a - b);
  const [written, still] = [readTimes.p, readTimes.q];
  console.log(`  another client's kiv_work_ready: on the written project p50 ${ms(quantile(written, 0.5))} ` +
              `p99 ${ms(quantile(written, 0.99))}, on a quiet one p50 ${ms(quantile(still, 0.5))} ` +
              `p99 ${ms(quantile(still, 0.99))} (${written.length} and ${still.length} reads; target p50 within ` +
              `2x: ${(quantile(written, 0.5) / quantile(still, 0.5)).toFixed(2)}x)`);
} finally {
  server.child.kill('SIGINT');
  await server.exited;
  rmSync(work, { recursive: true, force: true });
}
