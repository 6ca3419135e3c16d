// kiv-mcp's HTTP mode while other clients hold what the server has; loopback
// only, bounded in count and time. A client "fair" on 127.0.0.1 pings and
// reads (kiv_work_ready), each call on a new connection, and every call must
// be answered, beside:
// 1. HOLD connections from 127.0.0.1 that send nothing and are reopened as
//    soon as the server closes them;
// 2. the holders with tokens, all at once: HOLD kept-alive connections over
//    four clients, each pinging every 8 s (under the idle time) and reopened
//    a second after the server closes it; BODIES chunked bodies over the same
//    four clients that send a byte a second and never end; and four more
//    clients each looping READS concurrent reads of a ledger of ITEMS items;
// 3. SLOW connections that ask for a kiv_work_ready answer and read none of
//    it: the server's RSS and threads while they are held;
// 4. PARTIAL connections that each declare a 2 MiB body and send all of it
//    but its last byte: the server's RSS while they are held and after;
// 5. BATCHES connections of each of four clients that send a batch of 164
//    listings (about 8.4 MB of answers each) and read nothing of it for a
//    while: every request running at once takes its answer from its client's
//    share, so the answers held stay within the shares;
// 6. bodies of many values from four clients at their body shares: 2 MiB
//    bodies of 699,050 empty objects (refused before they are read), 2 MiB
//    bodies of 32,767 (what each is read into counts against the same
//    shares), then requests of 340,000 empty objects in 1 MB, as dense as
//    a tool call's arguments at their cap, each read into about 33 MiB,
//    past its client's share: read while the client holds no other body;
// 7. the four holder clients on every place of their address (256 kept-alive
//    connections each), each connection looping reads, many of them answered
//    busy and held a second: the fair client's new connections from that
//    address find a place, taken from a connection whose answer is held.
// The checks of what must happen fail the run, and so does an RSS past the
// memory bound while any of these is held (a bound, with its margin, is a
// correctness property); the latency figures and the RSS after the load are
// printed beside their targets (speed is measured, not tested).
// Usage: node http_fairness.mjs KIV_MCP STORE_FIXTURE [ci|full] [sanitized]
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { join } from 'node:path';
import http from 'node:http';
import net from 'node:net';
import { cpus } from 'node:os';
import { performance } from 'node:perf_hooks';
import { registryText, sortedTimes, startHttp, tempDir, writeFile } from './server_support.mjs';

const [binary, fixture, scaleName = 'ci', build = 'optimised'] = process.argv.slice(2);
if (!binary || !fixture) {
  console.error('usage: node http_fairness.mjs KIV_MCP STORE_FIXTURE [ci|full] [sanitized]');
  process.exit(2);
}
const scales = {
  ci: { hold: 1024, bodies: 32, reads: 8, items: 50, rounds: 50, slow: 200, partial: 100, batches: 8, newcomers: 50 },
  full: { hold: 1024, bodies: 32, reads: 32, items: 3000, rounds: 400, slow: 1000, partial: 500, batches: 32,
          newcomers: 400 },
};
const scale = scales[scaleName];
const BODY = 2097152;
// The memory the README states, over what the server holds idle once it has served its first calls:
// the shares of bodies and answers, what each tool call running at once and each thread that answers
// requests holds, and the page cache of each kept read connection (SQLite's default of about 2 MB, or the
// whole store where it is smaller: reads do not map the store file). A sanitized build keeps a
// shadow of what it maps and a quarantine of what it frees (held to 32 MB here), so its bound is the
// same load on three times the memory.
const sanitized = build === 'sanitized';
// In MiB, as the RSS is read.
const SHARES_MB = 64 + 32;
const CALL_MB = 8;
const REQUEST_THREAD_MB = 0.5;
const REQUEST_THREADS = 128;
const READ_CONNECTIONS = 8;
const PAGE_CACHE_MB = 2000 / 1024;
const toolCallsRunning = Math.min(64, Math.max(2, Math.floor(cpus().length / 2) + 1));
const memoryBound = (idleMb, storeMb) => {
  const bound = idleMb + SHARES_MB + toolCallsRunning * CALL_MB + REQUEST_THREADS * REQUEST_THREAD_MB +
                READ_CONNECTIONS * Math.min(PAGE_CACHE_MB, storeMb);
  return sanitized ? 3 * bound + 32 : bound;
};
let RSS_BOUND_MB = 0;
const HOLDERS = ['h0', 'h1', 'h2', 'h3'];
const READERS = ['r0', 'r1', 'r2', 'r3'];
const BATCHERS = ['b0', 'b1', 'b2', 'b3'];

