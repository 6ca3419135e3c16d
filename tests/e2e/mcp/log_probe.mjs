// Latency probe of kiv-mcp's reads on a project whose event log has grown, as
// the npm SDK client sees them over stdio: p50 and p95 of `kiv_session_get` of
// one session and of `kiv_project_status`. Prints the figures; it asserts
// nothing (speed is measured, not tested). bench/kiv_log_growth.sh runs it on
// the fixtures it makes.
// Usage: node log_probe.mjs KIV_MCP PROJECT SESSION [ROUNDS]
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { latency } from './server_support.mjs';

const [binary, project, session, roundsText] = process.argv.slice(2);
if (!binary || !project || !session) {
  console.error('usage: node log_probe.mjs KIV_MCP PROJECT SESSION [ROUNDS]');
  process.exit(2);
}
const rounds = Number(roundsText ?? 100);

const measure = (call) => latency(call, rounds, 5);

const client = new Client({ name: 'kiv-log-probe', version: '1.0.0' });
await client.connect(new StdioClientTransport({ command: binary, args: ['--project', project], stderr: 'ignore' }));
try {
  for (const [what, name, args] of [['kiv_session_get', 'kiv_session_get', { session }],
                                    ['kiv_project_status', 'kiv_project_status', {}]]) {
    const first = await client.callTool({ name, arguments: args });
    if (first.isError) {
      console.log(`${what.padEnd(34)} fails: ${first.structuredContent?.message ?? JSON.stringify(first.content)}`);
      continue;
    }
    const { p50, p95 } = await measure(async () => {
      const r = await client.callTool({ name, arguments: args });
      if (r.isError) throw new Error(`${name}: ${JSON.stringify(r.structuredContent)}`);
    });
    console.log(`${what.padEnd(34)} p50 ${p50.toFixed(2)} ms  p95 ${p95.toFixed(2)} ms  (${rounds} calls)`);
  }
} finally {
  await client.close();
}
