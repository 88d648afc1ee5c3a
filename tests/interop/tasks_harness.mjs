// The task checks the v1 SDK client runs on brisel-mcp --tasks (2025-11-25 sessions), whatever
// carries its messages: stdio or a Streamable HTTP session. Each check gets a connected client
// (`client`), and `plainCall(name, args, options)` for a call without a task.
import assert from 'node:assert/strict';
import { setTimeout as delay } from 'node:timers/promises';

const { CallToolResultSchema, CreateTaskResultSchema, McpError } = await import('@modelcontextprotocol/sdk/types.js');

export const TASK_TOOLS = ['export_report', 'open_capture', 'query_transactions', 'wait_for_capture'];
const RELATED_TASK = 'io.modelcontextprotocol/related-task';
// Only catches a hang: every poll below ends long before.
const HANG_BOUND_MS = 60000;

/** What a wait says about the application, without how long it took or how often it asked. */
const waitOutcome = ({ settled, state, triggered, progress_percent: progress }) => ({ settled, state, triggered, progress });

/** Drains a callToolStream, returning its messages by kind; the stream must end in a result. */
async function streamed(client, name, args, options = {}) {
  const messages = [];
  for await (const message of client.experimental.tasks.callToolStream({ name, arguments: args }, CallToolResultSchema,
    { timeout: HANG_BOUND_MS, ...options })) {
    messages.push(message);
  }
  const last = messages.at(-1);
  if (last.type === 'error') throw last.error;
  assert.equal(last.type, 'result', JSON.stringify(messages));
  return { messages, result: last.result };
}

/** Polls tasks/get at the task's own interval until `done(task)` holds, within a hang bound. */
export async function pollTask(client, taskId, done) {
  const deadline = Date.now() + HANG_BOUND_MS;
  for (;;) {
    const task = await client.experimental.tasks.getTask(taskId);
    assert.equal(task.taskId, taskId);
    if (done(task)) return task;
    assert.ok(Date.now() < deadline, `task ${taskId} is still ${task.status} (${task.statusMessage ?? 'no message'})`);
    await delay(task.pollInterval ?? 1000);
  }
}

/** The server offers tasks, and the SDK sees the four long tools as task tools. */
export async function seesTasks({ client }) {
  assert.deepEqual(client.getServerCapabilities(), {
    tools: {},
    tasks: { cancel: {}, list: {}, requests: { tools: { call: {} } } },
  });
  const { tools } = await client.listTools();
  for (const tool of tools) {
    const isTask = TASK_TOOLS.includes(tool.name);
    assert.deepEqual(tool.execution, isTask ? { taskSupport: 'optional' } : undefined, tool.name);
    assert.equal(client.isToolTask(tool.name), isTask, tool.name);
  }
}

/**
 * A wait on a capture that settles, called through callToolStream: the SDK creates a task, polls
 * it to completed and fetches its result, which says what a plain wait right after says.
 */
export async function waitAsTask({ client, plainCall }) {
  await plainCall('start_capture');
  const { messages, result } = await streamed(client, 'wait_for_capture', { timeout_seconds: 30 });
  const kinds = messages.map((m) => m.type);
  assert.equal(kinds[0], 'taskCreated', JSON.stringify(kinds));
  assert.equal(kinds.at(-2), 'taskStatus');
  assert.ok(kinds.slice(1, -1).every((kind) => kind === 'taskStatus'), JSON.stringify(kinds));
  const created = messages[0].task;
  assert.equal(created.status, 'working');
  assert.equal(created.pollInterval, 1000);
  assert.ok(created.ttl > 0);
  assert.ok(messages.slice(1, -1).every((m) => m.task.taskId === created.taskId));
  assert.equal(messages.at(-2).task.status, 'completed');
  assert.deepEqual(result._meta, { [RELATED_TASK]: { taskId: created.taskId } });
  assert.equal(result.isError, false);
  assert.equal(result.structuredContent.settled, true);
  assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);

  const plain = await plainCall('wait_for_capture', { timeout_seconds: 30 });
  assert.deepEqual(waitOutcome(result.structuredContent), waitOutcome(plain.structuredContent));
  return created.taskId;
}

/**
 * The other three long tools as tasks on a generated capture: open_capture and export_report
 * through callToolStream; query_transactions left to finish and its result fetched afterwards
 * with tasks/result, the same page a plain query gives.
 */
