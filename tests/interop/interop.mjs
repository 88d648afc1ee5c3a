// brisel-mcp through the official MCP TypeScript SDK client: list, compile every schema with ajv
// (draft 2020-12), call every tool against analyser-sim and let the SDK check each structured result.
import { existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';

const here = dirname(fileURLToPath(import.meta.url));
const SKIP = 77;
if (!existsSync(join(here, 'node_modules', '@modelcontextprotocol', 'sdk'))) {
  console.log('node_modules is absent (run npm ci in tests/interop); skipping');
  process.exit(SKIP);
}

const { paths, privateTmp, generateCapture, startSim, connect } = await import('./harness.mjs');
const { default: Ajv2020 } = await import('ajv/dist/2020.js');
const { ErrorCode, McpError } = await import('@modelcontextprotocol/sdk/types.js');

const { mcp, sim, library } = paths();
const tmp = privateTmp();
let simProcess;
let session;
try {
  const capture = generateCapture(sim, tmp.dir, 1200);
  simProcess = await startSim(sim, tmp.dir, ['--trigger-ms', '50', '--capture-ms', '200', '--analysis-ms', '200']);
  session = await connect(mcp, library, tmp.dir);
  const { client } = session;

  assert.equal(client.getServerVersion().name, 'brisel-mcp');
  assert.equal(client.getServerVersion().version, '2.0.0');
  assert.equal(client.getInstructions().length, 548);
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });

  // Every schema compiles under the draft 2020-12 meta-schema, strictly; the integer formats are ours.
  const ajv = new Ajv2020({ strict: true, allowUnionTypes: true });
  for (const format of ['uint', 'uint32', 'uint64', 'double']) ajv.addFormat(format, { type: 'number', validate: () => true });
  const { tools } = await client.listTools();
  assert.deepEqual(
    tools.map((t) => t.name),
    ['capture_status', 'close_capture', 'export_report', 'export_waveform_image', 'list_devices', 'open_capture',
      'query_transactions', 'start_capture', 'stop_capture', 'wait_for_capture'],
  );
  const validators = {};
  for (const tool of tools) {
    assert.equal(tool.inputSchema.type, 'object', tool.name);
    ajv.compile(tool.inputSchema);
    validators[tool.name] = ajv.compile(tool.outputSchema);
  }

  // The SDK checks structuredContent against the listed output schema itself; we check again with ajv.
  const call = async (name, args = {}, options = undefined) => {
    const result = await client.callTool({ name, arguments: args }, undefined, options);
    assert.equal(result.isError, false, name);
    assert.ok(validators[name](result.structuredContent), `${name}: ${JSON.stringify(validators[name].errors)}`);
    assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);
    return result.structuredContent;
  };

  assert.equal((await call('list_devices')).devices.length, 1);
  assert.equal((await call('open_capture', { path: capture })).detail, `opened ${capture}`);
  await call('capture_status');
  const page = await call('query_transactions', { limit: 500, filters: [{ column: null, contains: '' }] });
  assert.equal(page.max_rows_per_page, 500);
  assert.equal(page.rows.length, 500);
  const report = join(tmp.dir, 'report.csv');
  assert.deepEqual(await call('export_report', { path: report }), { path: report, rows: 1200, source: 'la' });
  await call('export_waveform_image', { path: join(tmp.dir, 'shot.png') });
  await call('start_capture');
  await call('stop_capture');
  const waited = await call('wait_for_capture', { timeout_seconds: 30 }, { onprogress: () => {} });
  assert.equal(waited.settled, true);
  await call('close_capture', { scope: 'all' });

  // Errors arrive as JSON-RPC errors, with the data object for core errors.
  await assert.rejects(client.callTool({ name: 'close_capture', arguments: { scope: 'All' } }), (e) => e instanceof McpError && e.code === -32602);
  await assert.rejects(client.callTool({ name: 'open_capture', arguments: { path: '' } }), (e) => e.data?.kind === 'invalid_parameter');
  await client.ping();

  console.log(`ok: ${tools.length} tools listed, schemas compiled, every tool called`);
} finally {
  if (session) await session.client.close();
  if (simProcess) await simProcess.stop();
  tmp.remove();
}

// The SDK cancels a request once its timeout passes. A wait cancelled that way frees the
// instrument, so the next call is answered within the SDK's default minute rather than queueing
// behind the ten minutes the wait asked for.
const busyTmp = privateTmp();
let busySim;
let busySession;
try {
  busySim = await startSim(sim, busyTmp.dir, ['--trigger-ms', '3600000']);
  busySession = await connect(mcp, library, busyTmp.dir);
  const { client } = busySession;
  await client.callTool({ name: 'start_capture', arguments: {} });
  await assert.rejects(
    client.callTool({ name: 'wait_for_capture', arguments: { timeout_seconds: 600 } }, undefined, { timeout: 2000 }),
    (e) => e instanceof McpError && e.code === ErrorCode.RequestTimeout,
  );
  const status = await client.callTool({ name: 'capture_status', arguments: {} });
  assert.equal(status.structuredContent.state, 'Wait For Trigger');
  console.log('ok: a wait the SDK timed out and cancelled freed the instrument');
} finally {
  if (busySession) await busySession.client.close();
  if (busySim) await busySim.stop();
  busyTmp.remove();
}
