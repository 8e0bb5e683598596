// Reads a running WebKitGTK program's page through its remote inspector, the
// one it opens when started with WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:PORT.
//
//   node --experimental-websocket inspector.mjs --port PORT --eval EXPR
//   node --experimental-websocket inspector.mjs --port PORT --wait-for EXPR
//        [--timeout SECONDS] [--interval MS] [--url-match REGEX]
//
// --eval runs EXPR once in the page (again only if the page went away before
// it answered); --wait-for runs it until its value is truthy. A promise is awaited. The value is printed as one line of JSON
// (undefined as null). Exit status: 0 value printed, 1 the page threw,
// 2 bad arguments, 3 timed out, 4 any other failure; the reason is on stderr.

import crypto from 'node:crypto';
import http from 'node:http';
import net from 'node:net';

// Debian 12's own Node (18) has no WebSocket client; Node 20 has one behind
// --experimental-websocket. This is the little the inspector needs, for
// ws:// on loopback: the handshake, text frames out (masked), text frames in.
class LoopbackWebSocket {
  constructor(url) {
    const { hostname, port, pathname } = new URL(url);
    const key = crypto.randomBytes(16).toString('base64');
    this.buffer = Buffer.alloc(0);
    this.open = false;
    this.socket = net.connect(Number(port), hostname, () => {
      this.socket.write(`GET ${pathname} HTTP/1.1\r\nHost: ${hostname}:${port}\r\nUpgrade: websocket\r\n` +
                        `Connection: Upgrade\r\nSec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\n\r\n`);
    });
    this.socket.on('data', (chunk) => this.on_data(chunk));
    this.socket.on('error', () => this.onerror?.({}));
    this.socket.on('close', () => this.onclose?.({ code: 1006, reason: '' }));
  }

  on_data(chunk) {
    this.buffer = Buffer.concat([this.buffer, chunk]);
    if (!this.open) {
      const end = this.buffer.indexOf('\r\n\r\n');
      if (end < 0) return;
      const head = this.buffer.subarray(0, end).toString();
      this.buffer = this.buffer.subarray(end + 4);
      if (!/^HTTP\/1\.1 101/.test(head)) { this.socket.destroy(); return; }
      this.open = true;
      this.onopen?.({});
    }
    for (;;) {
      if (this.buffer.length < 2) return;
      const opcode = this.buffer[0] & 0x0f;
      let length = this.buffer[1] & 0x7f;
      let offset = 2;
      if (length === 126) { if (this.buffer.length < 4) return; length = this.buffer.readUInt16BE(2); offset = 4; }
      else if (length === 127) { if (this.buffer.length < 10) return; length = Number(this.buffer.readBigUInt64BE(2)); offset = 10; }
      if (this.buffer.length < offset + length) return;
      const payload = this.buffer.subarray(offset, offset + length);
      this.buffer = this.buffer.subarray(offset + length);
      if (opcode === 0x1) this.onmessage?.({ data: payload.toString() });
      else if (opcode === 0x8) { this.socket.end(); }
      else if (opcode === 0x9) this.send_frame(0xa, payload);
    }
  }

  send_frame(opcode, payload) {
    const mask = crypto.randomBytes(4);
    const length = payload.length;
    const head = length < 126 ? Buffer.from([0x80 | opcode, 0x80 | length])
               : length < 65536 ? Buffer.from([0x80 | opcode, 0x80 | 126, length >> 8, length & 0xff])
               : Buffer.concat([Buffer.from([0x80 | opcode, 0x80 | 127]), (() => { const b = Buffer.alloc(8); b.writeBigUInt64BE(BigInt(length)); return b; })()]);
    const body = Buffer.from(payload);
    for (let i = 0; i < body.length; i++) body[i] ^= mask[i % 4];
    this.socket.write(Buffer.concat([head, mask, body]));
  }

  send(text) { this.send_frame(0x1, Buffer.from(text)); }
  close() { this.socket.destroy(); }
}
const WebSocketClient = typeof WebSocket === 'function' ? WebSocket : LoopbackWebSocket;

const EXIT_THREW = 1;
const EXIT_USAGE = 2;
const EXIT_TIMEOUT = 3;
const EXIT_FAILED = 4;