const failures = [];
const expect = (ok, what) => { if (!ok) failures.push(what); };
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const work = tempDir('fairness');
const project = join(work, 'project');
mkdirSync(project);
const projectId = '01J0000000000000000000HTPQ';
execFileSync(fixture, [project, projectId, 'ledger', String(scale.items)]);
const names = ['fair', 'slow', ...HOLDERS, ...READERS, ...BATCHERS];
const tokens = Object.fromEntries(names.map((n) => [n, `${n}-token-`.padEnd(40, 'x')]));
const registry = writeFile(work, 'registry.toml', registryText({
  projects: [{ key: 'p', root: project, id: projectId }],
  clients: names.map((n) => ({ id: n, tokenEnv: `KIV_TOKEN_${n.toUpperCase()}`, read: ['p'] })) }));
const quarantine = sanitized ? { ASAN_OPTIONS: `${process.env.ASAN_OPTIONS ?? ''}:quarantine_size_mb=32` } : {};
// The flat exposure lists every tool, the largest listing (about 51 KB): a batch of 164 answers 8.4 MB.
const server = await startHttp(binary, ['--registry', registry, '--listen', '127.0.0.1:0'],
                               { ...Object.fromEntries(names.map((n) => [`KIV_TOKEN_${n.toUpperCase()}`, tokens[n]])),
                                 KIV_MCP_TOOL_EXPOSURE_MODE: 'flat', ...quarantine });
const port = server.port;
const status = (field) =>
  Number(new RegExp(`^${field}:\\s+(\\d+)`, 'm').exec(readFileSync(`/proc/${server.child.pid}/status`, 'utf8'))[1]);
const rssMb = () => status('VmRSS') / 1024;
// The highest RSS seen, sampled every 100 ms until the returned stop is called.
function rssWatch() {
  let peak = rssMb();
  const timer = setInterval(() => { peak = Math.max(peak, rssMb()); }, 100);
  return () => { clearInterval(timer); return Math.max(peak, rssMb()); };
}
const withinBound = (peak, what) =>
  expect(peak <= RSS_BOUND_MB, `RSS ${peak.toFixed(1)} MB ${what}, past the bound of ${RSS_BOUND_MB} MB`);

const rpc = (method, params) => JSON.stringify({ jsonrpc: '2.0', id: 1, method, params });
const PING = rpc('ping', {});
const READ = rpc('tools/call', { name: 'kiv_work_ready', arguments: { project: 'p' } });
const rawHead = (name, framing) =>
  `POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer ${tokens[name]}\r\n` +
  `Content-Type: application/json\r\nAccept: application/json\r\n${framing}\r\n`;
const rawRequest = (name, body) => rawHead(name, `Content-Length: ${Buffer.byteLength(body)}\r\n`) + body;

// One call of `name`, on a new connection unless an agent is given.
const post = (name, body, agent = false) => new Promise((resolve, reject) => {
  const req = http.request({ host: '127.0.0.1', port, method: 'POST', path: '/mcp', agent, headers: {
    Authorization: `Bearer ${tokens[name]}`, 'Content-Type': 'application/json',
    Accept: 'application/json, text/event-stream', 'Content-Length': Buffer.byteLength(body) } }, (res) => {
    let data = '';
    res.on('data', (d) => (data += d));
    res.on('end', () => (res.statusCode === 200 ? resolve(JSON.parse(data)) : reject(new Error(`${res.statusCode} ${data}`))));
  });
  req.setTimeout(30000, () => req.destroy(new Error('no answer in 30 s')));
  req.on('error', reject);
  req.end(body);
});
const ping = async () => {
  const answer = await post('fair', PING);
  if (answer.error) throw new Error(JSON.stringify(answer));
};
const read = async () => {
  const answer = await post('fair', READ);
  if (!answer.result || answer.result.isError) throw new Error(JSON.stringify(answer).slice(0, 300));
};
async function timed(call, rounds) {
  const errors = [];
  const times = await sortedTimes(async () => { try { await call(); } catch (e) { errors.push(e.message); } }, rounds);
  const at = (q) => times[Math.min(times.length - 1, Math.floor(times.length * q))];
  return { p50: at(0.5), p99: at(0.99), failed: errors.length, first: errors[0] };
}
const served = (figures, what, beside) =>
  expect(figures.failed === 0, `${figures.failed} of ${scale.rounds} ${what} failed beside ${beside}: ${figures.first}`);

