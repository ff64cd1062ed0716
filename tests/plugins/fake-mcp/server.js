#!/usr/bin/env node
// A small MCP server speaking line JSON on stdin/stdout, for the plug-in
// tests. FAKE_MCP_MODE picks how it misbehaves:
//   normal      answers everything
//   noisy       writes banners, broken JSON, bytes that are not UTF-8 and a
//               notification and a request of its own before each reply
//   exit        ends at once
//   silent      reads everything and never answers
//   die-on-init ends when asked to initialize
//   chatty      floods its standard error before each reply
//   stubborn    answers, but outlives its input's end and a TERM
// Tools: echo {text}, fail (isError), slow {ms, text}, die, hang, env.
'use strict';
const mode = process.env.FAKE_MCP_MODE || 'normal';
if (mode === 'exit') process.exit(3);
if (mode === 'stubborn') {
  process.on('SIGTERM', () => {});
  setInterval(() => {}, 1000);
}

const write = (object) => process.stdout.write(JSON.stringify(object) + '\n');
const reply = (id, result) => {
  if (mode === 'noisy') {
    process.stdout.write('fake-mcp banner: not json\n');
    process.stdout.write('{"broken": \n');
    process.stdout.write(Buffer.from([0xff, 0xfe, 0x7b, 0x0a]));
    write({ jsonrpc: '2.0', method: 'notifications/message', params: { level: 'info', data: 'hello' } });
    write({ jsonrpc: '2.0', id: 'srv-1', method: 'roots/list' });
    write({ jsonrpc: '2.0', id: 999999, result: { content: [{ type: 'text', text: 'not yours' }] } });
  }
  if (mode === 'chatty') process.stderr.write('x'.repeat(256 * 1024) + '\n');
  write({ jsonrpc: '2.0', id, result });
};
const text = (t, isError) => ({ content: [{ type: 'text', text: t }], ...(isError ? { isError: true } : {}) });

const tools = [
  { name: 'echo', description: 'Echoes its text', inputSchema: { type: 'object', properties: { text: { type: 'string' } }, required: ['text'] } },
  { name: 'fail', description: 'Always fails' },
  { name: 'slow', description: 'Answers after ms milliseconds' },
  { name: 'die', description: 'Ends the server mid-call' },
  { name: 'hang', description: 'Never answers' },
  { name: 'env', description: 'Lists its environment' },
];

let buffer = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => {
  buffer += chunk;
  let end;
  while ((end = buffer.indexOf('\n')) >= 0) {
    const line = buffer.slice(0, end);
    buffer = buffer.slice(end + 1);
    if (line.trim()) handle(JSON.parse(line));
  }
});
process.stdin.on('end', () => { if (mode !== 'stubborn') process.exit(0); });

function handle(message) {
  if (mode === 'silent') return;
  if (message.id === undefined) return;  // notifications, and answers to our own request
  if (message.method === undefined) return;
  const params = message.params || {};
  switch (message.method) {
    case 'initialize':
      if (mode === 'die-on-init') process.exit(4);
      return reply(message.id, { protocolVersion: '2024-11-05', capabilities: { tools: {} }, serverInfo: { name: 'fake', version: '1' } });
    case 'tools/list':
      return reply(message.id, { tools });
    case 'tools/call': {
      const args = params.arguments || {};
      switch (params.name) {
        case 'echo': return reply(message.id, text('echo: ' + args.text));
        case 'fail': return reply(message.id, text('it went wrong', true));
        case 'slow': return setTimeout(() => reply(message.id, text(args.text)), args.ms || 0);
        case 'die': process.stderr.write('fake-mcp: dying on purpose\n'); return process.exit(5);
        case 'hang': return;
        case 'env': return reply(message.id, text(JSON.stringify(process.env)));
        default: return write({ jsonrpc: '2.0', id: message.id, error: { code: -32602, message: 'Unknown tool ' + params.name } });
      }
    }
    default:
      return write({ jsonrpc: '2.0', id: message.id, error: { code: -32601, message: 'Method not found' } });
  }
}
