// Another client's reads beside many heavy clients of kiv-mcp's HTTP mode, on
// 127.0.0.1. A client "light" reads kiv_work_ready, each call on a new
// connection, of the project the heavy clients read ("p") and of one nobody
// else reads ("q"), both ledgers of ITEMS items; its p50/p99 are printed
// unloaded and beside:
// 1. 1, 4, 8 and 16 heavy clients, each looping CONNECTIONS concurrent
//    kiv_work_ready calls on p over kept-alive connections;
// 2. the most heavy clients, all of them and the light client reading the
//    largest answers kiv_work_ready gives (`limit` 100), beside the light
//    client's own unloaded reads of them;
// 3. the most heavy clients, the light client sending its reads of p and q
//    at once (each timed from its start), beside the same unloaded;
// 4. four clients each holding HOLDERS kept-alive connections from the light
//    client's own address, each connection looping kiv_work_ready on p: with
//    them the address is at its connection cap, so the light client's
//    connections must take a place.
// Beside each, the light calls refused (503, a busy answer or a connection
// error) and the heavy calls served per second; only the light reads answered
// are timed. The run fails only on an answer that is neither a result nor a
// refusal.
// Usage: node http_heavy_clients.mjs KIV_MCP STORE_FIXTURE [ci|full]
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import http from 'node:http';
import { performance } from 'node:perf_hooks';
import { Worker, isMainThread, parentPort, workerData } from 'node:worker_threads';
import { registryText, startHttp, tempDir, writeFile } from './server_support.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// The most items kiv_work_ready answers with, and so its largest answer.
const LARGE = 100;
const readOf = (key, limit) =>
  JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'tools/call',
                   params: { name: 'kiv_work_ready', arguments: limit ? { project: key, limit } : { project: key } } });

// One call of `token`'s client; resolves with what came of it: 'ok', 'busy' (a busy answer or 503), 'lost'
// (the connection ended without an answer) or 'failed' (any other answer). With `whole` false only the
// start of an answer is looked at, where a result and an error differ, and the rest is not kept.
const post = (port, token, body, { agent = false, whole = true, onAnswer } = {}) => new Promise((resolve) => {
  const req = http.request({ host: '127.0.0.1', port, method: 'POST', path: '/mcp', agent, headers: {
    Authorization: `Bearer ${token}`, 'Content-Type': 'application/json',
    Accept: 'application/json, text/event-stream', 'Content-Length': Buffer.byteLength(body) } }, (res) => {
    let data = '';
    res.on('data', (d) => { if (whole || data.length < 256) data += d; });
    res.on('end', () => {
      if (res.statusCode === 503) return resolve('busy');
      if (res.statusCode !== 200) return resolve('failed');
      if (!whole) {
        const error = /"error":\{[^}]*"message":"([^"]*)"/.exec(data.slice(0, 256));
        return resolve(error ? (/busy/.test(error[1]) ? 'busy' : 'failed') : 'ok');
      }
      const answer = JSON.parse(data);
      if (answer.error) return resolve(/busy/.test(answer.error.message) ? 'busy' : 'failed');
      if (onAnswer) onAnswer(Buffer.byteLength(data));
      resolve(answer.result && !answer.result.isError ? 'ok' : 'failed');
    });
    res.on('error', () => resolve('lost'));
  });
  req.setTimeout(60000, () => req.destroy(new Error('no answer in 60 s')));
  req.on('error', () => resolve('lost'));
  req.end(body);
});

// A load on a thread of its own, so that its answers do not hold up the light client's measures: `count`
// loops per client, each on a kept-alive connection of its client's agent, until told to stop.
if (!isMainThread) {
  const { port, tokens, count, limit } = workerData;
  const body = readOf('p', limit);
  let stop = false;
  let served = 0;
  let busy = 0;
  parentPort.on('message', () => { stop = true; });
  const loops = tokens.flatMap((token) => {
    const agent = new http.Agent({ keepAlive: true, maxSockets: count });
    return Array.from({ length: count }, async () => {
      while (!stop) {
        const outcome = await post(port, token, body, { agent, whole: false });
        if (outcome === 'ok') served++;
        else if (outcome === 'busy') busy++;
        else await sleep(100);
      }
      agent.destroy();
    });
  });
  await Promise.all(loops);
  parentPort.postMessage({ served, busy });
  process.exit(0);
}

const [binary, fixture, scaleName = 'ci'] = process.argv.slice(2);
if (!binary || !fixture) {
  console.error('usage: node http_heavy_clients.mjs KIV_MCP STORE_FIXTURE [ci|full]');
  process.exit(2);
}
const scales = {
  ci: { items: 50, connections: 4, heavy: [1, 4], holders: 16, rounds: 20, settle: 500 },
  full: { items: 3000, connections: 32, heavy: [1, 4, 8, 16], holders: 256, rounds: 150, settle: 3000 },
};
const scale = scales[scaleName];
if (!scale) {
  console.error(`unknown scale ${scaleName}`);
  process.exit(2);
}
const HEAVY = Array.from({ length: Math.max(...scale.heavy) }, (_, i) => `h${i}`);
const HOLDERS = ['k0', 'k1', 'k2', 'k3'];

const work = tempDir('heavy');
const projects = [
  { key: 'p', root: join(work, 'p'), id: '01J0000000000000000000HVYP' },
  { key: 'q', root: join(work, 'q'), id: '01J0000000000000000000HVYQ' },
];
for (const p of projects) {
  mkdirSync(p.root);
  execFileSync(fixture, [p.root, p.id, 'ledger', String(scale.items)]);
}
const names = ['light', ...HEAVY, ...HOLDERS];
const tokens = Object.fromEntries(names.map((n) => [n, `${n}-token-`.padEnd(40, 'x')]));
const variable = (n) => `KIV_TOKEN_${n.toUpperCase()}`;
const registry = writeFile(work, 'registry.toml', registryText({
  projects, clients: names.map((n) => ({ id: n, tokenEnv: variable(n), read: ['p', 'q'] })) }));