export async function resultsAfterTheCall({ client, plainCall, capture, report }) {
  const ids = [];
  const opened = await streamed(client, 'open_capture', { path: capture });
  ids.push(opened.messages[0].task.taskId);
  assert.equal(opened.result.structuredContent.detail, `opened ${capture}`);
  const exported = await streamed(client, 'export_report', { path: report });
  ids.push(exported.messages[0].task.taskId);
  assert.deepEqual(exported.result.structuredContent, { path: report, rows: 1200, source: 'la' });

  const query = { limit: 40, offset: 7, filters: [{ column: null, contains: '1' }] };
  const created = await client.request({ method: 'tools/call', params: { name: 'query_transactions', arguments: query } },
    CreateTaskResultSchema, { task: { ttl: 120000 } });
  const { taskId } = created.task;
  ids.push(taskId);
  assert.equal(created.task.ttl, 120000);
  const ended = await pollTask(client, taskId, (task) => task.status !== 'working');
  assert.equal(ended.status, 'completed');
  const fetched = await client.experimental.tasks.getTaskResult(taskId, CallToolResultSchema);
  // Asked for again, the kept result is the same.
  assert.deepEqual(await client.experimental.tasks.getTaskResult(taskId, CallToolResultSchema), fetched);
  const plain = await plainCall('query_transactions', query);
  const { _meta: meta, ...rest } = fetched;
  assert.deepEqual(meta, { [RELATED_TASK]: { taskId } });
  assert.deepEqual(rest, plain);
  assert.equal(plain.structuredContent.rows.length, 40);
  await plainCall('close_capture', { scope: 'all' });
  return ids;
}

/** tasks/list shows every task of the session (and only those), each in its final state. */
export async function listsTasks({ client }, ids) {
  const listed = [];
  let cursor;
  do {
    const page = await client.experimental.tasks.listTasks(cursor);
    listed.push(...page.tasks);
    cursor = page.nextCursor;
  } while (cursor);
  assert.deepEqual(listed.map((t) => t.taskId).sort(), [...ids].sort());
  assert.ok(listed.every((t) => t.status === 'completed'), JSON.stringify(listed));
}

/**
 * Refusals the SDK hands back as McpError: an unknown task, a cancel of a completed one, a task
 * for a tool that does not run as one; the session serves on.
 */
export async function taskErrors({ client, plainCall }, completedId) {
  const tasks = client.experimental.tasks;
  const code = (expected) => (e) => e instanceof McpError && e.code === expected;
  await assert.rejects(tasks.getTask('no-such-task'), code(-32602));
  await assert.rejects(tasks.getTaskResult('no-such-task', CallToolResultSchema), code(-32602));
  await assert.rejects(tasks.cancelTask('no-such-task'), code(-32602));
  await assert.rejects(tasks.cancelTask(completedId), code(-32602));
  assert.equal((await tasks.getTask(completedId)).status, 'completed', 'the refused cancel left the task as it was');
  const refused = [];
  for await (const message of tasks.callToolStream({ name: 'capture_status', arguments: {} }, CallToolResultSchema,
    { task: {} })) {
    refused.push(message);
  }
  assert.equal(refused.length, 1, JSON.stringify(refused));
  assert.equal(refused[0].type, 'error');
  assert.ok(code(-32601)(refused[0].error), String(refused[0].error));
  assert.equal((await plainCall('capture_status')).isError, false);
}

/**
 * A ten-minute wait run as a task on a stand-in that never triggers: polled until its status
 * message shows the application's state, then cancelled. The cancel answers with the task
 * cancelled, its result is refused, and the next plain call is answered at once rather than
 * after the wait's ten minutes (its bound only catches a hang).
 */
export async function longWaitCancelled({ client, plainCall }) {
  await plainCall('start_capture');
  const tasks = client.experimental.tasks;
  let created;
  for await (const message of tasks.callToolStream({ name: 'wait_for_capture', arguments: { timeout_seconds: 600 } })) {
    created = message;
    break;
  }
  assert.equal(created?.type, 'taskCreated', JSON.stringify(created));
  const { taskId } = created.task;
  const working = await pollTask(client, taskId, (task) => task.statusMessage?.includes('Wait For Trigger'));
  assert.equal(working.status, 'working');
  assert.match(working.statusMessage, /^Still waiting after [0-9]+ polls?; the application says: Wait For Trigger$/);

  const cancelled = await tasks.cancelTask(taskId);
  assert.equal(cancelled.taskId, taskId);
  assert.equal(cancelled.status, 'cancelled');
  assert.equal((await tasks.getTask(taskId)).status, 'cancelled');
  await assert.rejects(tasks.getTaskResult(taskId, CallToolResultSchema), (e) => e instanceof McpError && e.code === -32602);
  const status = await plainCall('capture_status', {}, { timeout: 30000 });
  assert.equal(status.structuredContent.state, 'Wait For Trigger');
  await plainCall('stop_capture');
}

