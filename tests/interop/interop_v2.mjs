// brisel-mcp through the v2 MCP TypeScript SDK client in each of its negotiation modes: the
// initialize handshake (legacy), a server/discover probe that may fall back (auto), and the
// stateless revision only (pinned). Each mode lists and compiles every schema with ajv, calls
// every tool against analyser-sim, checks an error's data, progress and a cancellation.
import { existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';

const here = dirname(fileURLToPath(import.meta.url));
const SKIP = 77;
if (!existsSync(join(here, 'node_modules', '@modelcontextprotocol', 'client'))) {
  console.log('node_modules is absent (run npm ci in tests/interop); skipping');
  process.exit(SKIP);
}

const { paths, privateTmp, generateCapture, startSim, connectV2 } = await import('./harness.mjs');
const { default: Ajv2020 } = await import('ajv/dist/2020.js');
const { ProtocolError } = await import('@modelcontextprotocol/client');

const MODES = [
  { name: 'legacy', negotiation: undefined, version: '2025-11-25', era: 'legacy' },
  { name: 'auto', negotiation: { mode: 'auto' }, version: '2026-07-28', era: 'modern' },
  { name: 'pinned', negotiation: { mode: { pin: '2026-07-28' } }, version: '2026-07-28', era: 'modern' },
];
const TOOL_NAMES = ['capture_status', 'close_capture', 'export_report', 'export_waveform_image', 'list_devices',
  'open_capture', 'query_transactions', 'start_capture', 'stop_capture', 'wait_for_capture'];

async function exercise(mode, { mcp, library, tmp, capture }) {
  const session = await connectV2(mcp, library, tmp.dir, mode.negotiation);
  const { client } = session;
  const stray = [];
  client.onerror = (error) => stray.push(String(error?.message ?? error));
  try {
    assert.equal(client.getNegotiatedProtocolVersion(), mode.version);
    assert.equal(client.getProtocolEra(), mode.era);
    assert.equal(client.getServerVersion()?.name, 'brisel-mcp');
    assert.equal(client.getServerVersion()?.version, '2.0.0');
    assert.equal(client.getInstructions()?.length, 548);
    assert.deepEqual(client.getServerCapabilities(), { tools: {} });

    const ajv = new Ajv2020({ strict: true, allowUnionTypes: true });
    for (const format of ['uint', 'uint32', 'uint64', 'double']) ajv.addFormat(format, { type: 'number', validate: () => true });
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name), TOOL_NAMES);
    const validators = {};
    for (const tool of tools) {
      assert.equal(tool.inputSchema.type, 'object', tool.name);
      ajv.compile(tool.inputSchema);
      validators[tool.name] = ajv.compile(tool.outputSchema);
    }

    const called = new Set();
    const call = async (name, args = {}, options = undefined) => {
      const result = await client.callTool({ name, arguments: args }, options);
      assert.equal(result.isError, false, name);
      assert.ok(validators[name](result.structuredContent), `${name}: ${JSON.stringify(validators[name].errors)}`);
      assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);
      called.add(name);
      return result.structuredContent;
    };

    assert.equal((await call('list_devices')).devices.length, 1);
    assert.equal((await call('open_capture', { path: capture })).detail, `opened ${capture}`);
    await call('capture_status');
    const page = await call('query_transactions', { limit: 500, filters: [{ column: null, contains: '' }] });
    assert.equal(page.rows.length, 500);
    const report = join(tmp.dir, `report-${mode.name}.csv`);
    assert.deepEqual(await call('export_report', { path: report }), { path: report, rows: 1200, source: 'la' });
    await call('export_waveform_image', { path: join(tmp.dir, `shot-${mode.name}.png`) });

    // The stand-in never triggers, so a wait runs to its own timeout and reports progress meanwhile.
    await call('start_capture');
    const progress = [];
    const waited = await call('wait_for_capture', { timeout_seconds: 2 }, { onprogress: (p) => progress.push(p) });
    assert.equal(waited.settled, false);
    assert.ok(progress.length > 0, 'progress was reported');
    assert.ok(progress.every((p, i) => i === 0 || p.progress > progress[i - 1].progress), JSON.stringify(progress));

    // A cancelled wait: the client gives up at its first progress, and the server sends no answer for it.
    const abort = new AbortController();
    const cancelled = client.callTool({ name: 'wait_for_capture', arguments: { timeout_seconds: 4 } },
      { signal: abort.signal, onprogress: () => abort.abort('enough') });
    await assert.rejects(cancelled);
    await call('stop_capture');
    await call('close_capture', { scope: 'all' });
    assert.deepEqual([...called].sort(), TOOL_NAMES);

    // Errors keep their code and their data object, whatever the era.
    await assert.rejects(client.callTool({ name: 'close_capture', arguments: { scope: 'All' } }),
      (e) => e instanceof ProtocolError && e.code === -32602 && e.data === undefined);
    await assert.rejects(client.callTool({ name: 'open_capture', arguments: { path: '' } }),
      (e) => e instanceof ProtocolError && e.data?.kind === 'invalid_parameter' && e.data?.retryable === false);
    await call('capture_status');
    // Progress that outlives a cancelled call is a separate matter; answers are what count here.
    const answers = stray.filter((text) => !text.startsWith('Received a progress notification for an unknown token'));
    assert.deepEqual(answers, [], 'no answer arrived for the cancelled call, and nothing else went astray');
  } finally {
    await client.close();
  }
}

const { mcp, sim, library } = paths();
const tmp = privateTmp();
let simProcess;
try {
  const capture = generateCapture(sim, tmp.dir, 1200);
  simProcess = await startSim(sim, tmp.dir, ['--trigger-ms', '3600000']);
  for (const mode of MODES) {
    try {
      await exercise(mode, { mcp, library, tmp, capture });
    } catch (error) {
      error.message = `${mode.name} mode: ${error.message}`;
      throw error;
    }
    console.log(`ok: ${mode.name} mode negotiated ${mode.version}, every tool called, progress and cancellation seen`);
  }
} finally {
  if (simProcess) await simProcess.stop();
  tmp.remove();
}