class Failure extends Error {
  constructor(message, code = EXIT_FAILED) {
    super(message);
    this.code = code;
  }
}

// The page is going away under us (navigation, crash, app exit): worth another try.
class Retryable extends Error {}

function parse_args(argv) {
  const args = {port: 0, mode: '', expr: '', timeout_ms: 30000, interval_ms: 100, url_match: null};
  for (let i = 0; i < argv.length; i++) {
    const name = argv[i];
    const value = argv[i + 1];
    if (value === undefined) throw new Failure(`${name} needs a value`, EXIT_USAGE);
    i++;
    switch (name) {
      case '--port': args.port = Number(value); break;
      case '--eval': args.mode = 'eval'; args.expr = value; break;
      case '--wait-for': args.mode = 'wait-for'; args.expr = value; break;
      case '--timeout': args.timeout_ms = Number(value) * 1000; break;
      case '--interval': args.interval_ms = Number(value); break;
      case '--url-match': args.url_match = new RegExp(value); break;
      default: throw new Failure(`unknown argument ${name}`, EXIT_USAGE);
    }
  }
  if (!Number.isInteger(args.port) || args.port <= 0 || args.port > 65535)
    throw new Failure('--port must be a TCP port', EXIT_USAGE);
  if (!args.mode) throw new Failure('give --eval EXPR or --wait-for EXPR', EXIT_USAGE);
  if (!(args.timeout_ms > 0)) throw new Failure('--timeout must be a positive number of seconds', EXIT_USAGE);
  if (!(args.interval_ms >= 0)) throw new Failure('--interval must be milliseconds', EXIT_USAGE);
  return args;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function http_get(port, path, timeout_ms) {
  return new Promise((resolve, reject) => {
    const request = http.get({host: '127.0.0.1', port, path, timeout: timeout_ms}, (response) => {
      let body = '';
      response.setEncoding('utf8');
      response.on('data', (chunk) => { body += chunk; });
      response.on('end', () => resolve(body));
    });
    request.on('timeout', () => request.destroy(new Error('no answer')));
    request.on('error', reject);
  });
}

// The listing page is the only index the inspector serves. Each inspectable
// page is a table row holding its title, its address and the socket path
// "/socket/CONNECTION/TARGET/WebPage"; the address is written unescaped, so
// only the socket path is relied on and the address is best effort.
function parse_listing(html) {
  const pages = [];
  const row = /<tr>([\s\S]*?)<\/tr>/g;
  for (const [, cells] of html.matchAll(row)) {
    const socket = cells.match(/(\/socket\/\d+\/\d+\/WebPage)/);
    if (!socket) continue;
    const url = cells.match(/<div class="targeturl">([\s\S]*?)<\/div><\/td>/);
    pages.push({socket: socket[1], url: url ? url[1] : ''});
  }
  return pages;
}

async function find_page_socket(args, deadline) {
  let last = 'no answer yet';
  while (Date.now() < deadline) {
    try {
      const pages = parse_listing(await http_get(args.port, '/', Math.max(1, Math.min(5000, deadline - Date.now()))));
      const wanted = args.url_match ? pages.filter((p) => args.url_match.test(p.url)) : pages;
      // The first page listed is the first webview created: the window's own.
      if (wanted.length > 0) return wanted[0].socket;
      last = pages.length ? `no page address matches ${args.url_match}` : 'the inspector lists no page yet';
    } catch (error) {
      last = `cannot reach the inspector at 127.0.0.1:${args.port}: ${error.code || error.message}`;
    }
    await sleep(100);
  }
  throw new Failure(`timed out: ${last}`, EXIT_TIMEOUT);
}

// One connection to a page. Its process-level targets come and go as the
// page navigates or its web process is replaced; commands go to the newest.
class PageConnection {
  constructor(port, socket_path) {
    this.url = `ws://127.0.0.1:${port}${socket_path}`;
    this.targets = [];  // committed target ids, oldest first
    this.provisional = new Set();
    this.next_id = 1;
    this.pending = new Map();  // inner id -> {target, resolve, reject}
    this.outer_pending = new Map();  // outer id -> inner id
    this.target_waiters = [];
    this.closed = null;
  }

  open(deadline) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => { this.close(); reject(new Retryable('the inspector socket did not open')); },
                               Math.max(1, deadline - Date.now()));
      this.ws = new WebSocketClient(this.url);
      this.ws.onopen = () => { clearTimeout(timer); resolve(); };
      this.ws.onerror = () => {};
      this.ws.onclose = (event) => {
        clearTimeout(timer);
        this.closed = `the inspector socket closed (${event.code}${event.reason ? ' ' + event.reason : ''})`;
        reject(new Retryable(this.closed));
        this.fail_all(new Retryable(this.closed));
      };
      this.ws.onmessage = (event) => this.on_message(String(event.data));
    });
  }

  close() {
    try { this.ws?.close(); } catch {}
  }

  current_target() {
    return this.targets.length ? this.targets[this.targets.length - 1] : null;
  }

  on_message(text) {
    let message;
    try { message = JSON.parse(text); } catch { return; }
    const params = message.params || {};
    switch (message.method) {
      case 'Target.targetCreated': {
        const info = params.targetInfo || {};
        if (info.type && info.type !== 'page') break;
        if (info.isProvisional) this.provisional.add(info.targetId);
        else this.add_target(info.targetId);
        break;
      }
      case 'Target.didCommitProvisionalTarget':
        this.provisional.delete(params.newTargetId);
        this.drop_target(params.oldTargetId);
        this.add_target(params.newTargetId);
        break;
      case 'Target.targetDestroyed':
        this.provisional.delete(params.targetId);
        this.drop_target(params.targetId);
        break;
      case 'Target.dispatchMessageFromTarget': {
        let inner;
        try { inner = JSON.parse(params.message); } catch { return; }
        const waiter = this.pending.get(inner.id);
        if (!waiter) return;
        this.pending.delete(inner.id);
        waiter.resolve(inner);
        break;
      }
      default:
        // The reply to the outer Target.sendMessageToTarget: only an error matters.
        if (message.id !== undefined && message.error && this.outer_pending.has(message.id)) {
          const inner_id = this.outer_pending.get(message.id);
          const waiter = this.pending.get(inner_id);
          this.pending.delete(inner_id);
          waiter?.reject(new Retryable(`the page target refused the command: ${message.error.message}`));
        }
        if (message.id !== undefined) this.outer_pending.delete(message.id);
    }
  }

  add_target(id) {
    this.targets = this.targets.filter((t) => t !== id);
    this.targets.push(id);
    for (const wake of this.target_waiters.splice(0)) wake();
  }

  drop_target(id) {
    this.targets = this.targets.filter((t) => t !== id);
    for (const [inner_id, waiter] of this.pending) {
      if (waiter.target !== id) continue;
      this.pending.delete(inner_id);
      waiter.reject(new Retryable('the page went away before it answered'));
    }
  }

  fail_all(error) {
    for (const waiter of this.pending.values()) waiter.reject(error);
    this.pending.clear();
    for (const wake of this.target_waiters.splice(0)) wake();
  }

  async wait_for_target(deadline) {
    while (!this.current_target()) {
      if (this.closed) throw new Retryable(this.closed);
      if (Date.now() >= deadline) throw new Failure('timed out: the page announced no target', EXIT_TIMEOUT);
      await new Promise((wake) => {
        const timer = setTimeout(wake, Math.max(1, deadline - Date.now()));
        this.target_waiters.push(() => { clearTimeout(timer); wake(); });
      });
    }
    return this.current_target();
  }

  async call(method, params, deadline) {
    const target = await this.wait_for_target(deadline);
    if (this.closed) throw new Retryable(this.closed);
    const inner_id = this.next_id++;
    const outer_id = this.next_id++;
    const reply = new Promise((resolve, reject) => {
      this.pending.set(inner_id, {target, resolve, reject});
    });
    this.outer_pending.set(outer_id, inner_id);
    this.ws.send(JSON.stringify({
      id: outer_id,
      method: 'Target.sendMessageToTarget',
      params: {targetId: target, message: JSON.stringify({id: inner_id, method, params})},
    }));
    let timer;
    const timeout = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Failure(`timed out: no answer to ${method}`, EXIT_TIMEOUT)),
                         Math.max(1, deadline - Date.now()));
    });
    try {
      const inner = await Promise.race([reply, timeout]);
      if (inner.error) throw new Failure(`${method} failed: ${inner.error.message}`);
      return inner.result;
    } finally {
      clearTimeout(timer);
      this.pending.delete(inner_id);
    }
  }

  send_and_forget(method, params) {
    const target = this.current_target();
    if (!target || this.closed) return;
    const outer_id = this.next_id++;
    this.ws.send(JSON.stringify({
      id: outer_id,
      method: 'Target.sendMessageToTarget',
      params: {targetId: target, message: JSON.stringify({id: this.next_id++, method, params})},
    }));
  }
}

