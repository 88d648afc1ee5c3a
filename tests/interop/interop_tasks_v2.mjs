// brisel-mcp --tasks over stdio in the stateless revision through the v2 SDK client's extension
// mechanism: a client that installs the tasks extension (declared in every request's
// capabilities, `resultType: "task"` accepted on tools/call) gets a task for a wait, polls it with
// tasks/get to its result, reads a query's result after it finished, cancels a ten-minute wait
// and finds the instrument free; a client without the extension gets plain results and -32021.
// Every task shape is checked against the extension's own schemas.
//
// The extension client package (ext-tasks) needs a raw request path of its own for this
// revision, which stdio does not offer beside the SDK's transport; it is driven over HTTP in
// http_tasks_v2.mjs.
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
const { Client, ProtocolError } = await import('@modelcontextprotocol/client');
const { StdioClientTransport } = await import('@modelcontextprotocol/client/stdio');
const { CreateTaskResultV2Schema, DetailedTaskV2Schema, CallToolResultV2Schema } =
  await import('@modelcontextprotocol/ext-tasks/core/v2');

const REVISION = '2026-07-28';
const EXTENSION = 'io.modelcontextprotocol/tasks';
// Only catches a hang: every poll below ends long before.
const HANG_BOUND_MS = 60000;

/** The client half of the extension as the SDK lets one add it: declared, and its result kind accepted. */
const tasksExtension = { id: EXTENSION, setup: (ctx) => ctx.acceptResultType('tools/call', 'task') };
// Whatever the server answers, for a refusal to be checked as such.
const anyResult = { '~standard': { version: 1, vendor: 'brisel', validate: (value) => ({ value }) } };

async function connect(mcp, library, dir, extensions) {
  const transport = new StdioClientTransport({
    command: mcp,
    args: ['--library', library, '--tasks'],
    env: { ...process.env, TMPDIR: dir },
    stderr: 'inherit',
  });
  const client = new Client({ name: 'brisel-interop-tasks-v2', version: '1.0.0' },
    { versionNegotiation: { mode: { pin: REVISION } }, extensions });
  await client.connect(transport);
  assert.equal(client.getNegotiatedProtocolVersion(), REVISION);
  assert.deepEqual(client.getServerCapabilities(), { tools: {}, extensions: { [EXTENSION]: {} } });
  const plainCall = (name, args = {}, options = undefined) => client.callTool({ name, arguments: args }, options);
  const createTask = (name, args) => client.request({ method: 'tools/call', params: { name, arguments: args } },
    CreateTaskResultV2Schema, { timeout: HANG_BOUND_MS });
  // The SDK takes the revision's resultType off what it decodes; the rest is a task as the extension defines it.
  const getTask = (taskId) => client.request({ method: 'tasks/get', params: { taskId } }, DetailedTaskV2Schema);
  const cancelTask = (taskId) => client.request({ method: 'tasks/cancel', params: { taskId } }, anyResult);
  return { client, plainCall, createTask, getTask, cancelTask };
}

/** Polls tasks/get at the task's own interval until `done(task)` holds, within a hang bound. */
async function pollTask(session, taskId, done) {
  const deadline = Date.now() + HANG_BOUND_MS;
  for (;;) {
    const task = await session.getTask(taskId);
    assert.equal(task.taskId, taskId);
    if (done(task)) return task;
    assert.ok(Date.now() < deadline, `task ${taskId} is still ${task.status} (${task.statusMessage ?? 'no message'})`);
    await delay(task.pollIntervalMs ?? 1000);
  }
}

/** A call made a task and polled to its end; its result, checked as a tool result of the revision. */
async function completedTask(session, name, args) {
  const created = await session.createTask(name, args);
  assert.equal(created.resultType, 'task');
  assert.equal(created.status, 'working');
  assert.equal(created.pollIntervalMs, 1000);
  assert.ok(created.ttlMs > 0);
  const ended = await pollTask(session, created.taskId, (task) => task.status !== 'working');
  assert.equal(ended.status, 'completed', JSON.stringify(ended));
  CallToolResultV2Schema.parse(ended.result);
  return { taskId: created.taskId, result: ended.result };
}

