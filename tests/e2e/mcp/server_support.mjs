// Shared helpers of the kiv-mcp end-to-end checks: running the program,
// starting the HTTP mode on a free port, raw HTTP requests, fixtures, and the
// latency measure of the probes.
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync, realpathSync } from 'node:fs';
import { constants, tmpdir } from 'node:os';
import { join } from 'node:path';
import http from 'node:http';
import net from 'node:net';
import { performance } from 'node:perf_hooks';

// p50, p95 and the fastest in milliseconds of `rounds` awaited calls after `warmup` unmeasured ones; a
// call is given its index (0.. for the warm-up, `rounds`.. for the measured ones), so each can be told apart.
export async function latency(call, rounds, warmup) {
  for (let i = 0; i < Math.min(warmup, rounds); i++) await call(i);
  const times = await sortedTimes(call, rounds, rounds);
  return { p50: times[Math.floor(times.length * 0.5)], p95: times[Math.floor(times.length * 0.95)], min: times[0] };
}

// A new folder in the temporary folder, removed when the process exits (a check that throws included).
const madeFolders = [];
process.on('exit', () => {
  for (const folder of madeFolders) {
    try {
      rmSync(folder, { recursive: true, force: true });
    } catch {
      // Left for the suite's own check of its temporary folder to name.
    }
  }
});
// A check stopped from outside (the suite's timeout, an interrupt) still removes them: node ends on these
// signals without its exit event unless the process exits itself.
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP'])
  process.once(signal, () => process.exit(128 + constants.signals[signal]));
export function tempDir(tag) {
  const folder = realpathSync(mkdtempSync(join(tmpdir(), `kiv-mcp-${tag}-`)));
  madeFolders.push(folder);
  return folder;
}

// The read checks' project: a YAML ledger with one goal, A-1 in progress and A-2 ready, and an empty
// store file that the first command initialises.
export function demoProject(project) {
  mkdirSync(join(project, '.kiv'), { recursive: true });
  writeFileSync(join(project, '.kiv', 'project.toml'),
                '[project]\nname = "demo"\ncontext_profile = "minimal"\n\n[[sources]]\ndomain = "ledger"\n' +
                'role = "primary"\npath = "work.yaml"\nadapter = "yaml-ledger-v1"\n');
  writeFileSync(join(project, 'work.yaml'),
                'goals:\n  G-1: {title: Ship, status: active, summary: Ship it}\nwork_items:\n' +
                '  A-1: {title: One, status: in_progress, goals: [G-1], acceptance: [Works], next_action: Go on}\n' +
                '  A-2: {title: Two, status: ready, goals: [G-1], acceptance: [Works], next_action: Start}\n');
  writeFileSync(join(project, '.kiv', 'state.db'), '');
}

// Runs the program to its end; stdin is closed at once unless `input` is given.
export function run(binary, args, { env = {}, input = '' } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(binary, args, { env: { ...process.env, ...env } });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => (stdout += d));
    child.stderr.on('data', (d) => (stderr += d));
    child.on('error', reject);
    child.on('close', (status) => resolve({ status, stdout, stderr }));
    // A program that ends before it reads stdin (a usage error) closes the pipe first: that is
    // not a failure of the run.
    child.stdin.on('error', (e) => { if (e.code !== 'EPIPE') reject(e); });
    child.stdin.end(input);
  });
}

// Starts the HTTP mode and resolves once the listening line names the port.
export function startHttp(binary, args, env) {
  return new Promise((resolve, reject) => {
    const child = spawn(binary, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    let stderr = '';
    const exited = new Promise((done) => child.on('close', (status) => done({ status, stderr })));
    child.stderr.on('data', (d) => {
      stderr += d;
      const m = /KIV MCP listening at http:\/\/127\.0\.0\.1:(\d+)\/mcp\n/.exec(stderr);
      if (m) resolve({ child, port: Number(m[1]), exited, stderrSoFar: () => stderr });
    });
    child.on('error', reject);
    exited.then(({ status }) => reject(new Error(`kiv-mcp ended with ${status} before listening: ${stderr}`)));
  });
}

// One HTTP/1.1 request with exactly the given headers; resolves with status, headers and body.
export function request(port, { method = 'POST', path = '/mcp', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path, headers, agent: false }, (res) => {
      let data = '';
      res.setEncoding('utf8');
      res.on('data', (d) => (data += d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: data }));
    });
    req.on('error', reject);
    if (body !== undefined) req.end(body);
    else req.end();
  });
}