const OBJECT_GROUP = 'zb-test-driver';

function thrown_text(remote) {
  return remote.description || (remote.value !== undefined ? JSON.stringify(remote.value) : remote.type);
}

function value_of(remote) {
  return remote.type === 'undefined' ? null : (remote.value === undefined ? null : remote.value);
}

// WebKit's Runtime.evaluate ignores awaitPromise, and with returnByValue a
// promise arrives as {}: so take a handle first and settle or copy it after.
async function evaluate(page, expr, deadline) {
  const first = await page.call('Runtime.evaluate',
                                {expression: expr, objectGroup: OBJECT_GROUP, returnByValue: false}, deadline);
  let remote = first.result;
  if (first.wasThrown) return {threw: thrown_text(remote)};
  try {
    if (remote.objectId && remote.className === 'Promise') {
      const settled = await page.call('Runtime.awaitPromise',
                                      {promiseObjectId: remote.objectId, returnByValue: true}, deadline);
      if (settled.wasThrown) return {threw: thrown_text(settled.result)};
      remote = settled.result;
    } else if (remote.objectId) {
      const copied = await page.call('Runtime.callFunctionOn', {
        objectId: remote.objectId,
        functionDeclaration: 'function() { return this; }',
        returnByValue: true,
      }, deadline);
      if (copied.wasThrown) return {threw: thrown_text(copied.result)};
      remote = copied.result;
    }
    return {value: value_of(remote)};
  } finally {
    page.send_and_forget('Runtime.releaseObjectGroup', {objectGroup: OBJECT_GROUP});
  }
}