/** What a wait says about the application, without how long it took or how often it asked. */
const waitOutcome = ({ settled, state, triggered, progress_percent: progress }) => ({ settled, state, triggered, progress });
const toolResult = ({ content, structuredContent, isError }) => ({ content, structuredContent, isError });

const { mcp, sim, library } = paths();
const tmp = privateTmp();
const open = (extensions) => connect(mcp, library, tmp.dir, extensions);
try {
  const capture = generateCapture(sim, tmp.dir, 1200);
  let simProcess = await startSim(sim, tmp.dir, ['--trigger-ms', '0', '--capture-ms', '300', '--analysis-ms', '0']);
  try {
    // One client at a time, as the stand-in serves one: first the one with the extension.
    const query = { limit: 40, offset: 7, filters: [{ column: null, contains: '1' }] };
    let waited;
    let queried;
    const tasks = await open([tasksExtension]);
    try {
      await tasks.plainCall('start_capture');
      waited = await completedTask(tasks, 'wait_for_capture', { timeout_seconds: 30 });
      assert.equal(waited.result.structuredContent.settled, true);
      assert.deepEqual(JSON.parse(waited.result.content[0].text), waited.result.structuredContent);
      await completedTask(tasks, 'open_capture', { path: capture });
      const { taskId } = await completedTask(tasks, 'query_transactions', query);
      // Asked for after it finished, the task still carries the page.
      queried = await tasks.getTask(taskId);
      assert.equal(queried.status, 'completed');
      assert.equal(queried.result.structuredContent.rows.length, 40);
      await tasks.plainCall('close_capture', { scope: 'all' });
      await assert.rejects(tasks.getTask('no-such-task'), (e) => e instanceof ProtocolError && e.code === -32602);
    } finally {
      await tasks.client.close();
    }
    console.log('ok: a wait, an open and a query made tasks and polled with tasks/get to their results');

    // Without the extension the same calls are answered as usual (the SDK's callTool refuses a
    // task), with what the tasks gave; the tasks methods are refused.
    const plain = await open([]);
    try {
      await plain.plainCall('start_capture');
      const plainWait = await plain.plainCall('wait_for_capture', { timeout_seconds: 30 });
      assert.deepEqual(waitOutcome(waited.result.structuredContent), waitOutcome(plainWait.structuredContent));
      await plain.plainCall('open_capture', { path: capture });
      assert.deepEqual(toolResult(queried.result), toolResult(await plain.plainCall('query_transactions', query)));
      await plain.plainCall('close_capture', { scope: 'all' });
      for (const method of ['tasks/get', 'tasks/cancel']) {
        await assert.rejects(plain.client.request({ method, params: { taskId: queried.taskId } }, anyResult),
          (e) => e instanceof ProtocolError && e.code === -32021 &&
            JSON.stringify(e.data) === JSON.stringify({ requiredCapabilities: { extensions: { [EXTENSION]: {} } } }),
          method);
      }
    } finally {
      await plain.client.close();
    }
    console.log('ok: without the extension, plain results equal to the tasks\' and -32021 for the tasks methods');
  } finally {
    await simProcess.stop();
  }

  simProcess = await startSim(sim, tmp.dir, ['--trigger-ms', '3600000']);
  try {
    const tasks = await open([tasksExtension]);
    try {
      await tasks.plainCall('start_capture');
      const created = await tasks.createTask('wait_for_capture', { timeout_seconds: 600 });
      const working = await pollTask(tasks, created.taskId, (task) => task.statusMessage?.includes('Wait For Trigger'));
      assert.equal(working.status, 'working');
      // An acknowledgement: nothing but what every result of the revision carries.
      const { _meta: meta, ...ack } = await tasks.cancelTask(created.taskId);
      assert.deepEqual(ack, {});
      const cancelled = await pollTask(tasks, created.taskId, (task) => task.status !== 'working');
      assert.equal(cancelled.status, 'cancelled');
      assert.equal(cancelled.result, undefined);
      const status = await tasks.plainCall('capture_status', {}, { timeout: 30000 });
      assert.equal(status.structuredContent.state, 'Wait For Trigger');
      await tasks.plainCall('stop_capture');
      console.log('ok: a ten-minute wait as a task, cancelled with tasks/cancel, freed the instrument');
    } finally {
      await tasks.client.close();
    }
  } finally {
    await simProcess.stop();
  }
} finally {
  tmp.remove();
}
