// kiv-mcp's HTTP mode while one local process holds connections it never
// uses, and while clients send bodies they never finish; loopback only,
// bounded in count and time. HOLD connections from 127.0.0.1, the clients'
// own address, send nothing and are reopened as soon as the server closes
// them; meanwhile a client on 127.0.0.1 pings and reads (kiv_work_ready), each
// call on a new connection, and every call must be answered. Then PARTIAL
// connections each declare a 2 MiB body and send all of it but its last
// byte: the server's RSS while they are held and after they close.
// The checks of what must happen fail the run; the latency and memory figures
// are printed beside their targets (speed is measured, not tested).
// Usage: node http_fairness.mjs KIV_MCP STORE_FIXTURE [ci|full]
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import http from 'node:http';
import net from 'node:net';
import { performance } from 'node:perf_hooks';
import { registryText, sortedTimes, startHttp, tempDir, writeFile } from './server_support.mjs';

const [binary, fixture, scaleName = 'ci'] = process.argv.slice(2);
if (!binary || !fixture) {
  console.error('usage: node http_fairness.mjs KIV_MCP STORE_FIXTURE [ci|full]');
  process.exit(2);
}
const scales = {
  ci: { hold: 1024, rounds: 50, partial: 100 },
  full: { hold: 1024, rounds: 400, partial: 500 },
};
const scale = scales[scaleName];
const BODY = 2097152;
// The memory the README states: 64 MiB of bodies in flight over the idle figure, with room for the connections.
const RSS_BOUND_MB = 160;

const failures = [];
const expect = (ok, what) => { if (!ok) failures.push(what); };
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const work = tempDir('fairness');
const project = join(work, 'project');
mkdirSync(project);
const projectId = '01J0000000000000000000HTPQ';
execFileSync(fixture, [project, projectId, 'ledger', '50']);
const token = 'fair-token-'.padEnd(40, 'x');
const registry = writeFile(work, 'registry.toml', registryText({
  projects: [{ key: 'p', root: project, id: projectId }], clients: [{ id: 'fair', tokenEnv: 'KIV_FAIR_TOKEN', read: ['p'] }] }));
const server = await startHttp(binary, ['--registry', registry, '--listen', '127.0.0.1:0'], { KIV_FAIR_TOKEN: token });
const port = server.port;
const rssMb = () => Number(/^VmRSS:\s+(\d+)/m.exec(readFileSync(`/proc/${server.child.pid}/status`, 'utf8'))[1]) / 1024;

const headers = {
  Authorization: `Bearer ${token}`, 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream',
};
let id = 0;
// One call on a new connection from 127.0.0.1.
const post = (method, params) => new Promise((resolve, reject) => {
  const body = JSON.stringify({ jsonrpc: '2.0', id: ++id, method, params });
  const req = http.request({ host: '127.0.0.1', port, method: 'POST', path: '/mcp', agent: false,
                             headers: { ...headers, 'Content-Length': Buffer.byteLength(body) } }, (res) => {
    let data = '';
    res.on('data', (d) => (data += d));
    res.on('end', () => (res.statusCode === 200 ? resolve(JSON.parse(data)) : reject(new Error(`${res.statusCode} ${data}`))));
  });
  req.setTimeout(30000, () => req.destroy(new Error('no answer in 30 s')));
  req.on('error', reject);
  req.end(body);
});
const ping = () => post('ping', {});
const read = async () => {
  const answer = await post('tools/call', { name: 'kiv_work_ready', arguments: { project: 'p' } });
  if (!answer.result || answer.result.isError) throw new Error(JSON.stringify(answer).slice(0, 300));
};
async function timed(call, rounds) {
  let failed = 0;
  const times = await sortedTimes(async () => { try { await call(); } catch { failed++; } }, rounds);
  const at = (q) => times[Math.min(times.length - 1, Math.floor(times.length * q))];
  return { p50: at(0.5), p99: at(0.99), failed };
}