// Connections kept open until `until.at`: `open` makes one, and each is made again `delay` ms after it closes.
function keep(count, open, delay, until) {
  let opened = 0;
  const live = new Set();
  const one = (i) => {
    if (performance.now() > until.at) return;
    const socket = open(i);
    opened++;
    live.add(socket);
    socket.on('error', () => {});
    socket.on('close', () => { live.delete(socket); setTimeout(() => one(i), delay); });
  };
  for (let i = 0; i < count; i++) one(i);
  return { opened: () => opened, close: () => { until.at = 0; for (const s of live) s.destroy(); } };
}
const connect = () => net.connect({ port, host: '127.0.0.1', localAddress: '127.0.0.1' });

// A kept-alive connection of a holder client that pings every 8 s.
function holder(i) {
  const socket = connect();
  const request = rawRequest(HOLDERS[i % HOLDERS.length], PING);
  const timer = setInterval(() => socket.write(request), 8000);
  socket.on('connect', () => socket.write(request));
  socket.on('data', () => {});
  socket.on('close', () => clearInterval(timer));
  return socket;
}

// A chunked body of a holder client that sends a byte a second and never ends.
function trickle(i) {
  const socket = connect();
  const timer = setInterval(() => socket.write('1\r\n \r\n'), 1000);
  socket.on('connect', () => socket.write(rawHead(HOLDERS[i % HOLDERS.length], 'Transfer-Encoding: chunked\r\n')));
  socket.on('data', () => {});
  socket.on('close', () => clearInterval(timer));
  return socket;
}

// A connection that asks for a kiv_work_ready answer and reads none of it.
function unread() {
  return new Promise((resolve) => {
    const socket = connect();
    socket.on('error', () => {});
    socket.on('connect', () => { socket.write(rawRequest('slow', READ)); socket.pause(); resolve(socket); });
  });
}

// A connection that declares a 2 MiB body and sends all of it but its last byte.
function partial() {
  return new Promise((resolve) => {
    const socket = net.connect({ port, host: '127.0.0.1' });
    const entry = { socket, answer: '' };
    socket.on('error', () => {});
    socket.on('data', (d) => (entry.answer += d));
    socket.on('connect', () => {
      socket.write(rawHead('fair', `Content-Length: ${BODY}\r\n`));
      socket.write(Buffer.alloc(BODY - 1, 0x20), () => resolve(entry));
      setTimeout(() => resolve(entry), 3000);
    });
  });
}

