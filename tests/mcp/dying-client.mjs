// A client that asks the person to point and is then killed by the test:
// the server's standard error goes to the file named first.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import fs from 'node:fs';

const log = fs.openSync(process.argv[2], 'a');
const transport = new StdioClientTransport({
  command: process.env.PEEKAROO_BINARY,
  args: ['mcp'],
  env: process.env,
  stderr: log,
});
const client = new Client({ name: 'dying', version: '1.0.0' });
await client.connect(transport);
process.stdout.write(`${transport.pid}\n`);
await client.callTool({ name: 'point', arguments: { question: 'Show me' } }, undefined, { timeout: 600000 });
