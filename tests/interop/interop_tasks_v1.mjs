// brisel-mcp --tasks over stdio through the v1 MCP TypeScript SDK client's experimental tasks API:
// the long tools streamed as tasks, results fetched after the call, the session's task list,
// refusals as McpError, a ten-minute wait cancelled as a task, and nothing of it without --tasks.
import { existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const SKIP = 77;
if (!existsSync(join(here, 'node_modules', '@modelcontextprotocol', 'sdk'))) {
  console.log('node_modules is absent (run npm ci in tests/interop); skipping');
  process.exit(SKIP);
}

const { paths, privateTmp, generateCapture, startSim, connect } = await import('./harness.mjs');
const { runV1Checks } = await import('./tasks_harness.mjs');

const { mcp, sim, library } = paths();
const tmp = privateTmp();
try {
  await runV1Checks({
    startSim: (args) => startSim(sim, tmp.dir, args),
    open: async ({ tasks }) => {
      const { client } = await connect(mcp, library, tmp.dir, tasks ? ['--tasks'] : []);
      const plainCall = (name, args = {}, options = undefined) => client.callTool({ name, arguments: args }, undefined, options);
      return { client, plainCall, close: () => client.close() };
    },
    capture: generateCapture(sim, tmp.dir, 1200),
    report: join(tmp.dir, 'report.csv'),
  });
} finally {
  tmp.remove();
}