// A connection of `name` that sends `body` and reads nothing until `read()` is called, which resolves
// with what the server wrote once it ends the connection or the answer is in.
function unreadRequest(name, body) {
  const socket = connect();
  let data = Buffer.alloc(0);
  let ended;
  const done = new Promise((resolve) => { ended = resolve; });
  socket.on('error', () => ended(data));
  socket.on('close', () => ended(data));
  socket.on('data', (d) => {
    data = Buffer.concat([data, d]);
    const text = data.toString('latin1');
    const headEnd = text.indexOf('\r\n\r\n');
    const length = /content-length: (\d+)/i.exec(text);
    if (headEnd >= 0 && length && data.length >= headEnd + 4 + Number(length[1])) socket.destroy();
  });
  const sent = new Promise((resolve) => socket.on('connect', () => {
    socket.pause();
    socket.write(rawRequest(name, body), () => resolve());
  }));
  return { sent, read: () => { socket.resume(); return done; } };
}
// The status and body of a raw answer.
function parsedAnswer(bytes) {
  const text = bytes.toString('utf8');
  const headEnd = text.indexOf('\r\n\r\n');
  return { status: Number(text.slice(9, 12)), body: headEnd >= 0 ? text.slice(headEnd + 4) : '' };
}
// A kept-alive connection of `name` that sends `body` again as soon as each answer is in, until `until.at`;
// `answers` counts the answers by status, and those refused as busy apart.
function looping(name, body, until, answers) {
  const socket = connect();
  let data = Buffer.alloc(0);
  const send = () => (performance.now() < until.at ? socket.write(rawRequest(name, body)) : socket.destroy());
  socket.on('error', () => {});
  socket.on('connect', send);
  socket.on('data', (d) => {
    data = Buffer.concat([data, d]);
    for (;;) {
      const headEnd = data.indexOf('\r\n\r\n');
      if (headEnd < 0) return;
      const head = data.subarray(0, headEnd).toString('latin1');
      const length = Number(/content-length: (\d+)/i.exec(head)?.[1] ?? 0);
      if (data.length < headEnd + 4 + length) return;
      const busy = data.subarray(headEnd + 4, headEnd + 4 + length).includes('MCP service busy');
      const status = busy ? 'busy' : head.slice(9, 12);
      answers[status] = (answers[status] ?? 0) + 1;
      data = data.subarray(headEnd + 4 + length);
      if (/connection: close/i.test(head)) return socket.destroy();
      send();
    }
  });
  return new Promise((resolve) => socket.on('close', resolve));
}
// Statuses counted: "200: 3, 503: 1".
const tally = (statuses) => Object.entries(statuses.reduce((t, s) => ({ ...t, [s]: (t[s] ?? 0) + 1 }), {}))
  .map(([s, n]) => `${s}: ${n}`).join(', ');

