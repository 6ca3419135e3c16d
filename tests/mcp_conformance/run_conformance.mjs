// The MCP conformance suite's server scenarios against kiv-mcp's HTTP mode,
// on loopback. The suite sends no Authorization header of its own, so a small
// proxy in front of the server adds the bearer token of a registered client
// and passes everything else through as sent. Scenarios for features kiv-mcp
// does not offer (resources, prompts, logging, sampling, elicitation, event
// streams, the suite's own test tools) are listed in expected_failures.yaml;
// any other failure, or an expected one that passes, fails the run.
// Usage: node run_conformance.mjs KIV_MCP STORE_FIXTURE   (run with the Node 22 of node_modules/.bin)
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const [binary, fixture] = process.argv.slice(2);
if (!binary || !fixture) {
  console.error('usage: node run_conformance.mjs KIV_MCP STORE_FIXTURE');
  process.exit(2);
}

const work = realpathSync(mkdtempSync(join(tmpdir(), 'kiv-mcp-conformance-')));
process.on('exit', () => rmSync(work, { recursive: true, force: true }));
const project = join(work, 'project');
mkdirSync(project);
const projectId = '01J0000000000000000000C0NF';
execFileSync(fixture, [project, projectId]);
const token = 'conformance-token-'.padEnd(40, 'c');

// The proxy listens first: the origin the suite sends names its port.
let upstreamPort = 0;
const proxy = http.createServer((req, res) => {
  const headers = { ...req.headers, authorization: `Bearer ${token}` };
  const forward = http.request({ host: '127.0.0.1', port: upstreamPort, method: req.method, path: req.url, headers },
                               (answer) => {
                                 res.writeHead(answer.statusCode, answer.headers);
                                 answer.pipe(res);
                               });
  forward.on('error', () => { res.writeHead(502); res.end(); });
  req.pipe(forward);
});
await new Promise((resolve) => proxy.listen(0, '127.0.0.1', resolve));
const proxyPort = proxy.address().port;

const registry = join(work, 'registry.toml');
writeFileSync(registry, [
  'version = 1',
  `allowed_origins = ["http://localhost:${proxyPort}", "http://127.0.0.1:${proxyPort}"]`,
  '[[projects]]', 'key = "p"', `root = "${project}"`, `project_id = "${projectId}"`,
  '[[clients]]', 'id = "conformance"', 'token_env = "KIV_CONFORMANCE_TOKEN"', 'read = ["p"]', '',
].join('\n'));

const server = spawn(binary, ['--registry', registry, '--listen', '127.0.0.1:0'],
                     { env: { ...process.env, KIV_CONFORMANCE_TOKEN: token }, stdio: ['ignore', 'ignore', 'pipe'] });
const exited = new Promise((done) => server.on('close', done));
upstreamPort = await new Promise((resolve, reject) => {
  let stderr = '';
  server.stderr.on('data', (d) => {
    stderr += d;
    const m = /KIV MCP listening at http:\/\/127\.0\.0\.1:(\d+)\/mcp\n/.exec(stderr);
    if (m) resolve(Number(m[1]));
  });
  exited.then((status) => reject(new Error(`kiv-mcp ended with ${status}: ${stderr}`)));
});

let status = 1;
try {
  const suite = spawn(process.execPath,
                      [join(here, 'node_modules/@modelcontextprotocol/conformance/dist/index.js'), 'server',
                       '--url', `http://localhost:${proxyPort}/mcp`,
                       '--expected-failures', join(here, 'expected_failures.yaml')],
                      { stdio: 'inherit' });
  status = await new Promise((done) => suite.on('close', done));
} finally {
  server.kill('SIGINT');
  await exited;
  proxy.close();
}
process.exit(status);