async function run(args) {
  const deadline = Date.now() + args.timeout_ms;
  let last = 'the page never answered';
  let page = null;
  try {
    while (true) {
      if (Date.now() >= deadline) {
        const what = args.mode === 'wait-for' ? `waiting for ${args.expr}` : 'evaluating';
        throw new Failure(`timed out ${what}: ${last}`, EXIT_TIMEOUT);
      }
      try {
        if (!page || page.closed) {
          page?.close();
          page = new PageConnection(args.port, await find_page_socket(args, deadline));
          await page.open(deadline);
        }
        const outcome = await evaluate(page, args.expr, deadline);
        if (args.mode === 'eval') {
          if ('threw' in outcome) throw new Failure(`the page threw: ${outcome.threw}`, EXIT_THREW);
          return outcome.value;
        }
        if ('threw' in outcome) last = `last run threw: ${outcome.threw}`;
        else if (outcome.value) return outcome.value;
        else last = `last value: ${JSON.stringify(outcome.value)}`;
      } catch (error) {
        if (error instanceof Failure && error.code === EXIT_TIMEOUT && args.mode === 'wait-for')
          throw new Failure(`${error.message} waiting for ${args.expr}; ${last}`, EXIT_TIMEOUT);
        if (!(error instanceof Retryable)) throw error;
        last = error.message;
        page?.close();
        page = null;
      }
      await sleep(Math.min(args.interval_ms, Math.max(0, deadline - Date.now())));
    }
  } finally {
    page?.close();
  }
}

function finish(code, out, err) {
  if (err) process.stderr.write(`inspector: ${err}\n`);
  // Leave only once stdout has reached the reader: a pipe may still hold it.
  process.stdout.write(out, () => process.exit(code));
}

try {
  const args = parse_args(process.argv.slice(2));
  const value = await run(args);
  finish(0, JSON.stringify(value ?? null) + '\n', '');
} catch (error) {
  finish(error instanceof Failure ? error.code : EXIT_FAILED, '', error.message);
}