const f = (x) => x.toFixed(2);
try {
  await ping();
  await read();
  const unloaded = { ping: await timed(ping, scale.rounds), read: await timed(read, scale.rounds) };
  const rssIdle = rssMb();
  const storeMb = statSync(join(project, '.kiv', 'state.db')).size / 1048576;
  RSS_BOUND_MB = Math.round(memoryBound(rssIdle, storeMb));
  console.log(`memory bound ${RSS_BOUND_MB} MB: ${rssIdle.toFixed(1)} MB idle, ${SHARES_MB.toFixed(1)} MB of bodies ` +
              `and answers, ${toolCallsRunning} tool calls of ${CALL_MB} MB, ${REQUEST_THREADS} request threads of ` +
              `${REQUEST_THREAD_MB} MB, ${READ_CONNECTIONS} page caches of ` +
              `${Math.min(PAGE_CACHE_MB, storeMb).toFixed(1)} MB (the store: ${storeMb.toFixed(1)} MB)`);
  const threadsIdle = status('Threads');
  console.log(`unloaded: ping p50 ${f(unloaded.ping.p50)} ms p99 ${f(unloaded.ping.p99)} ms; ` +
              `kiv_work_ready p50 ${f(unloaded.read.p50)} ms p99 ${f(unloaded.read.p99)} ms`);
  const beside = (label, loaded) =>
    console.log(`${label}: ping p50 ${f(loaded.ping.p50)} ms p99 ${f(loaded.ping.p99)} ms (target 50 ms); ` +
                `kiv_work_ready p50 ${f(loaded.read.p50)} ms p99 ${f(loaded.read.p99)} ms ` +
                `(target ${f(3 * unloaded.read.p99)} ms)`);

  // 1. Silent connections without a token.
  {
    const silent = keep(scale.hold, connect, 0, { at: performance.now() + 120000 });
    await sleep(3000);  // past the silent time: the holders have been closed and reopened
    const loaded = { ping: await timed(ping, scale.rounds), read: await timed(read, scale.rounds) };
    silent.close();
    served(loaded.ping, 'pings', 'the silent holders');
    served(loaded.read, 'reads', 'the silent holders');
    beside(`beside ${scale.hold} silent connections (${silent.opened()} opened)`, loaded);
    await sleep(2500);
  }

  // 2. Clients with tokens holding connections, bodies and calls.
  {
    const until = { at: performance.now() + 300000 };
    const held = keep(scale.hold, holder, 1000, until);
    const bodies = keep(scale.bodies, trickle, 1000, until);
    const peak = rssWatch();
    let reads = 0;
    const readsOf = Object.fromEntries(READERS.map((r) => [r, 0]));
    let stop = false;
    const agents = READERS.map(() => new http.Agent({ keepAlive: true, maxSockets: scale.reads }));
    const readers = READERS.flatMap((reader, n) => Array.from({ length: scale.reads }, async () => {
      while (!stop) {
        try { await post(reader, READ, agents[n]); reads++; readsOf[reader]++; } catch { await sleep(100); }
      }
    }));
    await sleep(3000);
    const loaded = { ping: await timed(ping, scale.rounds), read: await timed(read, scale.rounds) };
    stop = true;
    held.close();
    bodies.close();
    await Promise.all(readers);
    for (const agent of agents) agent.destroy();
    const rssPeak = peak();
    served(loaded.ping, 'pings', 'the clients holding connections, bodies and calls');
    served(loaded.read, 'reads', 'the clients holding connections, bodies and calls');
    for (const reader of READERS) expect(readsOf[reader] > 0, `the reading client ${reader} was never served`);
    withinBound(rssPeak, 'beside the clients holding connections, bodies and calls');
    beside(`beside ${scale.hold} kept-alive connections of four clients (${held.opened()} opened), ` +
           `${scale.bodies} endless bodies (${bodies.opened()} opened) and four clients of ${scale.reads} ` +
           `concurrent reads each (${reads} served)`, loaded);
    console.log(`  RSS peak ${rssPeak.toFixed(1)} MB (bound ${RSS_BOUND_MB} MB)`);
    await sleep(2500);
  }

  // 3. Answers nobody reads.
  {
    const slow = [];
    for (let i = 0; i < scale.slow; i += 100)
      slow.push(...await Promise.all(Array.from({ length: Math.min(100, scale.slow - i) }, unread)));
    let rssPeak = 0;
    let threadsPeak = 0;
    for (let i = 0; i < 10; i++) {
      await sleep(500);
      rssPeak = Math.max(rssPeak, rssMb());
      threadsPeak = Math.max(threadsPeak, status('Threads'));
    }
    await ping();
    for (const s of slow) s.destroy();
    withinBound(rssPeak, `with ${scale.slow} answers unread`);
    console.log(`${scale.slow} kiv_work_ready answers unread: RSS peak ${rssPeak.toFixed(1)} MB ` +
                `(bound ${RSS_BOUND_MB} MB), threads ${threadsIdle} idle, ${threadsPeak} at most`);
    await sleep(1500);
  }

  // 4. Bodies that never end, each sent but for its last byte.
  {
    const peak = rssWatch();
    const bodies = [];
    for (let i = 0; i < scale.partial; i += 50)
      bodies.push(...await Promise.all(Array.from({ length: Math.min(50, scale.partial - i) }, partial)));
    await sleep(500);
    const rssHeld = peak();
    withinBound(rssHeld, `with ${scale.partial} partial bodies held`);
    const busy = bodies.filter((b) => b.answer.startsWith('HTTP/1.1 503 ')).length;
    const pending = bodies.filter((b) => b.answer === '').length;
    expect(busy + pending === scale.partial, `${scale.partial - busy - pending} partial bodies got another answer`);
    expect(busy > 0, 'no partial body was refused');
    for (const b of bodies) b.socket.destroy();
    // Past the time the server waits after a burst before it gives memory back.
    await sleep(3000);
    const rssAfter = rssMb();
    await ping();
    console.log(`partial 2 MiB bodies: ${scale.partial} sent, ${pending} held, ${busy} answered 503`);
    console.log(`RSS: ${rssIdle.toFixed(1)} MB idle, ${rssHeld.toFixed(1)} MB with the bodies held ` +
                `(peak; bound ${RSS_BOUND_MB} MB), ${rssAfter.toFixed(1)} MB after they closed (target ${(2 * rssIdle).toFixed(1)} MB)`);
  }

  // 5. Batches of listings whose answers nobody reads for a while.
  {
    const batch = JSON.stringify(Array.from({ length: 164 }, (_, i) => ({ jsonrpc: '2.0', id: i + 1, method: 'tools/list' })));
    const peak = rssWatch();
    const requests = BATCHERS.flatMap((name) => Array.from({ length: scale.batches }, () => unreadRequest(name, batch)));
    await Promise.all(requests.map((r) => r.sent));
    await sleep(3000);
    const rssHeld = peak();
    withinBound(rssHeld, `with ${requests.length} batch answers unread`);
    const answers = [];
    for (const r of requests) answers.push(parsedAnswer(await r.read()));
    let listed = 0;
    let refused = 0;
    let bytes = 0;
    for (const a of answers) {
      expect(a.status === 200 || a.status === 503, `a batch was answered ${a.status}: ${a.body.slice(0, 200)}`);
      if (a.status !== 200) continue;
      bytes += a.body.length;
      const members = JSON.parse(a.body);
      if (!Array.isArray(members)) { refused += 164; continue; }
      listed += members.filter((m) => m.result).length;
      refused += members.filter((m) => m.error).length;
    }
    await ping();
    console.log(`${requests.length} batches of 164 listings over four clients, read after 3 s: RSS peak ` +
                `${rssHeld.toFixed(1)} MB (bound ${RSS_BOUND_MB} MB); ${tally(answers.map((a) => a.status))}; ` +
                `${listed} listings answered, ${refused} refused to be sent again, ${(bytes / 1048576).toFixed(1)} MB in all`);
    await sleep(1500);
  }

  // 6. Bodies of many values from clients at their body shares.
  {
    const many = `[${Array(699050).fill('{}').join(',')}]`;
    const dense = `[${Array(32767).fill('{}').join(',')}]`.padEnd(BODY, ' ');
    const atTheCap = `{"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":[${Array(340000).fill('{}').join(',')}]}}`;
    for (const [what, body, each] of [['699,050 empty objects', many, 8], ['65,535 values', dense, 3],
                                      ['340,000 empty objects', atTheCap, 2]]) {
      const peak = rssWatch();
      const statuses = await Promise.all(BATCHERS.flatMap((name) => Array.from({ length: each }, () =>
        post(name, body).then(() => 200, (e) => Number(e.message.slice(0, 3))))));
      const rssPeak = peak();
      withinBound(rssPeak, `with ${statuses.length} bodies of ${what}`);
      const expected = body === many ? [400, 503] : [200, 503];
      expect(statuses.every((s) => expected.includes(s)), `bodies of ${what} were answered ${tally(statuses)}`);
      expect(statuses.includes(expected[0]), `no body of ${what} was answered ${expected[0]}`);
      await ping();
      console.log(`${statuses.length} bodies of ${what} from four clients at once: RSS peak ` +
                  `${rssPeak.toFixed(1)} MB (bound ${RSS_BOUND_MB} MB); ${tally(statuses)}`);
      await sleep(1500);
    }
  }

  // 7. Every place of one address held by clients looping reads.
  {
    const until = { at: performance.now() + 120000 };
    const answers = {};
    const loops = HOLDERS.flatMap((name) => Array.from({ length: 256 }, () => looping(name, READ, until, answers)));
    await sleep(3000);
    const newcomers = [];
    for (let i = 0; i < scale.newcomers; i++)
      newcomers.push(await post('fair', READ).then(() => 200, (e) => Number(e.message.slice(0, 3))));
    until.at = 0;
    await Promise.all(loops);
    const placeless = newcomers.filter((s) => s === 503).length;
    expect(placeless === 0, `${placeless} of ${scale.newcomers} new connections beside the looping holders were answered 503`);
    await ping();
    console.log(`1024 connections of four clients from one address looping reads (${tally(Object.entries(answers)
      .flatMap(([s, n]) => Array(n).fill(s)))}): ${scale.newcomers} calls of another client on new connections, ` +
                `${tally(newcomers)}`);
  }
} finally {
  server.child.kill('SIGINT');
  await server.exited;
  rmSync(work, { recursive: true, force: true });
}
if (failures.length) {
  for (const failure of failures) console.log(`not ok - ${failure}`);
  process.exit(1);
}
console.log('ok - every check held');