export function registryText({ version = 1, projects, clients, extra = '' }) {
  let text = `version = ${version}\n${extra}`;
  for (const p of projects) text += `[[projects]]\nkey = "${p.key}"\nroot = "${p.root}"\nproject_id = "${p.id}"\n`;
  for (const c of clients) {
    text += `[[clients]]\nid = "${c.id}"\ntoken_env = "${c.tokenEnv}"\nread = ${JSON.stringify(c.read ?? [])}\n`;
    if (c.more) text += c.more;
  }
  return text;
}

export function writeFile(dir, name, text) {
  const path = join(dir, name);
  writeFileSync(path, text);
  return path;
}

export function errorLine(code, message) {
  return JSON.stringify({ code, message }) + '\n';
}

// The latency probes' shared mode: one project "p" with a store under `work`, one
// client with a read grant; returns the registry path, the token and its variable.
export function probeRegistry(fixture, work) {
  const project = join(work, 'project');
  mkdirSync(project);
  const id = '01J0000000000000000000PR0B';
  execFileSync(fixture, [project, id]);
  const token = 'probe-token-'.padEnd(40, 'x');
  const registry = writeFile(work, 'registry.toml', registryText({
    projects: [{ key: 'p', root: project, id }], clients: [{ id: 'probe', tokenEnv: 'KIV_PROBE_TOKEN', read: ['p'] }] }));
  return { registry, token, env: { KIV_PROBE_TOKEN: token } };
}

// Writes `head`, then body pieces from `pieces` (an iterator of strings) while
// the server has not answered; resolves with the raw answer once the server
// ends the connection. Sending stops as soon as any answer bytes arrive.
export function rawExchange(port, head, pieces) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1');
    let answer = '';
    let answered = false;
    let sent = 0;
    socket.on('data', (d) => { answered = true; answer += d; });
    socket.on('end', () => { socket.end(); resolve({ answer, sent }); });
    socket.on('error', (e) => (answered ? resolve({ answer, sent }) : reject(e)));
    const pump = () => {
      while (!answered) {
        const next = pieces.next();
        if (next.done) return;
        sent += next.value.length;
        if (!socket.write(next.value)) return socket.once('drain', pump);
      }
    };
    socket.on('connect', () => { socket.write(head); pump(); });
  });
}

// A chunked body of `size` blank bytes in 64 KiB chunks, then its last chunk
// unless `complete` is false.
export function* chunkedBlanks(size, complete = true) {
  const chunk = ' '.repeat(65536);
  for (let left = size; left > 0; left -= chunk.length) {
    const n = Math.min(left, chunk.length);
    yield `${n.toString(16)}\r\n${n === chunk.length ? chunk : chunk.slice(0, n)}\r\n`;
  }
  if (complete) yield '0\r\n\r\n';
}

// Runs the stdio mode with `lines` as its input, each followed by a line feed;
// resolves with the parsed answer lines, the exit status and stderr.
export async function stdioAnswers(binary, args, lines) {
  const r = await run(binary, args, { input: lines.map((l) => l + '\n').join('') });
  const answers = r.stdout.split('\n').filter((l) => l !== '').map((l) => JSON.parse(l));
  return { ...r, answers };
}

// The times of `rounds` calls of `call`, one after another, in milliseconds and sorted; each call is
// given its index counted from `first`.
export async function sortedTimes(call, rounds, first = 0) {
  const times = [];
  for (let i = 0; i < rounds; i++) {
    const start = performance.now();
    await call(first + i);
    times.push(performance.now() - start);
  }
  return times.sort((a, b) => a - b);
}

// Runs each { name, fn } check in turn, prints "ok" or "not ok" with the
// failure, and ends the process with 1 when any failed.
export async function runChecks(checks) {
  let failed = 0;
  for (const { name, fn } of checks) {
    try {
      await fn();
      console.log(`ok - ${name}`);
    } catch (e) {
      failed += 1;
      console.log(`not ok - ${name}\n${e.stack ?? e}`);
    }
  }
  process.exit(failed === 0 ? 0 : 1);
}