const server = await startHttp(binary, ['--registry', registry, '--listen', '127.0.0.1:0'],
                               Object.fromEntries(names.map((n) => [variable(n), tokens[n]])));
const port = server.port;

const READ = { p: readOf('p'), q: readOf('q') };
const LARGE_READ = { p: readOf('p', LARGE), q: readOf('q', LARGE) };

// The light client's reads of p and q, one after another, alternating, or with `together` both at once:
// p50/p99 of each read answered, and how many were refused.
async function lightReads({ reads = READ, together = false } = {}) {
  const times = { p: [], q: [] };
  let refused = 0;
  let failed = 0;
  const read = async (key) => {
    const start = performance.now();
    const outcome = await post(port, tokens.light, reads[key]);
    if (outcome === 'ok') times[key].push(performance.now() - start);
    if (outcome === 'busy' || outcome === 'lost') refused++;
    if (outcome === 'failed') failed++;
  };
  for (let i = 0; i < scale.rounds; i++) {
    if (together) {
      await Promise.all([read('p'), read('q')]);
    } else {
      await read('p');
      await read('q');
    }
  }
  const figures = (t) => {
    t.sort((a, b) => a - b);
    const at = (q) => t[Math.min(t.length - 1, Math.floor(t.length * q))] ?? NaN;
    return { p50: at(0.5), p99: at(0.99) };
  };
  return { p: figures(times.p), q: figures(times.q), refused, failed };
}

// The loops of `clients` on threads of their own, four clients to a thread, until ended.
function loopReads(clients, count, limit) {
  const started = performance.now();
  const workers = [];
  for (let i = 0; i < clients.length; i += 4)
    workers.push(new Worker(new URL(import.meta.url), { workerData: {
      port, tokens: clients.slice(i, i + 4).map((c) => tokens[c]), count, limit } }));
  const results = workers.map((w) => new Promise((resolve, reject) => { w.on('message', resolve); w.on('error', reject); }));
  return {
    async end() {
      const seconds = (performance.now() - started) / 1000;
      for (const w of workers) w.postMessage('stop');
      const counts = await Promise.all(results);
      const served = counts.reduce((n, c) => n + c.served, 0);
      return { perSecond: served / seconds, busy: counts.reduce((n, c) => n + c.busy, 0) };
    },
  };
}

const f = (x) => x.toFixed(1);
const line = (label, light, unloaded, heavy) =>
  console.log(`${label}: p ${f(light.p.p50)}/${f(light.p.p99)} ms (${f(light.p.p99 / unloaded.p.p99)}x), ` +
              `q ${f(light.q.p50)}/${f(light.q.p99)} ms (${f(light.q.p99 / unloaded.q.p99)}x); ` +
              `${light.refused} of ${2 * scale.rounds} refused, ${light.failed} failed` +
              (heavy ? `; the others served ${f(heavy.perSecond)} reads/s, ${heavy.busy} busy` : ''));
let failures = 0;
try {
  const bytes = {};
  for (const [kind, reads] of [['default', READ], ['large', LARGE_READ]])
    for (let i = 0; i < 6; i++)
      await post(port, tokens.light, reads[i % 2 ? 'q' : 'p'], { onAnswer: (n) => { bytes[kind] = n; } });
  const kb = (n) => `${Math.round(n / 1024)} KB`;
  const unloaded = await lightReads();
  console.log(`another client's kiv_work_ready p50/p99 of p (read by the others) and q (read by nobody ` +
              `else), ledgers of ${scale.items} items, answers of ${kb(bytes.default)}; target p99 within 3x unloaded`);
  line('unloaded', unloaded, unloaded);
  failures += unloaded.failed;
  const most = Math.max(...scale.heavy);
  const beside = (count) => `beside ${count} heavy client${count > 1 ? 's' : ''} x ${scale.connections} connections`;
  // One measure beside `count` heavy clients, which read with `limit`.
  const loaded = async (label, count, limit, measure, baseline) => {
    const load = loopReads(HEAVY.slice(0, count), scale.connections, limit);
    await sleep(scale.settle);
    const light = await measure();
    const heavy = await load.end();
    line(label, light, baseline, heavy);
    failures += light.failed;
    await sleep(1500);
  };
  for (const count of scale.heavy) await loaded(beside(count), count, undefined, () => lightReads(), unloaded);

  const large = await lightReads({ reads: LARGE_READ });
  line(`answers of ${kb(bytes.large)} (limit ${LARGE}), unloaded`, large, large);
  failures += large.failed;
  await loaded(`${beside(most)}, all answers of ${kb(bytes.large)}`, most, LARGE,
               () => lightReads({ reads: LARGE_READ }), large);

  const together = await lightReads({ together: true });
  line('two reads at once, unloaded', together, together);
  failures += together.failed;
  await loaded(`${beside(most)}, two reads at once`, most, undefined, () => lightReads({ together: true }), together);
  {
    const load = loopReads(HOLDERS, scale.holders);
    await sleep(scale.settle);
    const light = await lightReads();
    const heavy = await load.end();
    line(`beside ${HOLDERS.length} x ${scale.holders} kept-alive holders from its own address`, light, unloaded, heavy);
    failures += light.failed;
  }
} finally {
  server.child.kill('SIGINT');
  await server.exited;
}
if (failures) {
  console.log(`not ok - ${failures} of the light client's calls failed`);
  process.exit(1);
}
console.log('ok - every light call was answered');
