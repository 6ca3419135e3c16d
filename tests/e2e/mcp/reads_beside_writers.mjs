// Every read of both programs beside writers: four processes append events
// for a few seconds while `kiv` runs each read command in turn and one
// `kiv-mcp` over stdio calls each read tool. Every read must answer (exit 0,
// or a context's designed ContextIncomplete with its JSON), and each answer
// must be of one revision: the revisions it reports agree, and nothing it
// lists is newer than the revision it reports.
// Usage: node reads_beside_writers.mjs KIV KIV_MCP
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { demoProject, tempDir } from './server_support.mjs';

const [kiv, kivMcp] = process.argv.slice(2);
if (!kiv || !kivMcp) {
  console.error('usage: node reads_beside_writers.mjs KIV KIV_MCP');
  process.exit(2);
}

const run = promisify(execFile);
const WRITERS = 4;
const WRITES_PER_WRITER = 40;
const DURATION_MS = 6000;

const project = join(tempDir('reads-beside-writers'), 'project');
demoProject(project);

// One `kiv` run: its exit code and both streams.
async function kivRun(args) {
  try {
    const { stdout, stderr } = await run(kiv, ['--project', project, ...args], { maxBuffer: 1 << 24 });
    return { exit: 0, out: stdout, err: stderr };
  } catch (e) {
    if (typeof e.code !== 'number') throw e;
    return { exit: e.code, out: e.stdout, err: e.stderr };
  }
}

function revisionOf(answer) {
  return JSON.parse(answer.out).project_revision;
}

const status = await kivRun(['--json', 'status']);
assert.equal(status.exit, 0, status.err);
const started = await kivRun(['--json', 'session', 'start', '--agent', 'a', '--provider', 'p', '--model', 'm',
                              '--work', 'A-1', '--expected-revision', String(revisionOf(status))]);
assert.equal(started.exit, 0, started.err);
const session = JSON.parse(started.out).session.id;

// A writer appends at the revision it last learnt; a conflict names the one to use next.
async function writer(n, deadline) {
  let revision = 0;
  let appended = 0;
  for (let i = 0; i < WRITES_PER_WRITER && Date.now() < deadline; ++i) {
    const answer = await kivRun(['--json', 'event', 'append', '--session', session, '--type', 'agent.note',
                                 '--summary', `writer ${n} note ${i}`, '--expected-revision', String(revision)]);
    if (answer.exit === 0) {
      ++appended;
      const written = JSON.parse(answer.out);
      revision = written.project_revision ?? written.event?.project_revision ?? revision + 1;
      continue;
    }
    // A JSON command reports its error as the JSON error report.
    let refused = null;
    try { refused = JSON.parse(answer.err); } catch { refused = null; }
    assert.ok(refused && refused.code === 'RevisionConflict' && Number.isInteger(refused.details?.actual),
              `writer ${n}: ${answer.err}`);
    revision = refused.details.actual;
  }
  return appended;
}

// Every revision an answer reports, wherever it reports one, must be the same;
// the events it lists are no newer than it.
function checkOneRevision(what, value) {
  const top = value.project_revision;
  assert.equal(typeof top, 'number', `${what}: no project_revision in ${JSON.stringify(value).slice(0, 400)}`);
  if (value.snapshot) assert.equal(value.snapshot.project_revision, top, `${what}: snapshot revision`);
  if (value.completeness && value.completeness.project_revision !== undefined)
    assert.equal(value.completeness.project_revision, top, `${what}: compiled at another revision`);
  for (const event of value.events ?? []) assert.ok(event.project_revision <= top, `${what}: event from later`);
}

// The `kiv` reads, as a user runs them.
const cliReads = [
  ['status'], ['ready'], ['work', 'show', 'A-1'], ['search', 'One'], ['event', 'history'],
  ['context', 'compile', '--work', 'A-1'], ['session', 'show', session], ['session', 'list'],
];

async function cliReader(deadline) {
  let answered = 0;
  while (Date.now() < deadline) {
    for (const args of cliReads) {
      const what = `kiv ${args.join(' ')}`;
      const answer = await kivRun(['--json', ...args]);
      const designed = args[0] === 'context' && answer.exit === 1 && answer.err.startsWith('ContextIncomplete: ');
      assert.ok(answer.exit === 0 || designed, `${what} exited ${answer.exit}: ${answer.err}`);
      const value = JSON.parse(answer.out);
      // A compiled context reports its revision in its completeness.
      if (args[0] === 'context') checkOneRevision(what, { ...value, project_revision: value.completeness.project_revision });
      else checkOneRevision(what, value);
      ++answered;
    }
  }
  return answered;
}

const mcpReads = [
  ['kiv_project_status', {}], ['kiv_work_ready', {}], ['kiv_work_get', { work: 'A-1' }],
  ['kiv_search', { text: 'One' }], ['kiv_context_compile', { work: 'A-1' }],
  ['kiv_session_get', { session }], ['kiv_session_list', {}],
];

async function mcpReader(deadline) {
  const transport = new StdioClientTransport({ command: kivMcp, args: ['--project', project], stderr: 'ignore' });
  const client = new Client({ name: 'kiv-reads-beside-writers', version: '1.0.0' });
  await client.connect(transport);
  let answered = 0;
  try {
    while (Date.now() < deadline) {
      for (const [name, args] of mcpReads) {
        const result = await client.callTool({ name, arguments: args });
        const value = result.structuredContent;
        const designed = name === 'kiv_context_compile' && value?.error?.code === 'ContextIncomplete';
        assert.ok(!result.isError || designed, `${name}: ${JSON.stringify(value ?? result.content)}`);
        // A tool whose answer names no revision has none to disagree with.
        if (value?.project_revision !== undefined) checkOneRevision(name, value);
        ++answered;
      }
    }
  } finally {
    await client.close();
  }
  return answered;
}

const deadline = Date.now() + DURATION_MS;
const [cli, mcp, ...appended] = await Promise.all([
  cliReader(deadline), mcpReader(deadline),
  ...Array.from({ length: WRITERS }, (_, n) => writer(n, deadline)),
]);
const writes = appended.reduce((a, b) => a + b, 0);
assert.ok(writes > 0, 'no writer appended anything');
assert.ok(cli >= cliReads.length && mcp >= mcpReads.length, 'a reader answered no round');
console.log(`ok: ${cli} kiv reads and ${mcp} kiv-mcp reads beside ${writes} appends`);
