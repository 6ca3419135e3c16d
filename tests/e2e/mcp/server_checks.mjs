// End-to-end checks of kiv-mcp with a real MCP client (the npm SDK) and raw
// HTTP: start-up and usage errors, the stdio handshake, registry refusals,
// and the HTTP endpoint's refusals, in the texts a client sees.
// Usage: node server_checks.mjs KIV_MCP STORE_FIXTURE
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { chunkedBlanks, errorLine, rawExchange, registryText, request, run, runChecks, startHttp, stdioAnswers, tempDir, writeFile } from './server_support.mjs';

const [binary, fixture] = process.argv.slice(2);
if (!binary || !fixture) {
  console.error('usage: node server_checks.mjs KIV_MCP STORE_FIXTURE');
  process.exit(2);
}

const checks = [];
const check = (name, fn) => checks.push({ name, fn });

const TOKEN_A = 'a'.repeat(20) + 'kiv-mcp-e2e-token-A';
const TOKEN_B = 'b'.repeat(20) + 'kiv-mcp-e2e-token-B';
const PROJECT_ID = '01J0000000000000000000E2E1';
const OTHER_ID = '01J0000000000000000000E2E2';
const env = { KIV_E2E_TOKEN_A: TOKEN_A, KIV_E2E_TOKEN_B: TOKEN_B, KIV_E2E_SHORT: 'x'.repeat(31) };

const work = tempDir('e2e');
const project = join(work, 'project');
mkdirSync(project);
execFileSync(fixture, [project, PROJECT_ID]);
const clientA = { id: 'agent-a', tokenEnv: 'KIV_E2E_TOKEN_A', read: ['p'] };
const goodRegistry = writeFile(work, 'good.toml',
  registryText({ projects: [{ key: 'p', root: project, id: PROJECT_ID }], clients: [clientA] }));

check('usage errors exit 2 and --version names the program', async () => {
  for (const args of [['--project', 'a', '--registry', 'r'], ['--listen', '127.0.0.1:9000'],
                      ['--registry', 'r', '--listen', 'localhost:80'], ['--registry', 'r', '--listen', '127.0.0.1']]) {
    const r = await run(binary, args);
    assert.equal(r.status, 2, args.join(' '));
    assert.equal(r.stdout, '');
  }
  const v = await run(binary, ['--version']);
  assert.equal(v.status, 0);
  assert.match(v.stdout, /^kiv-mcp 0\.5\.1\n$/);
});

check('a project root that is a file is refused before stdin is read', async () => {
  const file = writeFile(work, 'plain-file', 'x');
  const r = await run(binary, ['--project', file], { input: 'never read' });
  assert.equal(r.status, 1);
  assert.equal(r.stderr, errorLine('InvalidInput', 'invalid input: MCP project root must be a directory'));
  assert.equal(r.stdout, '');
});

check('stdin closed before initialize is an initialization failure', async () => {
  const r = await run(binary, ['--project', work]);
  assert.equal(r.status, 1);
  assert.match(r.stderr, /^MCP initialization: .+\n$/);
});

check('the SDK connects over stdio to a folder without a store and closes cleanly', async () => {
  const bare = tempDir('bare');
  const transport = new StdioClientTransport({ command: binary, args: ['--project', bare], stderr: 'pipe' });
  let stderr = '';
  transport.stderr.on('data', (d) => (stderr += d));
  const client = new Client({ name: 'kiv-e2e', version: '1.0.0' });
  await client.connect(transport);
  const exit = new Promise((resolve) => transport._process.on('exit', (code) => resolve(code)));
  assert.deepEqual(client.getServerVersion(), { name: 'kiv-mcp', version: '0.5.1' });
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });
  assert.match(client.getInstructions(), /^KIV is source-first\. This stdio server serves one project; /);
  assert.deepEqual(await client.ping(), {});
  assert.equal((await client.listTools()).tools.length, 8);
  await client.close();
  assert.equal(await exit, 0);
  assert.equal(stderr, '');
});

check('stdio answers a ping before initialize, and refuses an oversized line but serves on', async () => {
  const init = JSON.stringify({ jsonrpc: '2.0', id: 0, method: 'initialize',
                                params: { protocolVersion: '2025-06-18', capabilities: {},
                                          clientInfo: { name: 'e2e', version: '1' } } });
  const initialized = JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' });
  const ping = (id) => JSON.stringify({ jsonrpc: '2.0', id, method: 'ping' });
  const r = await stdioAnswers(binary, ['--project', work],
                               [ping('first'), init, initialized, 'x'.repeat(9 * 1048576), ping(2)]);
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stderr, '');
  assert.deepEqual(r.answers.map((a) => a.result?.protocolVersion ?? a.result ?? a.error),
                   [{}, '2025-06-18', { code: -32600, message: 'Invalid Request' }, {}]);
  assert.deepEqual(r.answers.map((a) => a.id), ['first', 0, null, 2]);
});

