// Latency probe of kiv-mcp's two whole-project reads as the npm SDK client sees
// them over stdio: p50, p95 and the fastest of `kiv_project_status` and
// `kiv_work_ready`, each timed as the first call at a revision (one
// `kiv_event_append` before each timed call moves the project on, untimed) and
// as a call repeated at one revision. Then, unless NO_MEMORY is given, the
// server's RssAnon and VmRSS (from /proc) once the calls are answered and after
// a second's rest. Prints the figures; it asserts nothing (speed is measured,
// not tested). bench/kiv_status_reads.sh runs it on the fixtures it makes.
// Usage: node status_probe.mjs KIV_MCP PROJECT [ROUNDS [NO_MEMORY]]
import { readFileSync } from 'node:fs';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { performance } from 'node:perf_hooks';
import { latency } from './server_support.mjs';

const [binary, project, roundsText, noMemory] = process.argv.slice(2);
if (!binary || !project) {
  console.error('usage: node status_probe.mjs KIV_MCP PROJECT [ROUNDS [NO_MEMORY]]');
  process.exit(2);
}
const rounds = Number(roundsText ?? 20);

const transport = new StdioClientTransport({ command: binary, args: ['--project', project], stderr: 'ignore' });
const client = new Client({ name: 'kiv-status-probe', version: '1.0.0' });
await client.connect(transport);

const call = async (name, args) => {
  const r = await client.callTool({ name, arguments: args });
  if (r.isError) throw new Error(`${name}: ${JSON.stringify(r.structuredContent ?? r.content)}`);
  return r.structuredContent;
};

// The server's CPU time so far in ms (user and system, /proc/PID/stat at 100 ticks a second).
const cpu = () => {
  const fields = readFileSync(`/proc/${transport.pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) * 10;
};

// The server's memory in MB, as /proc/PID/status has it.
const memory = () => {
  const status = readFileSync(`/proc/${transport.pid}/status`, 'utf8');
  const mb = (key) => Number(status.match(new RegExp(`^${key}:\\s+(\\d+) kB`, 'm'))?.[1] ?? NaN) / 1024;
  return `RssAnon ${mb('RssAnon').toFixed(1)} MB, VmRSS ${mb('VmRSS').toFixed(1)} MB`;
};

try {
  let revision = (await call('kiv_work_ready', { limit: 1 })).project_revision;
  const moveOn = async () => {
    const appended = await call('kiv_event_append',
                                { expected_revision: revision, event_type: 'note.probe', summary: 'probe' });
    revision = appended.project_revision;
  };
  for (const name of ['kiv_project_status', 'kiv_work_ready']) {
    await call(name, {});
    // Each timed call is the first at its revision: the append before it is not timed.
    const times = [];
    let used = 0;
    for (let i = 0; i < rounds + 2; i++) {
      await moveOn();
      const start = performance.now();
      const before = cpu();
      await call(name, {});
      if (i >= 2) {
        times.push(performance.now() - start);
        used += cpu() - before;
      }
    }
    times.sort((a, b) => a - b);
    const at = (q) => times[Math.min(times.length - 1, Math.floor(times.length * q))];
    console.log(`${(name + '/first').padEnd(34)} p50 ${at(0.5).toFixed(2)} ms  p95 ${at(0.95).toFixed(2)} ms` +
                `  min ${times[0].toFixed(2)} ms  cpu ${(used / rounds).toFixed(1)} ms  (${rounds} calls)`);
    const { p50, p95, min } = await latency(async () => {
      await call(name, {});
    }, rounds, 2);
    console.log(`${(name + '/repeated').padEnd(34)} p50 ${p50.toFixed(2)} ms  p95 ${p95.toFixed(2)} ms` +
                `  min ${min.toFixed(2)} ms  (${rounds} calls)`);
  }
  if (!noMemory) {
    console.log(`memory after the calls           ${memory()}`);
    await new Promise((resolve) => setTimeout(resolve, 1500));
    console.log(`memory a second later            ${memory()}`);
  }
} finally {
  await client.close();
}
