// brisel-mcp --http through the v2 MCP TypeScript SDK client's Streamable HTTP transport in each of
// its negotiation modes (the initialize handshake, auto, and pinned to the stateless revision),
// with a bearer token from BRISEL_MCP_TOKEN: list and compile every schema, call every tool against
// analyser-sim, an error's data, progress over SSE, a dropped request, two clients at once (also one
// of each era), and in the handshake era a session that raw initialize requests cannot evict and
// that DELETE ends.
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

const { paths, privateTmp, generateCapture, startSim } = await import('./harness.mjs');
const { startHttpServer, authHeaders, droppableFetch, callEveryTool, dropFreesEngine, twoClientsSerialised,
  sessionsSurviveStrangers } = await import('./http_harness.mjs');
const { Client, StreamableHTTPClientTransport, ProtocolError } = await import('@modelcontextprotocol/client');

const TOKEN = 'interop-token-fedcba9876543210';
const MODES = [
  { name: 'legacy', negotiation: undefined, version: '2025-11-25', era: 'legacy' },
  { name: 'auto', negotiation: { mode: 'auto' }, version: '2026-07-28', era: 'modern' },
  { name: 'pinned', negotiation: { mode: { pin: '2026-07-28' } }, version: '2026-07-28', era: 'modern' },
];

async function connect(url, mode, fetchImpl = undefined) {
  const transport = new StreamableHTTPClientTransport(url, {
    requestInit: { headers: authHeaders(TOKEN) },
    ...(fetchImpl && { fetch: fetchImpl }),
  });
  const client = new Client({ name: 'brisel-interop-http-v2', version: '1.0.0' },
    mode.negotiation ? { versionNegotiation: mode.negotiation } : {});
  await client.connect(transport);
  const callTool = (name, args = {}, options = undefined) => client.callTool({ name, arguments: args }, options);
  return { client, transport, callTool };
}

async function exercise(mode, { url, tmp, capture }) {
  const dropping = droppableFetch();
  const one = await connect(url, mode, dropping.fetch);
  let two;
  const { client } = one;
  try {
    assert.equal(client.getNegotiatedProtocolVersion(), mode.version);
    assert.equal(client.getProtocolEra(), mode.era);
    assert.equal(client.getServerVersion()?.name, 'brisel-mcp');
    assert.equal(client.getServerVersion()?.version, '2.0.0');
    assert.equal(client.getInstructions()?.length, 548);
    assert.deepEqual(client.getServerCapabilities(), { tools: {} });
    if (mode.era === 'legacy') assert.ok(one.transport.sessionId, 'initialize gave the session an id');

    await callEveryTool({ listTools: () => client.listTools(), callTool: one.callTool, dir: tmp.dir, capture, tag: `v2-${mode.name}` });

    // Errors keep their code and their data object, whatever the era.
    await assert.rejects(one.callTool('close_capture', { scope: 'All' }),
      (e) => e instanceof ProtocolError && e.code === -32602 && e.data === undefined);
    await assert.rejects(one.callTool('open_capture', { path: '' }),
      (e) => e instanceof ProtocolError && e.data?.kind === 'invalid_parameter' && e.data?.retryable === false);

    // In the stateless revision the SDK cancels by aborting the request's own stream; in the
    // handshake era it would send a cancellation, so there the test drops the connection itself.
    const abort = new AbortController();
    await dropFreesEngine(mode.era === 'modern'
      ? {
        callTool: (name, args, options) => one.callTool(name, args, name === 'wait_for_capture' ? { ...options, signal: abort.signal } : options),
        drop: () => abort.abort('enough'),
      }
      : { callTool: one.callTool, drop: () => dropping.drop('wait_for_capture') });
  
    two = await connect(url, mode);
    await twoClientsSerialised({ first: one.callTool, second: two.callTool });

    if (mode.era === 'legacy') {
      await sessionsSurviveStrangers({ url, token: TOKEN, callTool: two.callTool, sessionId: () => two.transport.sessionId,
        terminate: () => two.transport.terminateSession() });
      await one.callTool('capture_status', {});
    }
  } finally {
    await client.close().catch(() => {});
    if (two) await two.client.close().catch(() => {});
  }
}

const { mcp, sim, library } = paths();
const tmp = privateTmp();
let simProcess;
let server;
try {
  const capture = generateCapture(sim, tmp.dir, 1200);
  simProcess = await startSim(sim, tmp.dir, ['--trigger-ms', '3600000']);
  server = await startHttpServer({ mcp, library, dir: tmp.dir, env: { BRISEL_MCP_TOKEN: TOKEN } });
  for (const mode of MODES) {
    try {
      await exercise(mode, { url: server.url, tmp, capture });
    } catch (error) {
      error.message = `${mode.name} mode: ${error.message}`;
      throw error;
    }
    console.log(`ok: ${mode.name} mode over HTTP negotiated ${mode.version}, every tool called, progress, a dropped request and two clients seen`);
  }

  // The two eras at once on one server: a stateless client waits while a handshake-era one queues.
  const stateless = await connect(server.url, MODES[2]);
  const handshake = await connect(server.url, MODES[0]);
  try {
    await twoClientsSerialised({ first: stateless.callTool, second: handshake.callTool });
  } finally {
    await stateless.client.close().catch(() => {});
    await handshake.client.close().catch(() => {});
  }
  console.log('ok: a stateless client and a handshake-era one at once, serialised and both answered');
} finally {
  if (server) {
    const { code, signal } = await server.stop();
    if (code !== 0) {
      console.error(`brisel-mcp --http ended with ${code ?? signal}, not 0`);
      process.exitCode = 1;
    }
  }
  if (simProcess) await simProcess.stop();
  tmp.remove();
}
