// The two eras side by side in one run: connect time of the v1 SDK client and of the v2 client in
// each negotiation mode, and the per-call cost of a stateless request beside a handshake one, over
// a bare pipe and through the v2 client.
// Usage: node bench/mcp/eras.mjs [BUILD_DIR]   (needs npm ci in tests/interop)
import { spawn } from 'node:child_process';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { performance } from 'node:perf_hooks';
import { createInterface } from 'node:readline';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const build = resolve(process.argv[2] ?? join(root, 'build'));
process.env.BRISEL_MCP = join(build, 'bin', 'brisel-mcp');
process.env.ANALYSER_SIM = join(build, 'bin', 'analyser-sim');
process.env.BRISEL_LIBRARY_FILE = join(build, 'lib', 'libBrisel64.so');
const interop = join(root, 'tests', 'interop');
const { paths, privateTmp, startSim, connect, connectV2 } = await import(join(interop, 'harness.mjs'));
const { Client } = await import(join(interop, 'node_modules', '@modelcontextprotocol', 'client', 'dist', 'index.mjs'));
const { StdioClientTransport } = await import(join(interop, 'node_modules', '@modelcontextprotocol', 'client', 'dist', 'stdio.mjs'));
const { mcp, sim, library } = paths();
const CONNECTS = Number(process.env.CONNECTS ?? 20);
const CALLS = Number(process.env.CALLS ?? 300);

const median = (samples) => [...samples].sort((a, b) => a - b)[Math.floor(samples.length / 2)];

// The SDK probes on a throw-away second process only for its own stdio transport class; any
// subclass is probed in place, on the one process the session then uses.
class InPlaceStdioTransport extends StdioClientTransport {}

async function connectInPlace(dir) {
  const transport = new InPlaceStdioTransport({ command: mcp, args: ['--library', library], env: { ...process.env, TMPDIR: dir }, stderr: 'inherit' });
  const client = new Client({ name: 'bench', version: '1' }, { versionNegotiation: { mode: 'auto' } });
  await client.connect(transport);
  return { client };
}

/** The server on a bare pipe: one request at a time, each answer awaited as a line. */
function barePipe(dir) {
  const child = spawn(mcp, ['--library', library], { env: { ...process.env, TMPDIR: dir }, stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  lines.on('line', (line) => waiting.shift()?.(line));
  const ask = (message) => new Promise((done) => {
    waiting.push(done);
    child.stdin.write(JSON.stringify(message) + '\n');
  });
  const close = () => new Promise((done) => {
    child.once('exit', done);
    child.stdin.end();
  });
  return { ask, close };
}

const envelope = {
  'io.modelcontextprotocol/protocolVersion': '2026-07-28',
  'io.modelcontextprotocol/clientCapabilities': {},
  'io.modelcontextprotocol/clientInfo': { name: 'bench', version: '1' },
};

const tmp = privateTmp();
let simProcess;
try {
  simProcess = await startSim(sim, tmp.dir);

  // Connect time: the clients take turns, in a rotating order, so load changes and whatever the
  // previous client left behind touch them all alike.
  const ways = {
    'v1 client (initialize)': () => connect(mcp, library, tmp.dir),
    'v2 legacy (initialize)': () => connectV2(mcp, library, tmp.dir),
    'v2 auto, SDK transport (probe on a second process)': () => connectV2(mcp, library, tmp.dir, { mode: 'auto' }),
    'v2 pinned 2026-07-28, SDK transport (probe on a second process)': () => connectV2(mcp, library, tmp.dir, { mode: { pin: '2026-07-28' } }),
    'v2 auto, probed in place': () => connectInPlace(tmp.dir),
  };
  const connectMs = Object.fromEntries(Object.keys(ways).map((name) => [name, []]));
  for (let round = 0; round < CONNECTS + 2; ++round) {
    const order = Object.entries(ways);
    for (const [name, open] of [...order.slice(round % order.length), ...order.slice(0, round % order.length)]) {
      const t0 = performance.now();
      const { client } = await open();
      const elapsed = performance.now() - t0;
      await client.close();
      if (round >= 2) connectMs[name].push(elapsed);  // the first rounds warm the caches
    }
  }

  // Per call, bare pipe: the same capture_status, once after the handshake and once stateless.
  const pipe = barePipe(tmp.dir);
  await pipe.ask({ jsonrpc: '2.0', id: 0, method: 'initialize', params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'bench', version: '1' } } });
  const bare = { initialize: [], stateless: [] };
  for (let i = 0; i < CALLS + 10; ++i) {
    for (const era of ['initialize', 'stateless']) {
      const params = { name: 'capture_status', ...(era === 'stateless' && { _meta: envelope }) };
      const t0 = performance.now();
      await pipe.ask({ jsonrpc: '2.0', id: i + 1, method: 'tools/call', params });
      if (i >= 10) bare[era].push(performance.now() - t0);
    }
  }
  await pipe.close();

  // Per call through the v2 client: legacy against pinned. The stand-in serves one connection at
  // a time, so the two take turns in blocks rather than call by call.
  const sdk = { legacy: [], pinned: [] };
  for (let block = 0; block < 4; ++block) {
    const era = block % 2 === 0 ? 'legacy' : 'pinned';
    const { client } = await connectV2(mcp, library, tmp.dir, era === 'pinned' ? { mode: { pin: '2026-07-28' } } : undefined);
    for (let i = 0; i < CALLS / 2 + 10; ++i) {
      const t0 = performance.now();
      await client.callTool({ name: 'capture_status', arguments: {} });
      if (i >= 10) sdk[era].push(performance.now() - t0);
    }
    await client.close();
  }

  for (const [name, samples] of Object.entries(connectMs)) console.log(`connect, ${name}: median ${median(samples).toFixed(1)} ms`);
  const us = (ms) => (ms * 1000).toFixed(0);
  console.log(`capture_status over a bare pipe: initialize era ${us(median(bare.initialize))} us, stateless ${us(median(bare.stateless))} us (median of ${CALLS})`);
  console.log(`capture_status through the v2 client: legacy ${us(median(sdk.legacy))} us, pinned 2026-07-28 ${us(median(sdk.pinned))} us (median of ${CALLS})`);
} finally {
  if (simProcess) await simProcess.stop();
  tmp.remove();
}
