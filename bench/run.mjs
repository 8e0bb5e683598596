// Start-up, memory, hand-over, idle cost and size of zunder-builder beside the
// bare engine (zb_bench_baseline) and the hand-over floor
// (zb_bench_handover_floor), in one run. It expects the private desktop
// session of tests/support/desktop-session.sh; bench/run.sh builds everything
// and starts it there.
//
//   node bench/run.mjs --build DIR [--runs N] [--idle-seconds S] [--results FILE]
//
// Prints progress, a table, and last a line "BENCH {json}". With --results
// the part of FILE between the two run markers is replaced by the table.

import {spawn, execFileSync} from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import {fileURLToPath} from 'node:url';

import {Timeline, summarise, timeline_table} from './timeline.mjs';

const SOURCE_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const INSPECTOR = path.join(SOURCE_DIR, 'tests/support/inspector.mjs');
const MARK_BEGIN = '<!-- bench run: begin -->';
const MARK_END = '<!-- bench run: end -->';
const CALLBACK = 'app.corvane.builder://auth/callback';

// Start-up is judged with the desktop commands stubbed: waiting for them is
// what the set-up routine must do, the rest is the program's own.
const TARGETS = {
  cold_start_ratio: 1.03,
  navigation_delta_ms: 20,
  memory_ratio: 1.03,
  handover_ratio: 1.2,
  idle_ms_per_min: 75,
  stripped_bytes: 2 * 1024 * 1024,
};

// Time the page keeps after its first paint before its memory is read: the
// start page's own commands (current_jwt, the event listeners) have answered by then.
const SETTLE_AFTER_PAINT_MS = 2000;
const SETTLE_BEFORE_IDLE_MS = 3000;

function parse_args(argv) {
  const args = {build: '', runs: 10, idle_seconds: 120, results: ''};
  for (let i = 0; i < argv.length; i += 2) {
    const [name, value] = [argv[i], argv[i + 1]];
    if (value === undefined) throw new Error(`${name} needs a value`);
    switch (name) {
      case '--build': args.build = path.resolve(value); break;
      case '--runs': args.runs = Number(value); break;
      case '--idle-seconds': args.idle_seconds = Number(value); break;
      case '--results': args.results = path.resolve(value); break;
      default: throw new Error(`unknown argument ${name}`);
    }
  }
  if (!args.build) throw new Error('give --build DIR');
  if (!Number.isInteger(args.runs) || args.runs < 1) throw new Error('--runs must be a positive whole number');
  if (!(args.idle_seconds >= 60)) throw new Error('--idle-seconds must be at least 60');
  return args;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const started_at = Date.now();
function progress(text) {
  const seconds = ((Date.now() - started_at) / 1000).toFixed(0).padStart(4);
  console.log(`[${seconds} s] ${text}`);
}


function free_port() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const {port} = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Children see only loopback services: no proxy may carry their requests elsewhere.
function child_env(extra) {
  const env = {...process.env, ...extra};
  for (const name of ['http_proxy', 'https_proxy', 'all_proxy', 'HTTP_PROXY', 'HTTPS_PROXY', 'ALL_PROXY']) {
    delete env[name];
  }
  env.no_proxy = env.NO_PROXY = '127.0.0.1,localhost';
  return env;
}

class Launched {
  // Starts PROGRAM through zb_bench_launch, which stamps the exec and the exit;
  // with trace_pids the program is put on that tracefs pid list before its exec.
  static start(tools, program, args, env, log, trace_pids = null) {
    return new Promise((resolve, reject) => {
      const options = trace_pids ? ['--trace-pids', trace_pids] : [];
      const child = spawn(tools.launch, [...options, log, program, ...args], {env, stdio: ['ignore', 'pipe', 'inherit']});
      const launched = new Launched();
      launched.exited = new Promise((done) => { launched.on_exit = done; });
      const lines = readline.createInterface({input: child.stdout});
      lines.on('line', (line) => {
        const [word, a, b, c] = line.split(' ');
        if (word === 'exec') {
          launched.pid = Number(a);
          launched.exec_ms = Number(b);
          launched.exec_mono_ms = Number(c);
          resolve(launched);
        } else if (word === 'exit') {
          launched.on_exit({status: Number(a), exit_ms: Number(b)});
        } else {
          reject(new Error(`${path.basename(program)}: ${line}`));
        }
      });
      child.on('error', reject);
    });
  }

  // Ends the whole process group (the program and WebKit's helpers) and waits until it is gone.
  async stop() {
    try { process.kill(-this.pid, 'SIGTERM'); } catch {}
    const ended = await Promise.race([this.exited, sleep(10000).then(() => null)]);
    if (!ended) try { process.kill(-this.pid, 'SIGKILL'); } catch {}
    await this.exited;
    for (let i = 0; i < 100 && group_members(this.pid).length > 0; i++) await sleep(50);
    for (const pid of group_members(this.pid)) try { process.kill(pid, 'SIGKILL'); } catch {}
  }
}

function inspector(port, mode, expr, timeout_s = 30, interval_ms = 50) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, ['--no-warnings', '--experimental-websocket', INSPECTOR,
                                           '--port', String(port), mode, expr,
                                           '--timeout', String(timeout_s), '--interval', String(interval_ms)],
                        {stdio: ['ignore', 'pipe', 'pipe']});
    let out = '';
    let err = '';
    child.stdout.on('data', (chunk) => { out += chunk; });
    child.stderr.on('data', (chunk) => { err += chunk; });
    child.on('error', reject);
    child.on('close', (code) => {
      if (code === 0) resolve(JSON.parse(out));
      else reject(new Error(`inspector (${mode} ${expr.slice(0, 60)}…) exit ${code}: ${err.trim()}`));
    });
  });
}

