// kiv-mcp's HTTP mode under slow, idle and many clients, on loopback only and
// bounded in count and time. While SLOW connections send their body one byte
// a second and IDLE connections send nothing, a fresh keep-alive client pings
// and reads (kiv_work_ready); connection attempts past the per-peer cap that
// send nothing must each get 503 by their silent time, without a thread each;
// every slow or idle connection
// must be closed by its deadline. Then CLIENTS x CALLS read calls, and the
// server's memory before, after the load and after 5 s idle.
// The checks of what must happen fail the run; the latency and memory figures
// are printed (speed is measured, not tested).
// Usage: node http_load.mjs KIV_MCP STORE_FIXTURE [ci|full]
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import http from 'node:http';
import net from 'node:net';
import { performance } from 'node:perf_hooks';
import { registryText, sortedTimes, startHttp, tempDir, writeFile } from './server_support.mjs';

const [binary, fixture, scaleName = 'ci'] = process.argv.slice(2);
if (!binary || !fixture) {
  console.error('usage: node http_load.mjs KIV_MCP STORE_FIXTURE [ci|full]');
  process.exit(2);
}
const scales = {
  ci: { slow: 100, idle: 100, over: 200, rounds: 100, clients: 10, calls: 10 },
  full: { slow: 1000, idle: 1000, over: 2000, rounds: 400, clients: 50, calls: 40 },
};
const scale = scales[scaleName];
// The server's own limits: a request body must end 10 s after its head, an idle
// connection ends after 10 s, one that sends nothing after 2 s, one peer address
// holds at most 1024 connections and one client 256.
const BODY_DEADLINE_MS = 10000;
const IDLE_MS = 10000;
const SILENT_MS = 2000;
const PER_PEER = 1024;
const PER_CLIENT = 256;
const SLACK_MS = 2500;

const failures = [];
const expect = (ok, what) => { if (!ok) failures.push(what); };
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const work = tempDir('load');
const project = join(work, 'project');
mkdirSync(project);
const projectId = '01J0000000000000000000HTPQ';
execFileSync(fixture, [project, projectId, 'ledger', '50']);
const token = 'load-token-'.padEnd(40, 'x');
// The clients that fill one peer address, as many as it takes at their own cap.
const fillers = Array.from({ length: PER_PEER / PER_CLIENT }, (_, i) => ({ id: `fill${i}`, token: `fill${i}-token-`.padEnd(40, 'x') }));
const registry = writeFile(work, 'registry.toml', registryText({
  projects: [{ key: 'p', root: project, id: projectId }],
  clients: [{ id: 'load', tokenEnv: 'KIV_LOAD_TOKEN', read: ['p'] },
            ...fillers.map((c) => ({ id: c.id, tokenEnv: `KIV_${c.id.toUpperCase()}_TOKEN`, read: ['p'] }))] }));
const server = await startHttp(binary, ['--registry', registry, '--listen', '127.0.0.1:0'], {
  KIV_LOAD_TOKEN: token, ...Object.fromEntries(fillers.map((c) => [`KIV_${c.id.toUpperCase()}_TOKEN`, c.token])) });
const port = server.port;

function status(field) {
  const text = readFileSync(`/proc/${server.child.pid}/status`, 'utf8');
  return Number(new RegExp(`^${field}:\\s+(\\d+)`, 'm').exec(text)[1]);
}
const rssMb = () => (status('VmRSS') / 1024).toFixed(1);

const headers = {
  Authorization: `Bearer ${token}`, 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream',
};

// A client with one kept-alive connection from the given loopback address.
function client(localAddress = '127.0.0.1') {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1, localAddress });
  let id = 0;
  const post = (method, params) => new Promise((resolve, reject) => {
    const body = JSON.stringify({ jsonrpc: '2.0', id: ++id, method, params });
    const req = http.request({ host: '127.0.0.1', port, method: 'POST', path: '/mcp', agent,
                               headers: { ...headers, 'Content-Length': Buffer.byteLength(body) } }, (res) => {
      let data = '';
      res.on('data', (d) => (data += d));
      res.on('end', () => (res.statusCode === 200 ? resolve(JSON.parse(data)) : reject(new Error(`${res.statusCode} ${data}`))));
    });
    req.setTimeout(30000, () => req.destroy(new Error('no answer in 30 s')));
    req.on('error', reject);
    req.end(body);
  });
  return {
    ping: () => post('ping', {}),
    read: async () => {
      const answer = await post('tools/call', { name: 'kiv_work_ready', arguments: { project: 'p' } });
      if (!answer.result || answer.result.isError) throw new Error(JSON.stringify(answer).slice(0, 300));
      return answer;
    },
    close: () => agent.destroy(),
  };
}

async function timed(call, rounds) {
  const times = await sortedTimes(call, rounds);
  const at = (q) => times[Math.min(times.length - 1, Math.floor(times.length * q))].toFixed(2);
  return { p50: at(0.5), p99: at(0.99) };
}

// A connection from a loopback address; resolves once connected.
function open(localAddress) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ port, host: '127.0.0.1', localAddress });
    socket.on('connect', () => resolve(socket));
    socket.on('error', reject);
  });
}

// Connections held open, spread over eight loopback addresses so that no peer reaches its cap.
async function hold(count, head) {
  const held = [];
  for (let i = 0; i < count; i += 100) {
    const batch = await Promise.all(Array.from({ length: Math.min(100, count - i) },
                                               (_, j) => open(`127.0.0.${2 + ((i + j) % 8)}`)));
    for (const socket of batch) {
      const entry = { socket, opened: performance.now(), closed: null, answer: '' };
      socket.on('data', (d) => (entry.answer += d));
      socket.on('close', () => (entry.closed = performance.now()));
      socket.on('error', () => {});
      if (head) socket.write(head);
      held.push(entry);
    }
  }
  return held;
}

