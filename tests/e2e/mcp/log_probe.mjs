// Latency probe of kiv-mcp's reads on a project whose event log has grown, as
// the npm SDK client sees them over stdio: p50, p95 and the fastest of
// `kiv_session_get` of one session (and, given a conversation, of the session
// bound to it, named by its id and by the conversation) and of
// `kiv_project_status`. Prints
// the figures; it asserts nothing (speed is measured, not tested).
// bench/kiv_log_growth.sh and bench/kiv_status_reads.sh run it on the fixtures
// they make. A conversation not yet bound is bound first, by one
// `kiv_session_start` on WORK without a claim (the one write it makes).
// Usage: node log_probe.mjs KIV_MCP PROJECT SESSION [ROUNDS [CONVERSATION WORK]]
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { latency } from './server_support.mjs';

const [binary, project, session, roundsText, conversation, work] = process.argv.slice(2);
if (!binary || !project || !session || (conversation && !work)) {
  console.error('usage: node log_probe.mjs KIV_MCP PROJECT SESSION [ROUNDS [CONVERSATION WORK]]');
  process.exit(2);
}
const rounds = Number(roundsText ?? 100);

const measure = (call) => latency(call, rounds, 5);

const client = new Client({ name: 'kiv-log-probe', version: '1.0.0' });
await client.connect(new StdioClientTransport({ command: binary, args: ['--project', project], stderr: 'ignore' }));
try {
  const reads = [['kiv_session_get', 'kiv_session_get', { session }]];
  if (conversation) {
    const bound = await client.callTool({ name: 'kiv_session_get', arguments: { conversation } });
    if (bound.isError) {
      const ready = await client.callTool({ name: 'kiv_work_ready', arguments: { limit: 1 } });
      const started = await client.callTool({
        name: 'kiv_session_start',
        arguments: { work, conversation, agent: 'probe', provider: 'p', model: 'm', claim: false,
                     expected_revision: ready.structuredContent?.project_revision },
      });
      if (started.isError) console.log(`binding ${conversation} fails: ${JSON.stringify(started.structuredContent)}`);
    }
    const found = await client.callTool({ name: 'kiv_session_get', arguments: { conversation } });
    const id = found.structuredContent?.session?.id;
    if (id) reads.push(['kiv_session_get/bound', 'kiv_session_get', { session: id }]);
    reads.push(['kiv_session_get/conversation', 'kiv_session_get', { conversation }]);
  }
  reads.push(['kiv_project_status', 'kiv_project_status', {}]);
  for (const [what, name, args] of reads) {
    const first = await client.callTool({ name, arguments: args });
    if (first.isError) {
      console.log(`${what.padEnd(34)} fails: ${first.structuredContent?.message ?? JSON.stringify(first.content)}`);
      continue;
    }
    const { p50, p95, min } = await measure(async () => {
      const r = await client.callTool({ name, arguments: args });
      if (r.isError) throw new Error(`${name}: ${JSON.stringify(r.structuredContent)}`);
    });
    console.log(`${what.padEnd(34)} p50 ${p50.toFixed(2)} ms  p95 ${p95.toFixed(2)} ms  min ${min.toFixed(2)} ms` +
                `  (${rounds} calls)`);
  }
} finally {
  await client.close();
}
