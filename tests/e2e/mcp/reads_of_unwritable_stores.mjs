// Every read of both programs where the store cannot be written: on a
// read-only mount and on a full disk (8 KiB left), `kiv` runs each read
// command and one `kiv-mcp` over stdio calls each read tool; every one must
// answer. The script runs itself again in a private mount namespace
// (`unshare -m`), where it bind-mounts the project read-only and puts another
// on a small tmpfs; where that is not permitted it is skipped (77).
// Usage: node reads_of_unwritable_stores.mjs KIV KIV_MCP
import assert from 'node:assert/strict';
import { execFile, spawnSync } from 'node:child_process';
import { appendFileSync, mkdirSync, statfsSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { demoProject, tempDir } from './server_support.mjs';

const [kiv, kivMcp] = process.argv.slice(2);
if (!kiv || !kivMcp) {
  console.error('usage: node reads_of_unwritable_stores.mjs KIV KIV_MCP');
  process.exit(2);
}

const INSIDE = 'KIV_TEST_PRIVATE_MOUNTS';
if (!process.env[INSIDE]) {
  const probe = spawnSync('unshare', ['-m', '--propagation', 'private', 'sh', '-c',
                                      'mount -t tmpfs -o size=64k tmpfs /mnt'], { encoding: 'utf8' });
  if (probe.error || probe.status !== 0) {
    console.log(`skipped: no private mount namespace here (${probe.error?.message ?? probe.stderr.trim()})`);
    process.exit(77);
  }
  // The folder is made (and removed) out here: in there it holds mounts until that process has ended.
  const inside = spawnSync('unshare', ['-m', '--propagation', 'private', process.execPath,
                                       fileURLToPath(import.meta.url), kiv, kivMcp],
                           { stdio: 'inherit', env: { ...process.env, [INSIDE]: tempDir('unwritable-stores') } });
  process.exit(inside.status ?? 1);
}

const exec = promisify(execFile);

function sh(command, ...args) {
  const done = spawnSync('sh', ['-c', command, 'sh', ...args], { encoding: 'utf8' });
  assert.equal(done.status, 0, `${command}: ${done.stderr}`);
}

async function kivRun(project, args) {
  try {
    const { stdout, stderr } = await exec(kiv, ['--project', project, ...args], { maxBuffer: 1 << 24 });
    return { exit: 0, out: stdout, err: stderr };
  } catch (e) {
    if (typeof e.code !== 'number') throw e;
    return { exit: e.code, out: e.stdout, err: e.stderr };
  }
}

// A project with a ledger, an active session on A-1 and one event of its own.
async function makeProject(project) {
  demoProject(project);
  const status = await kivRun(project, ['--json', 'status']);
  assert.equal(status.exit, 0, status.err);
  const started = await kivRun(project, ['--json', 'session', 'start', '--agent', 'a', '--provider', 'p',
                                         '--model', 'm', '--work', 'A-1', '--expected-revision',
                                         String(JSON.parse(status.out).project_revision)]);
  assert.equal(started.exit, 0, started.err);
  const session = JSON.parse(started.out).session.id;
  const noted = await kivRun(project, ['--json', 'event', 'append', '--session', session, '--type', 'agent.note',
                                       '--summary', 'a note', '--expected-revision',
                                       String(JSON.parse(started.out).project_revision)]);
  assert.equal(noted.exit, 0, noted.err);
  return session;
}

// A context's designed answer with gaps: exit 1, the JSON error report naming ContextIncomplete.
function contextIncomplete(answer) {
  if (answer.exit !== 1) return false;
  try { return JSON.parse(answer.err).code === 'ContextIncomplete'; } catch { return false; }
}

const cliReads = (session) => [
  ['status'], ['ready'], ['work', 'show', 'A-1'], ['work', 'graph'], ['work', 'assess', '--work', 'A-1'],
  ['work', 'history', 'A-1'], ['search', 'One'], ['event', 'history'], ['context', 'compile', '--work', 'A-1'],
  ['context', 'bootstrap'], ['context', 'delta'], ['session', 'show', session], ['session', 'list'], ['doctor'],
  ['proposal', 'list'], ['source', 'list'], ['source', 'changes'], ['source', 'show', 'ledger'],
  ['object', 'list', 'work'], ['object', 'show', 'work', 'A-1'], ['execution', 'list'], ['branch', 'list'],
  ['branch', 'show', 'main'], ['branch', 'context', 'main'], ['branch', 'delta', 'main'],
  ['recovery', 'inspect', '--session', session], ['intake', 'inspect'], ['runtime', 'binding'],
];

const mcpReads = (session) => [
  ['kiv_project_status', {}], ['kiv_work_ready', {}], ['kiv_work_get', { work: 'A-1' }],
  ['kiv_search', { text: 'One' }], ['kiv_context_compile', { work: 'A-1' }], ['kiv_session_get', { session }],
  ['kiv_session_list', {}], ['kiv_work_assess', { work: 'A-1' }], ['kiv_work_graph', {}],
  ['kiv_work_prepare', { work: 'A-1' }], ['kiv_compaction_get', { session }],
];

// Every read answers; a context may answer ContextIncomplete with its JSON.
async function readAll(where, project, session) {
  const failed = [];
  for (const args of cliReads(session)) {
    const answer = await kivRun(project, ['--json', ...args]);
    const designed = args[0] === 'context' && contextIncomplete(answer);
    if (answer.exit !== 0 && !designed) failed.push(`kiv ${args.join(' ')} exited ${answer.exit}: ${answer.err}`);
  }
  const transport = new StdioClientTransport({ command: kivMcp, args: ['--project', project], stderr: 'ignore' });
  const client = new Client({ name: 'kiv-unwritable-reads', version: '1.0.0' });
  await client.connect(transport);
  try {
    for (const [name, args] of mcpReads(session)) {
      const result = await client.callTool({ name, arguments: args });
      const value = result.structuredContent;
      const designed = name === 'kiv_context_compile' && value?.error?.code === 'ContextIncomplete';
      if (result.isError && !designed) failed.push(`${name}: ${JSON.stringify(value ?? result.content)}`);
    }
  } finally {
    await client.close();
  }
  assert.deepEqual(failed, [], `reads refused ${where}`);
}

const base = process.env[INSIDE];

// A read-only bind mount of the folder that holds the project.
{
  const folder = join(base, 'read-only');
  const project = join(folder, 'project');
  const session = await makeProject(project);
  sh('mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" "$1"', folder);
  await readAll('on a read-only mount', project, session);
}

// A project on a small file system with 8 KiB left.
{
  const folder = join(base, 'full');
  mkdirSync(folder);
  sh('mount -t tmpfs -o size=4m tmpfs "$1"', folder);
  const project = join(folder, 'project');
  const session = await makeProject(project);
  const room = () => { const s = statfsSync(folder); return s.bavail * s.bsize; };
  writeFileSync(join(folder, 'fill'), Buffer.alloc(room() - 8 * 1024));
  assert.ok(room() <= 8 * 1024, `${room()} bytes left`);
  await readAll('on a full disk', project, session);
  // A source changed since the store recorded it: a refreshing read says it
  // cannot record it and names the cached read, which answers; a context is
  // compiled from the recorded state.
  appendFileSync(join(project, 'work.yaml'), '# edited\n');
  const refreshing = await kivRun(project, ['status']);
  assert.equal(refreshing.exit, 1);
  assert.match(refreshing.err, /^SourceStale: .*its disk has no room left to record them: .*a cached read shows/m);
  const cached = await kivRun(project, ['status', '--cached']);
  assert.equal(cached.exit, 0, cached.err);
  const compiled = await kivRun(project, ['--json', 'context', 'compile', '--work', 'A-1']);
  assert.ok(compiled.exit === 0 || contextIncomplete(compiled), compiled.err);
  assert.equal(JSON.parse(compiled.out).completeness.work_item_key, 'A-1');
}

console.log('ok: every read answered on a read-only mount and on a full disk');