/**
 * A wait as a task with a two-second TTL whose client stops polling once it has seen it running:
 * the TTL ends the work, so a plain call queued behind it is answered long before the wait's ten
 * minutes (its bound only catches a hang), and the task is then gone as expired.
 */
export async function unpolledTaskExpires({ client, plainCall }) {
  await plainCall('start_capture');
  const created = await client.request(
    { method: 'tools/call', params: { name: 'wait_for_capture', arguments: { timeout_seconds: 600 } } },
    CreateTaskResultSchema, { task: { ttl: 2000 } });
  const { taskId } = created.task;
  assert.equal(created.task.ttl, 2000);
  await pollTask(client, taskId, (task) => task.statusMessage?.includes('Wait For Trigger'));
  const status = await plainCall('capture_status', {}, { timeout: 30000 });
  assert.equal(status.structuredContent.state, 'Wait For Trigger');
  await assert.rejects(client.experimental.tasks.getTask(taskId),
    (e) => e instanceof McpError && e.code === -32602 && /expired/.test(e.message));
  assert.ok(!(await client.experimental.tasks.listTasks()).tasks.some((task) => task.taskId === taskId));
  await plainCall('stop_capture');
}

/** Without --tasks the same client sees no tasks, and callToolStream gives the plain result alone. */
export async function noTasksWithoutTheOption({ client, plainCall }) {
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });
  const { tools } = await client.listTools();
  assert.ok(tools.every((tool) => tool.execution === undefined));
  assert.equal(client.isToolTask('wait_for_capture'), false);
  await plainCall('start_capture');
  await plainCall('stop_capture');
  const messages = [];
  for await (const message of client.experimental.tasks.callToolStream({ name: 'wait_for_capture', arguments: { timeout_seconds: 30 } })) {
    messages.push(message);
  }
  assert.deepEqual(messages.map((m) => m.type), ['result']);
  assert.equal(messages[0].result.structuredContent.settled, true);
  assert.equal(messages[0].result._meta, undefined);
}

/**
 * Every check above, on stand-ins started by `startSim(args)` in turn: one whose captures settle
 * at once, then one that never triggers. `open({ tasks })` connects a client to a brisel-mcp
 * started with --tasks or without it, resolving with { client, plainCall, close }; `also(first)`
 * may add checks with the first client while it is connected.
 */
export async function runV1Checks({ startSim, open, capture, report, also = async () => {} }) {
  let sim = await startSim(['--trigger-ms', '0', '--capture-ms', '300', '--analysis-ms', '0']);
  try {
    const session = await open({ tasks: true });
    try {
      await seesTasks(session);
      const waited = await waitAsTask(session);
      const others = await resultsAfterTheCall({ ...session, capture, report });
      await listsTasks(session, [waited, ...others]);
      console.log('ok: the SDK saw the task tools, streamed a wait as a task, and fetched results after the calls');
      await taskErrors(session, waited);
      console.log('ok: unknown tasks, a completed task\'s cancel and a task for capture_status refused as McpError');
      await also(session);
    } finally {
      await session.close();
    }
  } finally {
    await sim.stop();
  }

  sim = await startSim(['--trigger-ms', '3600000']);
  try {
    const session = await open({ tasks: true });
    try {
      await session.client.listTools();
      await longWaitCancelled(session);
      console.log('ok: a ten-minute wait as a task, polled and cancelled, freed the instrument');
      await unpolledTaskExpires(session);
      console.log('ok: a wait as a task left unpolled ended at its TTL, freeing the instrument, and was gone');
    } finally {
      await session.close();
    }
    const plain = await open({ tasks: false });
    try {
      await noTasksWithoutTheOption(plain);
      console.log('ok: without --tasks the SDK saw no tasks and got the plain result');
    } finally {
      await plain.close();
    }
  } finally {
    await sim.stop();
  }
}
