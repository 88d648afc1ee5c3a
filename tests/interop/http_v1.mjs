// brisel-mcp --http through the v1 MCP TypeScript SDK's Streamable HTTP client, with a bearer token
// from BRISEL_MCP_TOKEN: list and compile every schema, call every tool against analyser-sim, an
// error's data, progress over SSE, a dropped request, two clients at once, a session that raw
// initialize requests cannot evict and that DELETE ends, and refusals of a client without the
// token or with a wrong one.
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

const { paths, privateTmp, generateCapture, startSim } = await import('./harness.mjs');
const { startHttpServer, authHeaders, droppableFetch, callEveryTool, dropFreesEngine, twoClientsSerialised,
  sessionsSurviveStrangers } = await import('./http_harness.mjs');
const { Client } = await import('@modelcontextprotocol/sdk/client/index.js');
const { StreamableHTTPClientTransport } = await import('@modelcontextprotocol/sdk/client/streamableHttp.js');
const { McpError } = await import('@modelcontextprotocol/sdk/types.js');

const TOKEN = 'interop-token-0123456789abcdef';

async function connect(url, token, fetchImpl = undefined) {
  const transport = new StreamableHTTPClientTransport(url, {
    requestInit: { headers: authHeaders(token) },
    ...(fetchImpl && { fetch: fetchImpl }),
  });
  const client = new Client({ name: 'brisel-interop-http', version: '1.0.0' });
  await client.connect(transport);
  const callTool = (name, args = {}, options = undefined) => client.callTool({ name, arguments: args }, undefined, options);
  return { client, transport, callTool };
}

const { mcp, sim, library } = paths();
const tmp = privateTmp();
let simProcess;
let server;
const sessions = [];
try {
  const capture = generateCapture(sim, tmp.dir, 1200);
  simProcess = await startSim(sim, tmp.dir, ['--trigger-ms', '3600000']);
  server = await startHttpServer({ mcp, library, dir: tmp.dir, env: { BRISEL_MCP_TOKEN: TOKEN } });
  assert.equal(server.url.protocol, 'http:');
  assert.equal(server.url.pathname, '/mcp');

  const dropping = droppableFetch();
  const one = await connect(server.url, TOKEN, dropping.fetch);
  sessions.push(one);
  const { client } = one;
  assert.equal(client.getServerVersion().name, 'brisel-mcp');
  assert.equal(client.getServerVersion().version, '2.0.0');
  assert.equal(client.getInstructions().length, 548);
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });
  assert.ok(one.transport.sessionId, 'initialize gave the session an id');

  await callEveryTool({ listTools: () => client.listTools(), callTool: one.callTool, dir: tmp.dir, capture, tag: 'v1' });
  await client.ping();

  await assert.rejects(one.callTool('close_capture', { scope: 'All' }), (e) => e instanceof McpError && e.code === -32602);
  await assert.rejects(one.callTool('open_capture', { path: '' }),
    (e) => e instanceof McpError && e.data?.kind === 'invalid_parameter' && e.data?.retryable === false);
  console.log('ok: v1 HTTP client listed, compiled every schema, called every tool, saw progress and an error\'s data');

  await dropFreesEngine({ callTool: one.callTool, drop: () => dropping.drop('wait_for_capture') });
  console.log('ok: a wait whose connection the client dropped freed the instrument');

  const two = await connect(server.url, TOKEN);
  sessions.push(two);
  assert.notEqual(two.transport.sessionId, one.transport.sessionId);
  await twoClientsSerialised({ first: one.callTool, second: two.callTool });
  console.log('ok: two clients at once, their calls serialised and both answered');

  const three = await connect(server.url, TOKEN);
  sessions.push(three);
  await sessionsSurviveStrangers({ url: server.url, token: TOKEN, callTool: three.callTool,
    sessionId: () => three.transport.sessionId, terminate: () => three.transport.terminateSession() });
  await one.callTool('capture_status', {});
  console.log('ok: raw initialize requests could not evict a session in use; DELETE ended one');

  // Without the token, or with a wrong one, nothing gets through, not even the handshake.
  for (const token of [undefined, 'not-the-token']) {
    const refused = new Client({ name: 'brisel-interop-http', version: '1.0.0' });
    await assert.rejects(
      refused.connect(new StreamableHTTPClientTransport(server.url, { requestInit: { headers: authHeaders(token) } })),
      (e) => e?.code === 401,
    );
  }
  const challenges = [
    { token: undefined, challenge: /^Bearer realm="brisel-mcp"$/ },
    { token: 'not-the-token', challenge: /^Bearer realm="brisel-mcp", ?error="invalid_token"/ },
  ];
  for (const { token, challenge } of challenges) {
    const answered = await fetch(server.url, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream', ...authHeaders(token) },
      body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'ping' }),
    });
    assert.equal(answered.status, 401, token);
    assert.match(answered.headers.get('www-authenticate') ?? '', challenge);
  }
  console.log('ok: no token and a wrong token refused with 401');
} finally {
  for (const { client } of sessions) await client.close().catch(() => {});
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
