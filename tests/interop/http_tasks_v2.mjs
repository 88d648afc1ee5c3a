// brisel-mcp --http --tasks in the stateless revision through the official tasks extension client
// (@modelcontextprotocol/ext-tasks) on the v2 SDK client: a wait the server makes a task, polled
// to completion; the other long tools as tasks, a result read after the call finished and a
// failure carried by its task; a ten-minute wait cancelled, the instrument free afterwards; and
// a client that did not declare the extension, which gets plain results and -32021 for tasks/*.
//
// The extension client sends tools/call and tasks/* through the host's own request path
// (rawDispatch): the SDK client's result decoding drops the `resultType` the extension's schemas
// check. Here that path is a plain POST with the revision's routing headers.
import { existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { setTimeout as delay } from 'node:timers/promises';

const here = dirname(fileURLToPath(import.meta.url));
const SKIP = 77;
if (!existsSync(join(here, 'node_modules', '@modelcontextprotocol', 'ext-tasks'))) {
  console.log('node_modules is absent or old (run npm ci in tests/interop); skipping');
  process.exit(SKIP);
}

const { paths, privateTmp, generateCapture, startSim } = await import('./harness.mjs');
const { startHttpServer } = await import('./http_harness.mjs');
const { Client, StreamableHTTPClientTransport, ProtocolError } = await import('@modelcontextprotocol/client');
const { createTaskSessionFromClient, JsonRpcResponseError, TaskFailedError } =
  await import('@modelcontextprotocol/ext-tasks/client');

const REVISION = '2026-07-28';
const EXTENSION = 'io.modelcontextprotocol/tasks';
const CLIENT_INFO = { name: 'brisel-interop-http-tasks-v2', version: '1.0.0' };
// Only catches a hang: every poll below ends long before.
const HANG_BOUND_MS = 60000;

/** One JSON-RPC request POSTed as the stateless revision frames it; resolves with its response message. */
async function post(url, request) {
  const { method, params } = request;
  const name = method === 'tools/call' ? params?.name : method.startsWith('tasks/') ? params?.taskId : undefined;
  const reply = await fetch(url, {
    method: 'POST',
    headers: {
      'Content-Type': 'application/json',
      Accept: 'application/json, text/event-stream',
      'MCP-Protocol-Version': REVISION,
      'Mcp-Method': method,
      ...(name === undefined ? {} : { 'Mcp-Name': name }),
    },
    body: JSON.stringify(request),
  });
  const text = await reply.text();
  if (!(reply.headers.get('content-type') ?? '').startsWith('text/event-stream')) return JSON.parse(text);
  // A stream ends with the response; progress and the like come before it.
  const messages = text.split(/\r?\n/).filter((line) => line.startsWith('data:')).map((line) => JSON.parse(line.slice(5)));
  const response = messages.find((message) => message.id === request.id);
  assert.ok(response, `no response in the stream: ${text}`);
  return response;
}

/** The extension client's request path: each framed request POSTed, its response as the client wants it. */
function rawDispatchOn(url) {
  let next = 0;
  return async (request) => {
    const response = await post(url, { jsonrpc: '2.0', id: `raw-${++next}`, ...request });
    return response.error ? { kind: 'error', error: response.error } : { kind: 'result', result: response.result };
  };
}

async function connect(url) {
  const client = new Client(CLIENT_INFO, { versionNegotiation: { mode: { pin: REVISION } } });
  await client.connect(new StreamableHTTPClientTransport(url));
  assert.equal(client.getNegotiatedProtocolVersion(), REVISION);
  const plainCall = (name, args = {}, options = undefined) => client.callTool({ name, arguments: args }, options);
  return { client, plainCall };
}

function taskSession(client, url) {
  return createTaskSessionFromClient(client, {
    endpointId: `brisel-mcp ${url}`,
    rawDispatch: rawDispatchOn(url),
    v2RequestFraming: { protocolVersion: REVISION, clientInfo: CLIENT_INFO, clientCapabilities: {} },
  });
}

/** What a wait says about the application, without how long it took or how often it asked. */
const waitOutcome = ({ settled, state, triggered, progress_percent: progress }) => ({ settled, state, triggered, progress });
/** A tool result as the caller reads it, without the revision's framing. */
const toolResult = ({ content, structuredContent, isError }) => ({ content, structuredContent, isError });

/** Polls the task's snapshot at its own interval until `done(view)` holds, within a hang bound. */
async function pollTask(session, taskId, done) {
  const controller = session.task(taskId);
  const deadline = Date.now() + HANG_BOUND_MS;
  for (;;) {
    const view = await controller.snapshot();
    assert.equal(view.taskId, taskId);
    if (done(view)) return view;
    assert.ok(Date.now() < deadline, `task ${taskId} is still ${view.status} (${view.statusMessage ?? 'no message'})`);
    await delay(view.suggestedPollIntervalMs ?? 1000);
  }
}

/** A call the server makes a task, settled through the execution; its outcome must be completed. */
async function settledAsTask(session, name, args) {
  const execution = await session.callTool(name, args, { requestTimeoutMs: HANG_BOUND_MS });
  assert.equal(execution.kind, 'task', name);
  const events = [];
  const { outcome } = await execution.settle({ onEvent: (event) => events.push(event) });
  assert.equal(outcome.status, 'completed', `${name}: ${outcome.error ?? ''}`);
  assert.ok(events.length >= 2 && events.slice(0, -1).every((e) => e.type === 'task'), JSON.stringify(events.map((e) => e.type)));
  assert.equal(events[0].task.status, 'working');
  assert.equal(events[0].task.suggestedPollIntervalMs, 1000);
  assert.ok(events[0].task.retentionMs > 0);
  return { taskId: execution.handle.taskId, result: outcome.result };
}

async function settlingChecks({ url, capture, report }) {
  const { client, plainCall } = await connect(url);
  const session = taskSession(client, url);
  try {
    assert.deepEqual(client.getServerCapabilities(), { tools: {}, extensions: { [EXTENSION]: {} } });
    assert.equal(session.capabilities.execution, true);
    assert.equal(session.capabilities.cancellation, true);
    const { tools } = await client.listTools();
    // The extension's tasks are the server's choice: the stateless listing says nothing of them.
    assert.ok(tools.every((tool) => tool.execution === undefined), JSON.stringify(tools.map((t) => t.execution)));

    await plainCall('start_capture');
    const waited = await settledAsTask(session, 'wait_for_capture', { timeout_seconds: 30 });
    assert.equal(waited.result.isError, false);
    assert.equal(waited.result.structuredContent.settled, true);
    assert.deepEqual(JSON.parse(waited.result.content[0].text), waited.result.structuredContent);
    const plainWait = await plainCall('wait_for_capture', { timeout_seconds: 30 });
    assert.deepEqual(waitOutcome(waited.result.structuredContent), waitOutcome(plainWait.structuredContent));
    console.log('ok: a wait the server made a task, settled through the extension client, said what a plain wait says');

    const opened = await settledAsTask(session, 'open_capture', { path: capture });
    assert.equal(opened.result.structuredContent.detail, `opened ${capture}`);
    const exported = await settledAsTask(session, 'export_report', { path: report });
    assert.deepEqual(exported.result.structuredContent, { path: report, rows: 1200, source: 'la' });

    // A query left to finish on its own, its result read afterwards by the task's id alone.
    const query = { limit: 40, offset: 7, filters: [{ column: null, contains: '1' }] };
    const execution = await session.callTool('query_transactions', query);
    assert.equal(execution.kind, 'task');
    const { taskId } = execution.handle;
    await execution.detach();
    assert.equal((await pollTask(session, taskId, (view) => view.status !== 'working')).status, 'completed');
    const fetched = await session.task(taskId).result();
    assert.equal(fetched.status, 'completed');
    const plainQuery = await plainCall('query_transactions', query);
    assert.equal(plainQuery.structuredContent.rows.length, 40);
    assert.deepEqual(toolResult(fetched.result), toolResult(plainQuery));
    await plainCall('close_capture', { scope: 'all' });
    console.log('ok: open, export and query as tasks; a finished query\'s result read afterwards equals the plain one');

    // A call that fails once it runs ends its task failed, carrying the call's JSON-RPC error.
    const missing = join(dirname(capture), 'no-such-capture.json');
    const failing = await session.callTool('open_capture', { path: missing });
    assert.equal(failing.kind, 'task');
    const { outcome } = await failing.settle();
    assert.equal(outcome.status, 'failed');
    assert.ok(outcome.error instanceof TaskFailedError);
    assert.equal(typeof outcome.error.code, 'number');
    assert.equal(typeof outcome.error.data?.kind, 'string', JSON.stringify(outcome.error.data));
    let plainError;
    await plainCall('open_capture', { path: missing }).catch((e) => (plainError = e));
    assert.ok(plainError instanceof ProtocolError, String(plainError));
    assert.equal(outcome.error.code, plainError.code);
    assert.deepEqual(outcome.error.data, plainError.data);

    // An unknown task is refused as the revision says.
    await assert.rejects(session.task('no-such-task').snapshot(),
      (e) => e instanceof JsonRpcResponseError && e.code === -32602);
    console.log('ok: a failing call\'s task carried its error; an unknown task refused with -32602');

    // A client that did not declare the extension: plain results, and -32021 for the tasks methods.
    const undeclared = await connect(url);
    try {
      // The SDK's callTool refuses a task result, so a result here is a plain one.
      const plainWaitAgain = await undeclared.plainCall('wait_for_capture', { timeout_seconds: 30 });
      assert.equal(plainWaitAgain.structuredContent.settled, true);
      for (const method of ['tasks/get', 'tasks/cancel', 'tasks/update']) {
        await assert.rejects(
          undeclared.client.request({ method, params: { taskId, ...(method === 'tasks/update' ? { inputResponses: {} } : {}) } },
            { '~standard': { version: 1, vendor: 'brisel', validate: (value) => ({ value }) } }),
          (e) => e instanceof ProtocolError && e.code === -32021 &&
            JSON.stringify(e.data) === JSON.stringify({ requiredCapabilities: { extensions: { [EXTENSION]: {} } } }),
          method);
      }
    } finally {
      await undeclared.client.close();
    }
    console.log('ok: a client without the extension got plain results and -32021 for the tasks methods');
  } finally {
    await session.close();
    await client.close();
  }
}

async function longWaitChecks({ url }) {
  const { client, plainCall } = await connect(url);
  const session = taskSession(client, url);
  try {
    await plainCall('start_capture');
    const execution = await session.callTool('wait_for_capture', { timeout_seconds: 600 });
    assert.equal(execution.kind, 'task');
    const { taskId } = execution.handle;
    const working = await pollTask(session, taskId, (view) => view.statusMessage?.includes('Wait For Trigger'));
    assert.equal(working.status, 'working');
    assert.match(working.statusMessage, /^Still waiting after [0-9]+ polls?; the application says: Wait For Trigger$/);
    await execution.cancel();
    const { outcome } = await execution.settle();
    assert.equal(outcome.status, 'cancelled');
    assert.equal((await session.task(taskId).snapshot()).status, 'cancelled');
    const status = await plainCall('capture_status', {}, { timeout: 30000 });
    assert.equal(status.structuredContent.state, 'Wait For Trigger');
    await plainCall('stop_capture');
    console.log('ok: a ten-minute wait as a task, polled and cancelled through the extension client, freed the instrument');
  } finally {
    await session.close();
    await client.close();
  }
}

const { mcp, sim, library } = paths();
const tmp = privateTmp();
const capture = generateCapture(sim, tmp.dir, 1200);
const phases = [
  { simArgs: ['--trigger-ms', '0', '--capture-ms', '300', '--analysis-ms', '0'], checks: settlingChecks },
  { simArgs: ['--trigger-ms', '3600000'], checks: longWaitChecks },
];
try {
  for (const { simArgs, checks } of phases) {
    const simProcess = await startSim(sim, tmp.dir, simArgs);
    let server;
    try {
      server = await startHttpServer({ mcp, library, dir: tmp.dir, args: ['--tasks'] });
      await checks({ url: server.url, capture, report: join(tmp.dir, 'report.csv') });
    } finally {
      if (server) {
        const { code, signal } = await server.stop();
        if (code !== 0) {
          console.error(`brisel-mcp --http ended with ${code ?? signal}, not 0`);
          process.exitCode = 1;
        }
      }
      await simProcess.stop();
    }
  }
} finally {
  tmp.remove();
}