// Holders from 127.0.0.1 that send nothing and reopen whenever closed, until `stop`.
function holders(count, until) {
  let opened = 0;
  const live = new Set();
  const one = () => {
    if (performance.now() > until.at) return;
    const socket = net.connect({ port, host: '127.0.0.1', localAddress: '127.0.0.1' });
    opened++;
    live.add(socket);
    socket.on('error', () => {});
    socket.on('close', () => { live.delete(socket); setTimeout(one, 0); });
  };
  for (let i = 0; i < count; i++) one();
  return { opened: () => opened, close: () => { until.at = 0; for (const s of live) s.destroy(); } };
}

// A connection that declares a 2 MiB body and sends all of it but its last byte.
function partial() {
  return new Promise((resolve) => {
    const socket = net.connect({ port, host: '127.0.0.1' });
    const entry = { socket, answer: '' };
    socket.on('error', () => {});
    socket.on('data', (d) => (entry.answer += d));
    socket.on('connect', () => {
      socket.write(`POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer ${token}\r\n` +
                   `Content-Type: application/json\r\nAccept: application/json\r\nContent-Length: ${BODY}\r\n\r\n`);
      socket.write(Buffer.alloc(BODY - 1, 0x20), () => resolve(entry));
      setTimeout(() => resolve(entry), 3000);
    });
  });
}

try {
  await ping();
  await read();
  const unloaded = { ping: await timed(ping, scale.rounds), read: await timed(read, scale.rounds) };
  const rssIdle = rssMb();

  const until = { at: performance.now() + 120000 };
  const held = holders(scale.hold, until);
  await sleep(3000);  // past the silent time: the holders have been closed and reopened
  const loaded = { ping: await timed(ping, scale.rounds), read: await timed(read, scale.rounds) };
  const reopened = held.opened();
  held.close();
  expect(loaded.ping.failed === 0, `${loaded.ping.failed} of ${scale.rounds} pings failed beside the holders`);
  expect(loaded.read.failed === 0, `${loaded.read.failed} of ${scale.rounds} reads failed beside the holders`);
  await sleep(2500);

  const bodies = [];
  for (let i = 0; i < scale.partial; i += 50)
    bodies.push(...await Promise.all(Array.from({ length: Math.min(50, scale.partial - i) }, partial)));
  await sleep(500);
  const rssHeld = rssMb();
  const busy = bodies.filter((b) => b.answer.startsWith('HTTP/1.1 503 ')).length;
  const pending = bodies.filter((b) => b.answer === '').length;
  expect(busy + pending === scale.partial, `${scale.partial - busy - pending} partial bodies got another answer`);
  expect(busy > 0, 'no partial body was refused');
  for (const b of bodies) b.socket.destroy();
  await sleep(3000);
  const rssAfter = rssMb();
  await ping();

  const f = (x) => x.toFixed(2);
  console.log(`scale ${scaleName}: ${scale.hold} silent connections from 127.0.0.1 held and reopened (${reopened} opened)`);
  console.log(`unloaded: ping p50 ${f(unloaded.ping.p50)} ms p99 ${f(unloaded.ping.p99)} ms; ` +
              `kiv_work_ready p50 ${f(unloaded.read.p50)} ms p99 ${f(unloaded.read.p99)} ms`);
  console.log(`loaded:   ping p50 ${f(loaded.ping.p50)} ms p99 ${f(loaded.ping.p99)} ms (target 50 ms); ` +
              `kiv_work_ready p50 ${f(loaded.read.p50)} ms p99 ${f(loaded.read.p99)} ms ` +
              `(target ${f(2 * unloaded.read.p99)} ms)`);
  console.log(`partial 2 MiB bodies: ${scale.partial} sent, ${pending} held, ${busy} answered 503`);
  console.log(`RSS: ${rssIdle.toFixed(1)} MB idle, ${rssHeld.toFixed(1)} MB with the bodies held ` +
              `(bound ${RSS_BOUND_MB} MB), ${rssAfter.toFixed(1)} MB after they closed (target ${(2 * rssIdle).toFixed(1)} MB)`);
} finally {
  server.child.kill('SIGINT');
  await server.exited;
}
if (failures.length) {
  for (const f of failures) console.log(`not ok - ${f}`);
  process.exit(1);
}
console.log('ok - every check held');
