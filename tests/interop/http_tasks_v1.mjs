// brisel-mcp --http --tasks through the v1 MCP TypeScript SDK's Streamable HTTP client and its
// experimental tasks API, in a session: the checks of the stdio test, and a second session that
// neither lists nor reaches the first one's tasks.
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
const { startHttpServer } = await import('./http_harness.mjs');
const { runV1Checks } = await import('./tasks_harness.mjs');
const { Client } = await import('@modelcontextprotocol/sdk/client/index.js');
const { StreamableHTTPClientTransport } = await import('@modelcontextprotocol/sdk/client/streamableHttp.js');
const { McpError } = await import('@modelcontextprotocol/sdk/types.js');

const { mcp, sim, library } = paths();
const tmp = privateTmp();

async function connect(url) {
  const transport = new StreamableHTTPClientTransport(url);
  const client = new Client({ name: 'brisel-interop-http-tasks', version: '1.0.0' });
  await client.connect(transport);
  assert.ok(transport.sessionId, 'initialize gave the session an id');
  const plainCall = (name, args = {}, options = undefined) => client.callTool({ name, arguments: args }, undefined, options);
  return { client, plainCall, close: () => client.close() };
}

const servers = [];
try {
  await runV1Checks({
    startSim: (args) => startSim(sim, tmp.dir, args),
    open: async ({ tasks }) => {
      const server = await startHttpServer({ mcp, library, dir: tmp.dir, args: tasks ? ['--tasks'] : [] });
      servers.push(server);
      const session = await connect(server.url);
      return {
        ...session,
        close: async () => {
          await session.close();
          const { code, signal } = await server.stop();
          assert.equal(code, 0, `brisel-mcp --http ended with ${code ?? signal}`);
        },
        url: server.url,
      };
    },
    capture: generateCapture(sim, tmp.dir, 1200),
    report: join(tmp.dir, 'report.csv'),
    also: async (first) => {
      const { tasks } = await first.client.experimental.tasks.listTasks();
      assert.ok(tasks.length > 0);
      const second = await connect(first.url);
      try {
        assert.deepEqual((await second.client.experimental.tasks.listTasks()).tasks, []);
        await assert.rejects(second.client.experimental.tasks.getTask(tasks[0].taskId),
          (e) => e instanceof McpError && e.code === -32602);
      } finally {
        await second.close();
      }
      console.log('ok: a second session neither listed nor reached the first one\'s tasks');
    },
  });
} finally {
  for (const server of servers) await server.stop();
  tmp.remove();
}
