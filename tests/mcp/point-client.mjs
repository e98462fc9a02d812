// Drives `peekaroo mcp` on a real desktop for the end-to-end tests, which
// drag on the screen meanwhile: one SDK client calls `point` (or the tool
// PEEKAROO_TOOL names) with the arguments of argv[2] (JSON) and prints the
// tool's result as one line of JSON, or {"error": "..."} when the call
// failed. With argv[3] set, the call is aborted (notifications/cancelled)
// that many milliseconds after it was made.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const binary = process.env.PEEKAROO_BINARY;
const args = JSON.parse(process.argv[2] ?? '{}');
const abortAfter = process.argv[3] ? Number(process.argv[3]) : 0;

const transport = new StdioClientTransport({
  command: binary,
  args: ['mcp'],
  env: process.env,
  stderr: 'inherit',
});
const client = new Client({ name: process.env.PEEKAROO_CLIENT ?? 'desktop-test-agent', version: '1.0.0' });
await client.connect(transport);
const abort = new AbortController();
if (abortAfter > 0) setTimeout(() => abort.abort('the agent changed its mind'), abortAfter);
let out;
try {
  const result = await client.callTool({ name: process.env.PEEKAROO_TOOL ?? 'point', arguments: args }, undefined, {
    signal: abort.signal,
    timeout: 600000,
  });
  out = result;
} catch (error) {
  out = { error: String(error?.message ?? error) };
}
process.stdout.write(JSON.stringify(out) + '\n');
await client.close();
