// The read connections a `kiv-mcp` server keeps between calls: each read
// tool answers on the long-running server exactly as a server started afresh
// answers the same call, after the server's own reads, after a `kiv` write,
// after an offline restore and after the store's folder was replaced; an
// idle server blocks neither a `kiv` write nor the offline restore; and while
// a restore runs, a read of either program is told that the runtime is busy,
// never to recover the restore.
// Usage: node kept_reads.mjs KIV KIV_MCP
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { cpSync, existsSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { demoProject, tempDir } from './server_support.mjs';

const [kiv, kivMcp] = process.argv.slice(2);
if (!kiv || !kivMcp) {
  console.error('usage: node kept_reads.mjs KIV KIV_MCP');
  process.exit(2);
}

const run = promisify(execFile);
const project = join(tempDir('kept-reads'), 'project');
demoProject(project);

// One `kiv` run, which must succeed: its output.
async function kivOk(args) {
  try {
    const { stdout } = await run(kiv, ['--project', project, ...args], { maxBuffer: 1 << 24, timeout: 30000 });
    return stdout;
  } catch (e) {
    assert.fail(`kiv ${args.join(' ')} exited ${e.code}: ${e.stderr}`);
  }
}
const revision = async () => JSON.parse(await kivOk(['--json', 'status'])).project_revision;

const started = JSON.parse(await kivOk(['--json', 'session', 'start', '--agent', 'a', '--provider', 'p',
                                        '--model', 'm', '--work', 'A-1', '--expected-revision',
                                        String(await revision())]));
const session = started.session.id;
const note = async (summary) =>
  kivOk(['event', 'append', '--session', session, '--type', 'agent.note', '--summary', summary,
         '--expected-revision', String(await revision())]);

async function connect() {
  const transport = new StdioClientTransport({ command: kivMcp, args: ['--project', project], stderr: 'ignore' });
  const client = new Client({ name: 'kiv-kept-reads', version: '1.0.0' });
  await client.connect(transport);
  return client;
}

// A session named by its conversation too: the binding is read on the kept connection before the call's
// own read.
const reads = [
  ['kiv_project_status', {}], ['kiv_work_ready', {}], ['kiv_work_get', { work: 'A-1' }],
  ['kiv_session_get', { session }], ['kiv_session_get', { conversation: 'c-kept' }], ['kiv_session_list', {}],
  ['kiv_search', { text: 'One' }],
];

async function answers(client) {
  const out = [];
  for (const [name, args] of reads) {
    const result = await client.callTool({ name, arguments: args });
    out.push(`${name}: ${JSON.stringify(result)}`);
  }
  return out;
}

// The long-running server's answers, twice (the second on kept connections), beside a fresh server's.
async function sameAsFresh(server, when) {
  const kept = await answers(server);
  assert.deepEqual(await answers(server), kept, `${when}: a second round differs`);
  const fresh = await connect();
  try {
    assert.deepEqual(kept, await answers(fresh), `${when}: the kept server answers otherwise than a fresh one`);
  } finally {
    await fresh.close();
  }
  return kept;
}

const server = await connect();
try {
  const bound = await server.callTool({ name: 'kiv_session_start', arguments: {
    work: 'A-2', conversation: 'c-kept', agent: 'a', provider: 'p', model: 'm', claim: false,
    expected_revision: await revision() } });
  assert.ok(!bound.isError, JSON.stringify(bound.structuredContent));
  await sameAsFresh(server, 'at start');

  // An idle server holds no lease or read: a write and a restore go on at once.
  const backup = join(project, 'bk');
  await kivOk(['runtime', 'backup', '--output', backup]);
  const atBackup = await revision();
  await note('after the backup');
  const afterWrite = await sameAsFresh(server, 'after a write');
  assert.ok(afterWrite[0].includes(`"project_revision":${atBackup + 1}`), afterWrite[0].slice(0, 300));

  const preview = JSON.parse(await kivOk(['runtime', 'restore-preview', '--backup', backup]));
  await kivOk(['runtime', 'restore', '--backup', backup, '--expected-preview', preview.fingerprint, '--offline']);
  const restored = await sameAsFresh(server, 'after a restore');
  assert.ok(restored[0].includes(`"project_revision":${atBackup}`), restored[0].slice(0, 300));

  // A restore at work holds the lease exclusively and has written its marker: the busy answer. With the
  // marker and no holder, the restore stopped and is pending.
  if (existsSync('/usr/bin/flock')) {
    const busy = 'runtime is in use or an offline restore is active; close KIV clients and retry';
    const pending = 'runtime restore is pending; inspect runtime restore-status and recover before opening KIV';
    const marker = join(project, '.kiv', 'state.db-restore.pending');
    const ready = join(project, 'restore-ready');
    const holder = spawn('/usr/bin/flock', ['-n', '-x', join(project, '.kiv', 'state.db-runtime.lock'), '-c',
                                            `touch ${ready}; sleep 30`], { stdio: 'ignore', detached: true });
    const answersOf = async () => {
      const out = [];
      for (const [name, args] of reads) out.push(JSON.stringify(await server.callTool({ name, arguments: args })));
      const status = await run(kiv, ['--project', project, 'status']).then(() => 'answered', (e) => e.stderr);
      out.push(status);
      return out;
    };
    try {
      for (let i = 0; i < 500 && !existsSync(ready); i++) await new Promise((done) => setTimeout(done, 10));
      assert.ok(existsSync(ready), 'the stand-in restore did not take the lease');
      writeFileSync(marker, '01ARZ3NDEKTSV4RRFFQ69G5FAV');
      for (const answer of await answersOf()) {
        assert.ok(answer.includes(busy) && !answer.includes('restore is pending'), `during a restore: ${answer}`);
      }
    } finally {
      process.kill(-holder.pid, 'SIGKILL');
    }
    // The lease goes with the last process of the holder's group.
    let stopped = await answersOf();
    for (let i = 0; i < 100 && !stopped.every((answer) => answer.includes(pending)); i++) {
      await new Promise((done) => setTimeout(done, 50));
      stopped = await answersOf();
    }
    for (const answer of stopped) assert.ok(answer.includes(pending), `stopped: ${answer.slice(0, 300)}`);
    rmSync(marker);
    rmSync(ready);
  }

  // The store's folder moved away and replaced by a copy holding one more note.
  await note('before the move');
  const aside = join(project, '.kiv-aside');
  cpSync(join(project, '.kiv'), aside, { recursive: true });
  rmSync(join(project, '.kiv'), { recursive: true });
  renameSync(aside, join(project, '.kiv'));
  await note('after the move');
  await sameAsFresh(server, 'after the store was replaced');
} finally {
  await server.close();
}
console.log('kept reads answer as fresh ones');