check('a FIFO named as the registry is refused at once', async () => {
  const fifo = join(work, 'registry.fifo');
  execFileSync('mkfifo', [fifo]);
  const running = run(binary, ['--registry', fifo, '--listen', '127.0.0.1:0'], { env });
  const hung = new Promise((resolve) => setTimeout(() => resolve('hung'), 20000).unref());
  const r = await Promise.race([running, hung]);
  if (r === 'hung') writeFileSync(fifo, '');  // lets it go on, so that no process is left waiting
  assert.notEqual(r, 'hung', 'kiv-mcp waited on the FIFO');
  assert.equal(r.status, 1);
  assert.match(r.stderr, /^\{"code":"Io","message":"[^"]+"\}\n$/);
});

check('registry refusals are one error line and exit 1', async () => {
  const project1 = { key: 'p', root: project, id: PROJECT_ID };
  const cases = [
    ['oversized', 'x'.repeat(1048577), 'InvalidInput', 'invalid input: MCP registry exceeds 1 MiB'],
    ['token in the file',
     registryText({ projects: [project1], clients: [{ ...clientA, more: `token = "${TOKEN_A}"\n` }] }),
     'InvalidInput', 'invalid input: invalid MCP registry configuration'],
    ['unset token variable',
     registryText({ projects: [project1], clients: [{ ...clientA, tokenEnv: 'KIV_E2E_UNSET' }] }),
     'InvalidInput', 'invalid input: a configured client token environment variable is missing'],
    ['31-byte token', registryText({ projects: [project1], clients: [{ ...clientA, tokenEnv: 'KIV_E2E_SHORT' }] }),
     'InvalidInput', 'invalid input: client tokens must contain 32..4096 visible ASCII bytes'],
    ['equal tokens', registryText({ projects: [project1], clients: [clientA, { ...clientA, id: 'agent-b' }] }),
     'InvalidInput', 'invalid input: client tokens must be distinct'],
  ];
  for (const [name, text, code, message] of cases) {
    const path = writeFile(work, `${name.replaceAll(' ', '-')}.toml`, text);
    const r = await run(binary, ['--registry', path, '--listen', '127.0.0.1:0'], { env });
    assert.equal(r.status, 1, name);
    assert.equal(r.stderr, errorLine(code, message), name);
  }
});

check('a project whose .kiv/ was initialised again is refused on use, naming what to change', async () => {
  const healthy = join(work, 'healthy');
  const again = join(work, 'again');
  mkdirSync(healthy);
  mkdirSync(again);
  execFileSync(fixture, [healthy, PROJECT_ID, 'ledger']);
  execFileSync(fixture, [again, OTHER_ID, 'ledger']);
  const registered = '01J0000000000000000000E2E3';
  const registry = writeFile(work, 'again.toml', registryText({
    projects: [{ key: 'p', root: healthy, id: PROJECT_ID }, { key: 'again', root: again, id: registered }],
    clients: [{ ...clientA, read: ['p', 'again'] }] }));
  let server = await startHttp(binary, ['--registry', registry, '--listen', '127.0.0.1:0'], env);
  try {
    const status = async (key) => {
      const r = await request(server.port, {
        headers: { Authorization: `Bearer ${TOKEN_A}`, 'Content-Type': 'application/json', Accept: 'application/json' },
        body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'tools/call',
                               params: { name: 'kiv_project_status', arguments: { project: key } } }) });
      assert.equal(r.status, 200, r.body);
      return JSON.parse(r.body).result;
    };
    const changed = `registered project identity changed: the registry names project ${registered} at ${again}, ` +
      `but its store holds project ${OTHER_ID}; if that store is the project's now (its .kiv/ was initialised ` +
      `again), set project_id = "${OTHER_ID}" on registry line 9 and restart kiv-mcp, else put back the store ` +
      `of project ${registered}`;
    assert.ok(server.stderrSoFar().includes(
      `warning: project again is served, and each call of it refused until it is repaired: rule violation: ${changed}\n`),
              server.stderrSoFar());
    const healthy = await status('p');
    assert.equal(healthy.isError, false, JSON.stringify(healthy));
    const refused = await status('again');
    assert.equal(refused.isError, true);
    assert.deepEqual([refused.structuredContent.code, refused.structuredContent.message],
                     ['RuleViolation', `rule violation: ${changed}`]);
    // The registry is read when the server starts: the line changed as the refusal says, the project is
    // served once the server is restarted, as the refusal says too.
    writeFileSync(registry, readFileSync(registry, 'utf8').replace(`project_id = "${registered}"`,
                                                                    `project_id = "${OTHER_ID}"`));
    assert.equal((await status('again')).structuredContent.message, `rule violation: ${changed}`);
    server.child.kill('SIGINT');
    await server.exited;
    server = await startHttp(binary, ['--registry', registry, '--listen', '127.0.0.1:0'], env);
    assert.equal((await status('again')).isError, false);
    // The other road: with the registry as it was, its store put back, it is served without a restart.
    writeFileSync(registry, readFileSync(registry, 'utf8').replace(`project_id = "${OTHER_ID}"`,
                                                                    `project_id = "${registered}"`));
    server.child.kill('SIGINT');
    await server.exited;
    server = await startHttp(binary, ['--registry', registry, '--listen', '127.0.0.1:0'], env);
    assert.equal((await status('again')).isError, true);
    execFileSync('rm', ['-rf', join(again, '.kiv')]);
    execFileSync(fixture, [again, registered, 'ledger']);
    assert.equal((await status('again')).isError, false);
  } finally {
    server.child.kill('SIGINT');
    await server.exited;
  }
});