function http_get_json(url) {
  return new Promise((resolve, reject) => {
    http.get(url, (response) => {
      let body = '';
      response.setEncoding('utf8');
      response.on('data', (chunk) => { body += chunk; });
      response.on('end', () => {
        try { resolve(JSON.parse(body)); } catch (error) { reject(error); }
      });
    }).on('error', reject);
  });
}

function run_quiet(program, args, input) {
  return execFileSync(program, args, {input, encoding: 'utf8', env: child_env({}), stdio: ['pipe', 'pipe', 'pipe']});
}


const CLOCK_TICKS = Number(run_quiet('getconf', ['CLK_TCK']).trim());

// Fields of /proc/PID/stat after the command name, which may hold blanks and parentheses.
function stat_fields(pid) {
  try {
    const text = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return text.slice(text.lastIndexOf(')') + 2).split(' ');
  } catch {
    return null;
  }
}

function all_pids() {
  return fs.readdirSync('/proc').filter((name) => /^\d+$/.test(name)).map(Number);
}

function group_members(pgid) {
  return all_pids().filter((pid) => {
    const fields = stat_fields(pid);
    return fields && Number(fields[2]) === pgid && fields[0] !== 'Z';
  });
}

function descendants(root) {
  const children = new Map();
  for (const pid of all_pids()) {
    const fields = stat_fields(pid);
    if (!fields) continue;
    const parent = Number(fields[1]);
    if (!children.has(parent)) children.set(parent, []);
    children.get(parent).push(pid);
  }
  const found = [];
  const queue = [...(children.get(root) || [])];
  while (queue.length) {
    const pid = queue.shift();
    found.push(pid);
    queue.push(...(children.get(pid) || []));
  }
  return found;
}

function comm(pid) {
  try { return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim(); } catch { return '?'; }
}

// WebKit's helpers carry truncated names (WebKitWebProces, WebKitNetworkPr).
function role(pid, root) {
  if (pid === root) return 'ui';
  const name = comm(pid);
  if (name.startsWith('WebKitWebProc')) return 'web';
  if (name.startsWith('WebKitNetwork')) return 'network';
  return `other:${name}`;
}