try {
  const fresh = client();
  await fresh.ping();
  await fresh.read();
  const unloaded = { ping: await timed(fresh.ping, scale.rounds), read: await timed(fresh.read, scale.rounds) };
  const rssIdle = rssMb();
  const threadsIdle = status('Threads');

  const slowHead = `POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nAuthorization: Bearer ${token}\r\n` +
                   'Content-Type: application/json\r\nAccept: application/json\r\nContent-Length: 200\r\n\r\n';
  const slow = await hold(scale.slow, slowHead);
  const idle = await hold(scale.idle, null);
  const trickle = setInterval(() => { for (const s of slow) if (!s.closed) s.socket.write('x'); }, 1000);
  await sleep(500);

  const loaded = { ping: await timed(fresh.ping, scale.rounds), read: await timed(fresh.read, scale.rounds) };

  // One peer filled to its cap with connections of clients at their own cap that have each been answered
  // (so none gives way to a newcomer that shows no token), then attempts past it that send nothing: each is
  // answered 503 once its silent time is out, and closed.
  const ping = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'ping' });
  const answered = async (i) => {
    const socket = await open('127.0.0.20');
    await new Promise((resolve) => {
      socket.once('data', resolve);
      socket.write(`POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer ${fillers[i % fillers.length].token}\r\n` +
                   `Content-Type: application/json\r\nAccept: application/json\r\nContent-Length: ${ping.length}\r\n\r\n${ping}`);
    });
    return socket;
  };
  const fill = [];
  for (let i = 0; i < PER_PEER; i += 100)
    fill.push(...await Promise.all(Array.from({ length: Math.min(100, PER_PEER - i) }, (_, j) => answered(i + j))));
  for (const s of fill) s.on('error', () => {});
  await sleep(200);
  // The fill's answers may have started handler threads (a bounded pool); held connections add none.
  const threadsFilled = status('Threads');
  const attempts = [];
  for (let i = 0; i < scale.over; i += 200) {
    const batch = await Promise.all(Array.from({ length: Math.min(200, scale.over - i) }, () => open('127.0.0.20')));
    for (const socket of batch) {
      const entry = { socket, answer: '', closed: null };
      socket.on('data', (d) => (entry.answer += d));
      socket.on('close', () => (entry.closed = performance.now()));
      socket.on('error', () => {});
      attempts.push(entry);
    }
  }
  const threadsLoaded = status('Threads');
  await sleep(SILENT_MS + 1000);
  const answered503 = attempts.filter((a) => a.answer.startsWith('HTTP/1.1 503 ')).length;
  const closedOver = attempts.filter((a) => a.closed !== null).length;
  expect(answered503 === scale.over, `${answered503} of ${scale.over} attempts over the cap answered 503`);
  expect(closedOver === scale.over, `${closedOver} of ${scale.over} attempts over the cap closed`);
  expect(threadsLoaded <= threadsFilled + 8,
         `threads ${threadsIdle} idle, ${threadsFilled} after the fill, ${threadsLoaded} with every connection held`);
  for (const s of fill) s.destroy();

  // Every slow and idle connection ends by its deadline.
  const deadline = Math.max(BODY_DEADLINE_MS, IDLE_MS) + SLACK_MS;
  const started = performance.now();
  while ([...slow, ...idle].some((s) => !s.closed) && performance.now() - started < deadline) await sleep(200);
  clearInterval(trickle);
  const late = (list, limit) => list.filter((s) => s.closed === null || s.closed - s.opened > limit + SLACK_MS).length;
  expect(late(slow, BODY_DEADLINE_MS) === 0, `${late(slow, BODY_DEADLINE_MS)} slow connections outlived their deadline`);
  expect(late(idle, IDLE_MS) === 0, `${late(idle, IDLE_MS)} idle connections outlived their idle time`);
  for (const s of [...slow, ...idle]) s.socket.destroy();

  // Many clients at once, then idle.
  const clients = Array.from({ length: scale.clients }, () => client());
  await Promise.all(clients.map(async (c) => { for (let i = 0; i < scale.calls; i++) await c.read(); }));
  for (const c of clients) c.close();
  const rssLoaded = rssMb();
  await sleep(5000);
  const rssRested = rssMb();
  await fresh.ping();
  fresh.close();

  console.log(`scale ${scaleName}: ${scale.slow} slow-body and ${scale.idle} idle connections held, ` +
              `${scale.over} attempts over the per-peer cap`);
  console.log(`unloaded: ping p50 ${unloaded.ping.p50} ms p99 ${unloaded.ping.p99} ms; ` +
              `kiv_work_ready p50 ${unloaded.read.p50} ms p99 ${unloaded.read.p99} ms`);
  console.log(`loaded:   ping p50 ${loaded.ping.p50} ms p99 ${loaded.ping.p99} ms; ` +
              `kiv_work_ready p50 ${loaded.read.p50} ms p99 ${loaded.read.p99} ms`);
  console.log(`threads: ${threadsIdle} idle, ${threadsLoaded} with every connection held`);
  console.log(`RSS: ${rssIdle} MB idle, ${rssLoaded} MB after ${scale.clients} x ${scale.calls} calls, ` +
              `${rssRested} MB after 5 s idle`);
} finally {
  server.child.kill('SIGINT');
  await server.exited;
  rmSync(work, { recursive: true, force: true });
}
if (failures.length) {
  for (const f of failures) console.log(`not ok - ${f}`);
  process.exit(1);
}
console.log('ok - every check held');