check('the HTTP endpoint refuses and serves as clients expect', async () => {
  const server = await startHttp(binary, ['--registry', goodRegistry, '--listen', '127.0.0.1:0'], env);
  try {
    const second = await run(binary, ['--registry', goodRegistry, '--listen', `127.0.0.1:${server.port}`], { env });
    assert.equal(second.status, 1);
    assert.match(second.stderr, /^\{"code":"Io","message":"[^"]+"\}\n$/);

    const auth = { Authorization: `Bearer ${TOKEN_A}` };
    const ping = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'ping' });
    const json = { 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream' };

    let r = await request(server.port, { headers: json, body: ping });
    assert.equal(r.status, 401);
    assert.equal(r.headers['www-authenticate'], 'Bearer');
    assert.equal(r.body, '');

    r = await request(server.port, { headers: { ...auth, ...json, Origin: 'http://evil.example' }, body: ping });
    assert.equal(r.status, 403);
    assert.equal(r.body, '');

    r = await request(server.port, { headers: { ...auth, ...json, Host: 'evil.example' }, body: ping });
    assert.deepEqual([r.status, r.body], [403, 'Forbidden: Host header is not allowed']);

    r = await request(server.port, { method: 'GET', headers: auth });
    assert.equal(r.status, 405);
    assert.equal(r.headers.allow, 'POST');

    r = await request(server.port, { headers: { ...auth, ...json }, body: 'x'.repeat(2 * 1048576 + 1) });
    assert.deepEqual([r.status, r.body], [413, 'Payload Too Large: request body exceeds 2097152 bytes']);

    r = await request(server.port, { headers: { ...auth, ...json }, body: ping });
    assert.deepEqual([r.status, JSON.parse(r.body)], [200, { jsonrpc: '2.0', id: 1, result: {} }]);

    // A chunked body is refused at the same limit while it arrives: the server
    // answers a body that has not ended yet, and ends the connection.
    const chunkedHead = `POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer ${TOKEN_A}\r\n` +
                        'Content-Type: application/json\r\nAccept: application/json\r\nTransfer-Encoding: chunked\r\n\r\n';
    for (const [size, complete] of [[2 * 1048576 + 1, true], [3 * 1048576, false], [200 * 1048576, true]]) {
      const { answer } = await rawExchange(server.port, chunkedHead, chunkedBlanks(size, complete));
      assert.match(answer, /^HTTP\/1\.1 413 /, `${size}`);
      assert.ok(answer.endsWith('\r\n\r\nPayload Too Large: request body exceeds 2097152 bytes'), answer);
    }

    // An empty Origin is an Origin: refused unless the allowed list holds an empty entry.
    const { answer: emptyOrigin } = await rawExchange(server.port,
      `POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin:\r\nAuthorization: Bearer ${TOKEN_A}\r\n` +
      `Content-Type: application/json\r\nContent-Length: ${ping.length}\r\nConnection: close\r\n\r\n${ping}`,
      [][Symbol.iterator]());
    assert.match(emptyOrigin, /^HTTP\/1\.1 403 /);

    const transport = new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${server.port}/mcp`),
                                                         { requestInit: { headers: auth } });
    const client = new Client({ name: 'kiv-e2e', version: '1.0.0' });
    await client.connect(transport);
    assert.deepEqual(client.getServerVersion(), { name: 'kiv-mcp', version: '0.5.1' });
    assert.deepEqual(await client.ping(), {});
    await client.close();
  } finally {
    server.child.kill('SIGINT');
  }
  const end = await server.exited;
  assert.equal(end.status, 0);
  assert.match(end.stderr, /^KIV MCP listening at http:\/\/127\.0\.0\.1:\d+\/mcp\n$/);
});

check('SIGTERM ends the HTTP mode in order too', async () => {
  const server = await startHttp(binary, ['--registry', goodRegistry, '--listen', '127.0.0.1:0'], env);
  server.child.kill('SIGTERM');
  const end = await server.exited;
  assert.equal(end.status, 0);
});

await runChecks(checks);
