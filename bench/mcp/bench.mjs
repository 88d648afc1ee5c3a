// brisel-mcp driven by the official MCP TypeScript SDK client, beside the core itself in the same
// run: tools/call latency for capture_status and a 500-row query_transactions page, the time from
// spawning the server to its initialize answer, idle and peak memory, and the exit after stdin closes.
// Usage: node bench/mcp/bench.mjs [BUILD_DIR]   (needs npm ci in tests/interop)
import { spawn, spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { performance } from 'node:perf_hooks';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const build = resolve(process.argv[2] ?? join(root, 'build'));
process.env.BRISEL_MCP = join(build, 'bin', 'brisel-mcp');
process.env.ANALYSER_SIM = join(build, 'bin', 'analyser-sim');
process.env.BRISEL_LIBRARY_FILE = join(build, 'lib', 'libBrisel64.so');
const { paths, privateTmp, generateCapture, startSim, connect } = await import(join(root, 'tests', 'interop', 'harness.mjs'));
const { mcp, sim, library } = paths();
const ITERATIONS = 300;

const stats = (samples) => {
  const sorted = [...samples].sort((a, b) => a - b);
  return { median: sorted[Math.floor(sorted.length / 2)], mean: sorted.reduce((a, b) => a + b, 0) / sorted.length };
};
const memoryKb = (pid, field) => Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`${field}:\\s+(\\d+)`))[1]);

/** Spawn to initialize answer, then stdin closed to exit, with a raw pipe (no SDK in the exit path). */
function rawLifecycle(dir) {
  return new Promise((done, fail) => {
    const t0 = performance.now();
    const child = spawn(mcp, ['--library', library], { env: { ...process.env, TMPDIR: dir }, stdio: ['pipe', 'pipe', 'inherit'] });
    let initialized;
    let closedAt;
    child.stdout.on('data', () => {
      if (initialized !== undefined) return;
      initialized = performance.now() - t0;
      closedAt = performance.now();
      child.stdin.end();
    });
    child.once('exit', (code) => (code === 0 ? done({ initialize: initialized, exit: performance.now() - closedAt }) : fail(new Error(`exit ${code}`))));
    child.stdin.write(JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'bench', version: '1' } } }) + '\n');
  });
}

const tmp = privateTmp();
let simProcess;
try {
  const capture = generateCapture(sim, tmp.dir, 5000);
  simProcess = await startSim(sim, tmp.dir);

  // The core alone, in the same run and against the same stand-in.
  const baselineRun = spawnSync(join(build, 'bin', 'mcp_core_baseline'), [library, capture, String(ITERATIONS)], {
    env: { ...process.env, TMPDIR: tmp.dir }, encoding: 'utf8',
  });
  if (baselineRun.status !== 0) throw new Error(`core baseline failed: ${baselineRun.stderr}`);
  const core = JSON.parse(baselineRun.stdout);

  // The server over a bare pipe: its figures less the core's are the server's own share.
  const rawRun = spawnSync(join(build, 'bin', 'mcp_raw_client'), [mcp, library, capture, String(ITERATIONS)], {
    env: { ...process.env, TMPDIR: tmp.dir }, encoding: 'utf8',
  });
  if (rawRun.status !== 0) throw new Error(`raw client failed: ${rawRun.stderr}`);
  const bare = JSON.parse(rawRun.stdout);

  // Spawn to initialize answer through the SDK (connect = spawn + initialize + initialized).
  const sdkConnect = [];
  for (let i = 0; i < 20; ++i) {
    const t0 = performance.now();
    const { client } = await connect(mcp, library, tmp.dir);
    sdkConnect.push(performance.now() - t0);
    await client.close();
  }
  const raw = [];
  for (let i = 0; i < 20; ++i) raw.push(await rawLifecycle(tmp.dir));

  const { client, transport } = await connect(mcp, library, tmp.dir);
  const pid = transport.pid;
  const idleKb = memoryKb(pid, 'VmRSS');
  await client.callTool({ name: 'open_capture', arguments: { path: capture } });
  const timeCalls = async (name, args) => {
    for (let i = 0; i < 5; ++i) await client.callTool({ name, arguments: args });
    const samples = [];
    for (let i = 0; i < ITERATIONS; ++i) {
      const t0 = performance.now();
      const result = await client.callTool({ name, arguments: args });
      samples.push(performance.now() - t0);
      if (result.isError) throw new Error(`${name} failed`);
    }
    return stats(samples);
  };
  const status = await timeCalls('capture_status', {});
  const page = await timeCalls('query_transactions', { limit: 500 });
  const peakKb = memoryKb(pid, 'VmHWM');
  await client.callTool({ name: 'close_capture', arguments: { scope: 'all' } });
  await client.close();

  const us = (ms) => (ms * 1000).toFixed(0);
  console.log(`tools/call capture_status: median ${us(status.median)} us (core ${core.capture_status.median_us.toFixed(0)} us), overhead ${us(status.median - core.capture_status.median_us / 1000)} us`);
  console.log(`tools/call query_transactions (500 rows): median ${us(page.median)} us (core ${core.query_500.median_us.toFixed(0)} us), overhead ${us(page.median - core.query_500.median_us / 1000)} us`);
  console.log(`bare pipe: ping ${bare.ping.median_us.toFixed(0)} us, capture_status ${bare.capture_status.median_us.toFixed(0)} us (over core ${(bare.capture_status.median_us - core.capture_status.median_us).toFixed(0)} us), query_transactions (500 rows) ${bare.query_500.median_us.toFixed(0)} us (over core ${(bare.query_500.median_us - core.query_500.median_us).toFixed(0)} us)`);
  console.log(`SDK connect (spawn, initialize, initialized): median ${stats(sdkConnect).median.toFixed(1)} ms`);
  console.log(`spawn to initialize answer (raw pipe): median ${stats(raw.map((r) => r.initialize)).median.toFixed(1)} ms`);
  console.log(`stdin closed to exit (idle): median ${stats(raw.map((r) => r.exit)).median.toFixed(1)} ms, max ${Math.max(...raw.map((r) => r.exit)).toFixed(1)} ms`);
  console.log(`memory: idle ${(idleKb / 1024).toFixed(1)} MB RSS, peak ${(peakKb / 1024).toFixed(1)} MB (VmHWM)`);
} finally {
  if (simProcess) await simProcess.stop();
  tmp.remove();
}
