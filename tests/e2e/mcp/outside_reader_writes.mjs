// A kept kiv-mcp doing identified writes while another SQLite client opens and
// closes the store in a loop, as someone looking at the store with the sqlite3
// shell does, over stdio and over HTTP: every write the server acknowledges is
// in the event log, none is refused for storage, and the server still answers
// and writes once the other client has stopped. The other client's close
// checkpoints and resets the log whenever it can take the store's exclusive
// lock, which the server's own shared lock must keep it from taking.
// Usage: node outside_reader_writes.mjs KIV_MCP STORE_FIXTURE
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { join } from 'node:path';
import { registryText, runChecks, tempDir, writeFile } from './server_support.mjs';
import { httpClient, ledgerProject, ok, withHttpServer, withStdio } from './tool_support.mjs';

const [binary, fixture] = process.argv.slice(2);
if (!binary || !fixture) {
  console.error('usage: node outside_reader_writes.mjs KIV_MCP STORE_FIXTURE');
  process.exit(2);
}

const PROJECT_ID = '01J0000000000000000000RDR1';
const TOKEN = 'r'.repeat(24) + 'kiv-mcp-reader-token';
const WRITES = 40;

const checks = [];
const check = (name, fn) => checks.push({ name, fn });

// The sqlite3 shell opening the store afresh for every query (`.open` closes the connection before), one
// query at a time for as long as it runs: stop() ends it and resolves with the number of queries answered.
function outsideReader(database) {
  const shell = spawn('sqlite3', [], { stdio: ['pipe', 'pipe', 'pipe'] });
  const round = `.open ${database}\nselect 'read', count(*) from events;\n`;
  let answered = 0;
  let stopping = false;
  let stderr = '';
  const ended = new Promise((resolve, reject) => {
    shell.on('error', reject);
    shell.on('close', (status) => resolve(status));
  });
  shell.stderr.on('data', (d) => (stderr += d));
  shell.stdout.setEncoding('utf8');
  shell.stdout.on('data', (d) => {
    const rounds = d.split('\n').filter((line) => line.startsWith('read|')).length;
    answered += rounds;
    if (!stopping) for (let i = 0; i < rounds; i++) shell.stdin.write(round);
  });
  shell.stdin.on('error', () => {});
  // Two rounds in flight: the shell never waits for the next one.
  shell.stdin.write(round + round);
  return {
    answered: () => answered,
    async stop() {
      stopping = true;
      shell.stdin.end();
      const status = await ended;
      assert.equal(status, 0, `the sqlite3 shell ended with ${status}: ${stderr}`);
      return answered;
    },
  };
}

// The summaries of the events whose summary starts with `prefix`, as another SQLite client reads them.
function loggedSummaries(database, prefix) {
  const out = execFileSync('sqlite3', ['-readonly', database,
                                       `select summary from events where summary like '${prefix}%' order by rowid`],
                           { encoding: 'utf8' });
  return out.split('\n').filter((line) => line !== '');
}

// WRITES identified appends, one after another at the revision the last one left, beside the outside
// reader: each answer, then, once the reader has stopped, a read and one more write.
async function writesBesideReader(client, database, extra, prefix) {
  let revision = ok(await client.callTool({ name: 'kiv_project_status', arguments: extra })).project_revision;
  const reader = outsideReader(database);
  const acknowledged = [];
  const refused = [];
  for (let i = 0; i < WRITES; i++) {
    const summary = `${prefix}${i}`;
    const answer = await client.callTool({ name: 'kiv_event_append', arguments: {
      ...extra, request_id: `${prefix}rq-${i}`, expected_revision: revision, event_type: 'note.added', summary } });
    if (answer.isError) {
      refused.push(`${summary}: ${answer.structuredContent.message}`);
      continue;
    }
    assert.equal(answer.structuredContent.operation.status, 'finished');
    acknowledged.push(summary);
    revision = answer.structuredContent.project_revision;
  }
  const reads = await reader.stop();
  console.log(`# ${prefix}: ${acknowledged.length} of ${WRITES} writes acknowledged, ${refused.length} refused, ` +
              `beside ${reads} openings of the outside reader`);
  assert.ok(reads > 0, 'the outside reader read nothing');
  assert.deepEqual(refused, []);
  assert.deepEqual(loggedSummaries(database, prefix), acknowledged);

  const status = ok(await client.callTool({ name: 'kiv_project_status', arguments: extra }));
  assert.equal(status.project_revision, revision);
  const after = ok(await client.callTool({ name: 'kiv_event_append', arguments: {
    ...extra, request_id: `${prefix}rq-after`, expected_revision: revision, event_type: 'note.added',
    summary: `${prefix}after` } }));
  assert.equal(after.operation.status, 'finished');
  assert.deepEqual(loggedSummaries(database, prefix), [...acknowledged, `${prefix}after`]);
}

check('over stdio every acknowledged write beside an outside reader is in the log', async () => {
  const project = ledgerProject(fixture, PROJECT_ID, 'outside-reader-stdio');
  const database = join(project, '.kiv', 'state.db');
  await withStdio(binary, project, (client) => writesBesideReader(client, database, {}, 'm-'));
  assert.equal(loggedSummaries(database, 'm-').length, WRITES + 1);
});

check('over HTTP every acknowledged write beside an outside reader is in the log', async () => {
  const project = ledgerProject(fixture, PROJECT_ID, 'outside-reader-http');
  const database = join(project, '.kiv', 'state.db');
  const registry = writeFile(tempDir('outside-reader-registry'), 'registry.toml', registryText({
    projects: [{ key: 'p', root: project, id: PROJECT_ID }],
    clients: [{ id: 'writer', tokenEnv: 'KIV_READER_TOKEN', read: ['p'], more: 'write = ["p"]\n' }] }));
  await withHttpServer(binary, registry, { KIV_READER_TOKEN: TOKEN }, async (port) => {
    const client = await httpClient(port, TOKEN);
    try {
      await writesBesideReader(client, database, { project: 'p' }, 'h-');
    } finally {
      await client.close();
    }
  });
  assert.equal(loggedSummaries(database, 'h-').length, WRITES + 1);
});

await runChecks(checks);