// PSS and USS in kB from smaps_rollup.
function memory_of(pid) {
  try {
    const text = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
    const field = (name) => Number((text.match(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm')) || [0, 0])[1]);
    return {pss: field('Pss'), uss: field('Private_Clean') + field('Private_Dirty')};
  } catch {
    return {pss: 0, uss: 0};
  }
}

function tree_memory(root) {
  const by_role = {};
  let pss = 0;
  let uss = 0;
  for (const pid of [root, ...descendants(root)]) {
    const m = memory_of(pid);
    const r = role(pid, root);
    by_role[r] = (by_role[r] || 0) + m.pss;
    pss += m.pss;
    uss += m.uss;
  }
  return {pss_kb: pss, uss_kb: uss, by_role};
}

function cpu_ms(pid) {
  const fields = stat_fields(pid);
  if (!fields) return null;
  // utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
  return (Number(fields[11]) + Number(fields[12])) * 1000 / CLOCK_TICKS;
}

// The UI process's threads: "main", WebKit's and GLib's named ones, and
// "unnamed" for threads that kept the program's own name.
function thread_cpu(pid) {
  const sample = new Map();
  const own_name = comm(pid);
  let tids = [];
  try { tids = fs.readdirSync(`/proc/${pid}/task`).map(Number); } catch {}
  for (const tid of tids) {
    const fields = (() => {
      try {
        const text = fs.readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8');
        return text.slice(text.lastIndexOf(')') + 2).split(' ');
      } catch { return null; }
    })();
    if (!fields) continue;
    let name = '?';
    try { name = fs.readFileSync(`/proc/${pid}/task/${tid}/comm`, 'utf8').trim(); } catch {}
    const label = tid === pid ? 'main' : name === own_name ? `unnamed#${tid}` : `${name}#${tid}`;
    sample.set(tid, {ms: (Number(fields[11]) + Number(fields[12])) * 1000 / CLOCK_TICKS, label});
  }
  return sample;
}

// Per-thread CPU between two samples; what threads that ended meanwhile spent is "ended threads".
function threads_between(before, after, process_ms) {
  const spent = [];
  let counted = 0;
  for (const [tid, {ms, label}] of after) {
    const delta = ms - (before.get(tid)?.ms ?? 0);
    counted += delta;
    if (delta > 0) spent.push([label, delta]);
  }
  if (process_ms - counted > 0.5) spent.push(['ended threads', process_ms - counted]);
  return spent.sort((a, b) => b[1] - a[1]);
}

function tree_cpu(root) {
  const sample = new Map();
  for (const pid of [root, ...descendants(root)]) {
    const ms = cpu_ms(pid);
    if (ms !== null) sample.set(pid, {ms, role: role(pid, root)});
  }
  return sample;
}

// CPU spent between two samples, by role; a process born in between counts from zero.
function cpu_between(before, after) {
  const by_role = {};
  for (const [pid, {ms, role: r}] of after) {
    const spent = ms - (before.get(pid)?.ms ?? 0);
    by_role[r] = (by_role[r] || 0) + spent;
  }
  return by_role;
}


function quantile(sorted, q) {
  const at = (sorted.length - 1) * q;
  const low = Math.floor(at);
  const high = Math.ceil(at);
  return sorted[low] + (sorted[high] - sorted[low]) * (at - low);
}

function summary(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return {
    n: sorted.length,
    median: quantile(sorted, 0.5),
    p25: quantile(sorted, 0.25),
    p75: quantile(sorted, 0.75),
    min: sorted[0],
    max: sorted[sorted.length - 1],
  };
}

const round = (value, digits = 1) => Number(value.toFixed(digits));
function rounded(s, digits = 1) {
  return Object.fromEntries(Object.entries(s).map(([k, v]) => [k, k === 'n' ? v : round(v, digits)]));
}


const FIRST_PAINT = `(() => {
  const paint = performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint');
  return paint && location.protocol === 'zunder:'
    ? {paint_ms: performance.timeOrigin + paint.startTime, origin_ms: performance.timeOrigin}
    : null;
})()`;

// One start of a program up to its start page's first contentful paint, and
// its memory once the page has settled; with a timeline, the markers of the start.
async function start_once(tools, program, env, log, timeline) {
  const port = await free_port();
  const trace_pids = timeline ? timeline.begin() : null;
  const launched = await Launched.start(tools, program, [], child_env({...env, WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${port}`}),
                                        log, trace_pids);
  try {
    const paint = await inspector(port, '--wait-for', FIRST_PAINT, 60, 50);
    await sleep(SETTLE_AFTER_PAINT_MS);
    const memory = tree_memory(launched.pid);
    const paint_ms = paint.paint_ms - launched.exec_ms;
    const navigation_ms = paint.origin_ms - launched.exec_ms;
    const markers = timeline ? {...timeline.collect(launched), navigation: navigation_ms, paint: paint_ms} : null;
    return {paint_ms, navigation_ms, markers, ...memory};
  } finally {
    await launched.stop();
  }
}

async function cold_start_and_memory(tools, env, runs, log, timeline) {
  // The start-up targets are judged on the third side: the program with the
  // two desktop registration commands replaced by stand-ins that return at
  // once. The program as shipped stays beside it; the difference is what
  // waiting for the commands on the main thread costs.
  const stubbed = {...env, PATH: `${tools.stand_in_commands}:${process.env.PATH}`};
  const sides = {
    app: {program: tools.app, env},
    baseline: {program: tools.baseline, env},
    app_stubbed_registration: {program: tools.app, env: stubbed},
  };
  progress('start-up and memory: one warm-up start of each (not counted)');
  for (const side of Object.values(sides)) await start_once(tools, side.program, side.env, log, timeline);
  const results = Object.fromEntries(Object.keys(sides).map((name) => [name, []]));
  const names = Object.keys(sides);
  for (let i = 0; i < runs; i++) {
    // Rotating which side goes first keeps a drift of the machine from favouring one.
    const order = names.map((_, k) => names[(k + i) % names.length]);
    for (const name of order) {
      const r = await start_once(tools, sides[name].program, sides[name].env, log, timeline);
      results[name].push(r);
      progress(`start-up ${i + 1}/${runs} ${name.padEnd(24)} first paint ${r.paint_ms.toFixed(0)} ms ` +
               `(navigation ${r.navigation_ms.toFixed(0)} ms), PSS ${(r.pss_kb / 1024).toFixed(1)} MiB, ` +
               `USS ${(r.uss_kb / 1024).toFixed(1)} MiB`);
    }
  }
  return results;
}

const SUBSCRIBE = `(async () => {
  window.__got = [];
  await window.__ZUNDER_IPC__.invoke("plugin:event|listen", {
    event: "deep-link-received", target: {kind: "Any"},
    handler: window.__ZUNDER_IPC__.transformCallback((e) => { window.__got.push(performance.timeOrigin + performance.now()); }),
  });
  return true;
})()`;

async function handover(tools, env, runs, log) {
  const port = await free_port();
  progress('hand-over: starting the first instance');
  const first = await Launched.start(tools, tools.app, [], child_env({...env, WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${port}`}), log);
  // floor_linked is a diagnosis only: the floor loading every library zunder-builder loads.
  const sides = {app: tools.app, floor: tools.floor, floor_linked: tools.floor_linked};
  const names = Object.keys(sides);
  const results = Object.fromEntries(names.map((name) => [name, []]));
  try {
    await inspector(port, '--wait-for', "document.querySelector('#status')?.textContent", 60);
    await inspector(port, '--eval', SUBSCRIBE, 30);
    let delivered = 0;
    // Round -1 only warms the caches.
    for (let i = -1; i < runs; i++) {
      const order = names.map((_, k) => names[(k + i + names.length) % names.length]);
      for (const name of order) {
        const argument = `${CALLBACK}?code=bench-${name}-${i}&state=bench-${name}-${i}`;
        const later = await Launched.start(tools, sides[name], [argument], child_env(env), log);
        const ended = await Promise.race([later.exited, sleep(30000).then(() => null)]);
        if (!ended) {
          await later.stop();
          throw new Error(`a later launch of ${name} did not end within 30 s`);
        }
        if (ended.status !== 0) throw new Error(`a later launch of ${name} ended with status ${ended.status}`);
        const got = await inspector(port, '--wait-for', `window.__got.length > ${delivered} && window.__got[${delivered}]`, 30);
        delivered += 1;
        if (i >= 0) {
          const r = {exit_ms: ended.exit_ms - later.exec_ms, delivered_ms: got - later.exec_ms};
          results[name].push(r);
          progress(`hand-over ${i + 1}/${runs} ${name.padEnd(12)} exec→exit ${r.exit_ms.toFixed(1)} ms, ` +
                   `exec→"deep-link-received" in the page ${r.delivered_ms.toFixed(1)} ms`);
        }
        // Lets the first instance finish what the hand-over set off (two failed exchanges, raising the window).
        await sleep(200);
      }
    }
  } finally {
    await first.stop();
  }
  return results;
}

// A bare thread polling once a second beside the measured program: what the
// machine charges for wake-ups alone, to read the idle figures against.
function wakeup_cost(tools, count) {
  return new Promise((resolve, reject) => {
    const child = spawn(tools.wakeups, [String(count), '1000'], {stdio: ['ignore', 'pipe', 'inherit']});
    let out = '';
    child.stdout.on('data', (chunk) => { out += chunk; });
    child.on('error', reject);
    child.on('close', (code) => (code === 0 ? resolve(JSON.parse(out)) : reject(new Error(`zb_bench_wakeups ended with ${code}`))));
  });
}

async function idle_of(tools, program, args, env, wait_expr, idle_seconds, services, log, label, calibrate = false) {
  const port = await free_port();
  const launched = await Launched.start(tools, program, args, child_env({...env, WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${port}`}), log);
  try {
    await inspector(port, '--wait-for', wait_expr, 60, 200);
    await sleep(SETTLE_BEFORE_IDLE_MS);
    const counts_before = await http_get_json(`${services.identity}/bench/counts`);
    const threads_before = thread_cpu(launched.pid);
    const samples = [tree_cpu(launched.pid)];
    const calibration = calibrate ? wakeup_cost(tools, Math.floor(idle_seconds / 60) * 60) : null;
    for (let minute = 1; minute * 60 <= idle_seconds; minute++) {
      await sleep(60000);
      samples.push(tree_cpu(launched.pid));
      const spent = cpu_between(samples[minute - 1], samples[minute]);
      progress(`idle ${label} minute ${minute}: ui ${(spent.ui || 0).toFixed(0)} ms, ` +
               `web ${(spent.web || 0).toFixed(0)} ms, network ${(spent.network || 0).toFixed(0)} ms of CPU`);
    }
    const threads_after = thread_cpu(launched.pid);
    const counts_after = await http_get_json(`${services.identity}/bench/counts`);
    const minutes = samples.length - 1;
    const per_minute = [];
    for (let m = 1; m <= minutes; m++) per_minute.push(cpu_between(samples[m - 1], samples[m]));
    const total = cpu_between(samples[0], samples[minutes]);
    const rate = Object.fromEntries(Object.entries(total).map(([r, ms]) => [r, round(ms / minutes, 1)]));
    const ui_threads = threads_between(threads_before, threads_after, total.ui || 0)
      .map(([label, ms]) => [label, round(ms / minutes, 1)]);
    const wakeups = calibration ? await calibration : null;
    return {
      minutes,
      wakeup_ms: wakeups ? round(wakeups.cpu_ms / wakeups.wakeups, 3) : null,
      per_minute_ms: rate,
      ui_threads_per_minute_ms: ui_threads,
      minutes_ms: per_minute.map((m) => Object.fromEntries(Object.entries(m).map(([r, ms]) => [r, round(ms, 0)]))),
      jwt_requests: counts_after.jwt_requests - counts_before.jwt_requests,
      tokens_delivered: counts_after.messages - counts_before.messages,
    };
  } finally {
    await launched.stop();
  }
}

async function idle(tools, env, services, idle_seconds, log) {
  const store = ['store', '--label=Zunder Builder bench', 'service', 'app.corvane.builder', 'username', 'session',
                 'target', 'default', 'application', 'zunder-builder'];
  run_quiet('secret-tool', store, services.bearer);
  const on_builder = `location.origin === ${JSON.stringify(services.builder)} && document.readyState === 'complete'`;
  try {
    progress(`idle: zunder-builder on the builder page with its refresh loop, ${idle_seconds} s`);
    const app = await idle_of(tools, tools.app, [], env, on_builder, idle_seconds, services, log, 'app', true);
    progress(`idle: baseline on the same builder page, ${idle_seconds} s`);
    const baseline = await idle_of(tools, tools.baseline, [`${services.builder}/#token=bench`], env, on_builder,
                                   idle_seconds, services, log, 'baseline');
    return {app, baseline};
  } finally {
    run_quiet('secret-tool', ['clear', 'service', 'app.corvane.builder', 'username', 'session']);
  }
}

function sizes(tools) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zb-bench-strip-'));
  try {
    const stripped = (program) => {
      const copy = path.join(dir, path.basename(program));
      run_quiet('strip', ['-o', copy, program]);
      return fs.statSync(copy).size;
    };
    const needed = (program) => run_quiet('readelf', ['-d', program]).split('\n').filter((l) => l.includes('(NEEDED)')).length;
    const loaded = (...programs) =>
      new Set(programs.flatMap((p) => run_quiet('ldd', [p]).trim().split('\n').map((l) => l.trim().split(' ')[0]))).size;
    // The program is the executable, the module only the first instance loads,
    // and the HTTP client the module loads at its first request.
    const executable = stripped(tools.app);
    const module = stripped(tools.module);
    const http = stripped(tools.http);
    return {
      app_stripped: executable + module + http,
      app_executable_stripped: executable,
      app_module_stripped: module,
      app_http_stripped: http,
      baseline_stripped: stripped(tools.baseline),
      app_needed_libraries: needed(tools.app),
      app_module_needed_libraries: needed(tools.module),
      baseline_needed_libraries: needed(tools.baseline),
      app_loaded_libraries: loaded(tools.app, tools.module),
      app_loaded_libraries_with_http: loaded(tools.app, tools.module, tools.http),
      app_later_launch_loaded_libraries: loaded(tools.app),
      baseline_loaded_libraries: run_quiet('ldd', [tools.baseline]).trim().split('\n').length,
      floor_loaded_libraries: run_quiet('ldd', [tools.floor]).trim().split('\n').length,
    };
  } finally {
    fs.rmSync(dir, {recursive: true, force: true});
  }
}


function start_services(tools, log) {
  return new Promise((resolve, reject) => {
    const child = spawn(tools.services, [], {env: child_env({}), stdio: ['pipe', 'pipe', fs.openSync(log, 'a')]});
    readline.createInterface({input: child.stdout}).once('line', (line) => {
      resolve({...JSON.parse(line), stop: () => child.stdin.end()});
    });
    child.on('error', reject);
    child.on('exit', (code) => reject(new Error(`zb_bench_services ended with ${code}`)));
  });
}


function machine() {
  const cpus = os.cpus();
  return {
    date: new Date().toISOString(),
    cores: cpus.length,
    cpu: cpus[0]?.model?.trim() ?? '?',
    load_average_at_start: os.loadavg().map((v) => round(v, 2)),
    load_average_after_starts: null,
    kernel: os.release(),
    webkitgtk: run_quiet('pkg-config', ['--modversion', 'webkit2gtk-4.1']).trim(),
    gtk: run_quiet('pkg-config', ['--modversion', 'gtk+-3.0']).trim(),
  };
}

function report(bench) {
  const fmt = (s, unit = 'ms', d = 0) =>
    `${s.median.toFixed(d)} ${unit} (IQR ${s.p25.toFixed(d)}–${s.p75.toFixed(d)}, min ${s.min.toFixed(d)}, max ${s.max.toFixed(d)})`;
  const verdict = (pass) => (pass ? 'pass' : '**miss**');
  const c = bench.cold_start_ms;
  const n = bench.navigation_ms;
  const m = bench.memory_pss_mib;
  const u = bench.memory_uss_mib;
  const h = bench.handover_ms;
  const i = bench.idle_cpu_ms_per_min;
  const d = bench.idle_detail;
  const s = bench.size;
  const mib = (bytes) => (bytes / 1048576).toFixed(2);
  const threads = (list) => list.map(([label, ms]) => `${label} ${ms}`).join(', ');
  const signed = (ms, d = 0) => `${ms >= 0 ? '+' : '−'}${Math.abs(ms).toFixed(d)} ms`;
  const lines = [
    `Run of ${bench.machine.date}: ${bench.machine.cores} cores (${bench.machine.cpu}), load average at start ` +
      `${bench.machine.load_average_at_start.join(' / ')}, after the start-ups ` +
      `${bench.machine.load_average_after_starts.join(' / ')}, kernel ${bench.machine.kernel}, WebKitGTK ` +
      `${bench.machine.webkitgtk}, GTK ${bench.machine.gtk}. Start-up: ${bench.runs} counted runs per side, ` +
      `hand-over: ${bench.handover_runs}, interleaved, after one warm-up each; idle over ${bench.idle_seconds} s.`,
    '',
    '| figure | zunder-builder | reference | app / reference | target | verdict |',
    '|---|---|---|---|---|---|',
    `| cold start, exec → first contentful paint, desktop commands stubbed | ${fmt(c.app_stubbed_registration)} | baseline ${fmt(c.baseline)} | ${c.ratio.toFixed(3)} | ≤ ${TARGETS.cold_start_ratio} | ${verdict(c.pass)} |`,
    `| cold start, exec → navigation start, desktop commands stubbed | ${fmt(n.app_stubbed_registration)} | baseline ${fmt(n.baseline)} | ${signed(n.delta_ms)} | ≤ +${TARGETS.navigation_delta_ms} ms | ${verdict(n.pass)} |`,
    `| memory, PSS of UI + WebKit helpers, page shown | ${fmt(m.app, 'MiB', 1)} | baseline ${fmt(m.baseline, 'MiB', 1)} | ${m.ratio.toFixed(3)} | ≤ ${TARGETS.memory_ratio} | ${verdict(m.pass)} |`,
    `| later launch, exec → exit | ${fmt(h.exit.app, 'ms', 1)} | floor ${fmt(h.exit.floor, 'ms', 1)} | ${h.exit.ratio.toFixed(3)} | ≤ ${TARGETS.handover_ratio} | ${verdict(h.exit.pass)} |`,
    `| later launch, exec → "deep-link-received" in the page | ${fmt(h.delivered.app, 'ms', 1)} | floor ${fmt(h.delivered.floor, 'ms', 1)} | ${h.delivered.ratio.toFixed(3)} | ≤ ${TARGETS.handover_ratio} | ${verdict(h.delivered.pass)} |`,
    `| idle CPU of the UI process, builder page + refresh loop | ${i.app.ui} ms/min | baseline on the same page ${i.baseline.ui} ms/min | – | ≤ ${TARGETS.idle_ms_per_min} ms/min | ${verdict(i.pass)} |`,
    `| stripped executable, module and HTTP client | ${s.app_stripped} bytes (${mib(s.app_stripped)} MiB: executable ${s.app_executable_stripped}, module ${s.app_module_stripped}, HTTP client ${s.app_http_stripped}) | baseline ${s.baseline_stripped} bytes | – | ≤ 2 MiB | ${verdict(s.pass)} |`,
    '',
    'Diagnostics (no targets):',
    '',
    '| figure | zunder-builder | reference | note |',
    '|---|---|---|---|',
    `| exec → first contentful paint, as shipped (desktop commands run) | ${fmt(c.app)} | baseline ${fmt(c.baseline)} | ${c.app_ratio.toFixed(3)} × baseline; shipped − stubbed (the registration's cost) ${signed(c.registration_ms)} |`,
    `| exec → navigation start, as shipped | ${fmt(n.app)} | baseline ${fmt(n.baseline)} | ${signed(n.app_delta_ms)} over baseline; shipped − stubbed ${signed(n.registration_ms)} |`,
    `| memory, USS (private pages only) | ${fmt(u.app, 'MiB', 1)} | baseline ${fmt(u.baseline, 'MiB', 1)} | – |`,
    `| later launch, exec → exit | ${fmt(h.exit.app, 'ms', 1)} | floor ${fmt(h.exit.floor, 'ms', 1)} | floor loading the program's libraries ${fmt(h.exit.floor_linked, 'ms', 1)} |`,
    `| idle CPU, WebKitWebProcess | ${i.app.web} ms/min | baseline ${i.baseline.web} ms/min | – |`,
    `| idle CPU, WebKitNetworkProcess | ${i.app.network} ms/min | baseline ${i.baseline.network} ms/min | – |`,
    '',
    `PSS by process at the median run: app ${bench.memory_by_role.app}; baseline ${bench.memory_by_role.baseline}.`,
    '',
    `Idle UI threads, ms of CPU per minute: app ${threads(d.app.ui_threads_per_minute_ms)}; baseline ` +
      `${threads(d.baseline.ui_threads_per_minute_ms)}. Per minute (ui/web/network): app ` +
      `${d.app.minutes_ms.map((x) => `${x.ui ?? 0}/${x.web ?? 0}/${x.network ?? 0}`).join(', ')}; baseline ` +
      `${d.baseline.minutes_ms.map((x) => `${x.ui ?? 0}/${x.web ?? 0}/${x.network ?? 0}`).join(', ')}. ` +
      `The app asked for ${d.app.jwt_requests} JWTs and handed ${d.app.tokens_delivered} to the page meanwhile. ` +
      `Meanwhile a bare thread sleeping 1 s at a time was charged ${d.app.wakeup_ms} ms per wake-up, ` +
      `${round(d.app.wakeup_ms * 60, 1)} ms/min.`,
    '',
    `Libraries: app ${s.app_needed_libraries} direct (module ${s.app_module_needed_libraries}) / ` +
      `${s.app_loaded_libraries} loaded until the first request, ${s.app_loaded_libraries_with_http} after it (a later launch ${s.app_later_launch_loaded_libraries}), baseline ` +
      `${s.baseline_needed_libraries} direct / ${s.baseline_loaded_libraries} loaded, hand-over floor ` +
      `${s.floor_loaded_libraries} loaded.`,
    '',
    ...timeline_report(bench),
  ];
  return lines.join('\n');
}

function timeline_report(bench) {
  const t = bench.timeline;
  const head = '### Start-up timeline';
  if (t.unavailable) return [head, '', `Not measured: ${t.unavailable}.`];
  const sides = {
    'zunder-builder': t.sides.app,
    'desktop commands stubbed': t.sides.app_stubbed_registration,
    'baseline': t.sides.baseline,
  };
  return [
    head,
    '',
    `Medians of the ${bench.runs} counted starts per side above, ms after exec; in brackets the median time since ` +
      'the event before it in the same start (in time, whichever row that is); [k/n] where only k starts showed ' +
      'it; "–" where a side has no such step. Watched from outside the programs: uprobes on each executable\'s ' +
      '`main` and on the same functions of libc, GTK, GIO and WebKitGTK for every side, and the kernel\'s ' +
      'scheduler events, in a tracefs instance that follows only the started tree. The baseline builds its ' +
      'window before it enters its main loop, so its `gtk_main` comes after `load_uri`; the program builds ' +
      'its window from the loop.' +
      (t.missing_probes.length ? ` Probes not placed (symbol not found): ${t.missing_probes.join(', ')}.` : ''),
    '',
    timeline_table(sides, bench.runs, ['desktop commands stubbed', 'baseline']),
  ];
}

function by_role_text(memory) {
  return Object.entries(memory.by_role).map(([r, kb]) => `${r} ${(kb / 1024).toFixed(1)} MiB`).join(', ');
}

function median_run(runs, key) {
  const sorted = [...runs].sort((a, b) => a[key] - b[key]);
  return sorted[Math.floor((sorted.length - 1) / 2)];
}

function write_results(file, table) {
  const text = fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : `# Benchmark results\n\n${MARK_BEGIN}\n${MARK_END}\n`;
  const begin = text.indexOf(MARK_BEGIN);
  const end = text.indexOf(MARK_END);
  if (begin < 0 || end < begin) throw new Error(`${file} has no run markers`);
  fs.writeFileSync(file, text.slice(0, begin + MARK_BEGIN.length) + '\n' + table + '\n' + text.slice(end));
}


async function main() {
  const args = parse_args(process.argv.slice(2));
  if (!process.env.DISPLAY || !process.env.DBUS_SESSION_BUS_ADDRESS || !process.env.ZB_SESSION_DIR) {
    throw new Error('run me inside tests/support/desktop-session.sh (bench/run.sh does)');
  }
  const tools = {
    app: path.join(args.build, 'zunder-builder'),
    module: path.join(args.build, 'zunder-builder-app.so'),
    http: path.join(args.build, 'zunder-builder-http.so'),
    baseline: path.join(args.build, 'bench/zb_bench_baseline'),
    floor: path.join(args.build, 'bench/zb_bench_handover_floor'),
    floor_linked: path.join(args.build, 'bench/zb_bench_handover_floor_linked'),
    launch: path.join(args.build, 'bench/zb_bench_launch'),
    wakeups: path.join(args.build, 'bench/zb_bench_wakeups'),
    services: path.join(args.build, 'bench/zb_bench_services'),
  };
  for (const file of Object.values(tools)) fs.accessSync(file, fs.constants.X_OK);
  tools.stand_in_commands = path.join(SOURCE_DIR, 'tests/support/fake_desktop_commands');
  const log = path.join(process.env.ZB_SESSION_DIR, 'bench-programs.log');
  const bench = {machine: machine(), runs: args.runs, idle_seconds: args.idle_seconds};

  const services = await start_services(tools, log);
  try {
    // Both origins on loopback: nothing the programs do leaves this machine.
    const env = {CORVANE_IDENTITY_URL: services.identity, CORVANE_BUILDER_URL: services.builder};

    const opened = Timeline.open({executables: [tools.app, tools.baseline], module: tools.module});
    const timeline = opened instanceof Timeline ? opened : null;
    if (!timeline) progress(`start-up timeline not measured: ${opened.unavailable}`);
    // A run cut short takes the probes down too.
    const on_signal = (signal) => { timeline?.close(); process.kill(process.pid, signal); };
    process.once('SIGINT', on_signal);
    process.once('SIGTERM', on_signal);
    let starts;
    try {
      starts = await cold_start_and_memory(tools, env, args.runs, log, timeline);
    } finally {
      timeline?.close();
      process.off('SIGINT', on_signal);
      process.off('SIGTERM', on_signal);
    }
    bench.machine.load_average_after_starts = os.loadavg().map((v) => round(v, 2));
    bench.timeline = timeline
      ? {sides: Object.fromEntries(Object.entries(starts).map(([name, runs]) => [name, summarise(runs.map((r) => r.markers))])),
         missing_probes: timeline.missing,
         runs: Object.fromEntries(Object.entries(starts).map(([name, runs]) => [name, runs.map((r) =>
           Object.fromEntries(Object.entries(r.markers).map(([k, ms]) => [k, round(ms, 1)])))]))}
      : {unavailable: opened.unavailable};
    const ratio_of = (a, b) => a.median / b.median;
    const figure = (key, scale = 1, digits = 1) => {
      const app = rounded(summary(starts.app.map((r) => r[key] * scale)), digits);
      const baseline = rounded(summary(starts.baseline.map((r) => r[key] * scale)), digits);
      return {app, baseline, ratio: round(ratio_of(app, baseline), 3)};
    };
    const diagnosis = (key, scale = 1, digits = 1) =>
      rounded(summary(starts.app_stubbed_registration.map((r) => r[key] * scale)), digits);
    // ratio and delta_ms compare the stubbed side with the baseline; app_* the program as shipped.
    const paint = figure('paint_ms');
    paint.app_stubbed_registration = diagnosis('paint_ms');
    paint.app_ratio = paint.ratio;
    paint.ratio = round(ratio_of(paint.app_stubbed_registration, paint.baseline), 3);
    paint.registration_ms = round(paint.app.median - paint.app_stubbed_registration.median, 1);
    paint.pass = paint.ratio <= TARGETS.cold_start_ratio;
    bench.cold_start_ms = paint;
    const navigation = figure('navigation_ms');
    navigation.app_stubbed_registration = diagnosis('navigation_ms');
    navigation.delta_ms = round(navigation.app_stubbed_registration.median - navigation.baseline.median, 1);
    navigation.app_delta_ms = round(navigation.app.median - navigation.baseline.median, 1);
    navigation.registration_ms = round(navigation.app.median - navigation.app_stubbed_registration.median, 1);
    navigation.pass = navigation.delta_ms <= TARGETS.navigation_delta_ms;
    bench.navigation_ms = navigation;
    bench.memory_pss_mib = figure('pss_kb', 1 / 1024, 2);
    bench.memory_pss_mib.pass = bench.memory_pss_mib.ratio <= TARGETS.memory_ratio;
    bench.memory_uss_mib = figure('uss_kb', 1 / 1024, 2);
    bench.memory_by_role = {
      app: by_role_text(median_run(starts.app, 'pss_kb')),
      baseline: by_role_text(median_run(starts.baseline, 'pss_kb')),
    };

    // Later launches are cheap, so they get twice the runs: their spread is wide.
    const handover_runs = 2 * args.runs;
    bench.handover_runs = handover_runs;
    const handed = await handover(tools, env, handover_runs, log);
    bench.handover_ms = {};
    for (const key of ['exit', 'delivered']) {
      const of = (name) => rounded(summary(handed[name].map((r) => r[`${key}_ms`])), 2);
      const [app, floor, floor_linked] = [of('app'), of('floor'), of('floor_linked')];
      const ratio = round(app.median / floor.median, 3);
      bench.handover_ms[key] = {app, floor, floor_linked, ratio, pass: ratio <= TARGETS.handover_ratio};
    }

    const idled = await idle(tools, env, services, args.idle_seconds, log);
    const rates = (r) => ({ui: r.per_minute_ms.ui ?? 0, web: r.per_minute_ms.web ?? 0, network: r.per_minute_ms.network ?? 0});
    bench.idle_cpu_ms_per_min = {app: rates(idled.app), baseline: rates(idled.baseline)};
    bench.idle_cpu_ms_per_min.pass = bench.idle_cpu_ms_per_min.app.ui <= TARGETS.idle_ms_per_min;
    bench.idle_detail = idled;

    bench.size = sizes(tools);
    bench.size.pass = bench.size.app_stripped <= TARGETS.stripped_bytes;
  } finally {
    services.stop();
  }

  const table = report(bench);
  console.log('\n' + table + '\n');
  if (args.results) {
    write_results(args.results, table);
    progress(`results written to ${args.results}`);
  }
  console.log('BENCH ' + JSON.stringify(bench));
}

main().then(() => process.exit(0), (error) => {
  console.error(`bench: ${error.stack || error.message}`);
  process.exit(1);
});
