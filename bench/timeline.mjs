// The start-up timeline, watched from outside the programs: uprobes on their
// `main` and on functions of the system libraries every side calls (GTK,
// GIO, libc, WebKitGTK), and the kernel's scheduler events for the exec of
// every process of the tree and the end of every thread, all in a tracefs
// instance of our own. zb_bench_launch --trace-pids puts the program's pid
// on the instance's pid list before its exec; the kernel adds each process
// and thread it starts, so only the measured tree is recorded, and every
// side gets the very same probes.

import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

// Not a pid the kernel hands out: keeps the list from ever being empty,
// which would record every process of the machine. Kernels that only take
// pids below pid_max get the highest one instead.
const NO_PID = 99999999;
const CLONE_THREAD = 0x10000;
const DESKTOP_COMMANDS = new Set(['update-desktop-database', 'xdg-mime']);

// Probes on the libraries. `args` are tracefs fetch arguments (x86-64 System V:
// %di, %si, %dx, %cx, %r8 are the first five).
const LIBRARY_PROBES = [
  {library: 'libc.so.6', symbol: 'dlopen', event: 'dlopen', args: 'file=+0(%di):string'},
  {library: 'libc.so.6', symbol: 'dlopen', event: 'dlopen_ret', ret: true},
  {library: 'libgtk-3.so.0', symbol: 'gtk_init_check', event: 'gtk_init_ret', ret: true},
  {library: 'libgtk-3.so.0', symbol: 'gtk_init_with_args', event: 'gtk_init_ret2', ret: true},
  {library: 'libgtk-3.so.0', symbol: 'gtk_main', event: 'gtk_main'},
  {library: 'libgtk-3.so.0', symbol: 'gtk_widget_show_all', event: 'show_all'},
  {library: 'libgio-2.0.so.0', symbol: 'g_bus_get_sync', event: 'bus_get_ret', ret: true},
  {library: 'libgio-2.0.so.0', symbol: 'g_dbus_connection_call_sync', event: 'call_sync', args: 'method=+0(%r8):string'},
  {library: 'libgio-2.0.so.0', symbol: 'g_dbus_connection_call_sync', event: 'call_sync_ret', ret: true},
  {library: 'libgio-2.0.so.0', symbol: 'g_dbus_connection_call', event: 'call_async', args: 'method=+0(%r8):string'},
  {library: 'libgio-2.0.so.0', symbol: 'g_dbus_connection_call_finish', event: 'call_finish_ret', ret: true},
  {library: 'libwebkit2gtk-4.1.so.0', symbol: 'webkit_web_context_get_default', event: 'web_context_ask'},
  {library: 'libwebkit2gtk-4.1.so.0', symbol: 'webkit_web_context_get_default', event: 'web_context_ret', ret: true},
  {library: 'libwebkit2gtk-4.1.so.0', symbol: 'webkit_web_context_new', event: 'web_context_ask2'},
  {library: 'libwebkit2gtk-4.1.so.0', symbol: 'webkit_web_context_new', event: 'web_context_ret2', ret: true},
  {library: 'libwebkit2gtk-4.1.so.0', symbol: 'webkit_web_view_load_uri', event: 'load_uri', args: 'uri=+0(%si):string'},
  // A scheme handler's first look at its request: the program asks for the
  // address, the baseline for the path.
  {library: 'libwebkit2gtk-4.1.so.0', symbol: 'webkit_uri_scheme_request_get_uri', event: 'scheme_request'},
  {library: 'libwebkit2gtk-4.1.so.0', symbol: 'webkit_uri_scheme_request_get_path', event: 'scheme_request2'},
];

// The rows of the timeline, in the order the program passes them. `from`
// says how each is measured.
export const MARKERS = [
  {key: 'exec', label: 'exec done', from: '`sched_process_exec` of the program'},
  {key: 'main', label: '`main` entered', from: 'uprobe on the executable\'s `main`'},
  {key: 'context', label: 'context built', from: 'end of the thread named `zb-context` (`sched_process_exit`)'},
  {key: 'gtk', label: 'GTK initialised', from: 'return of `gtk_init_check` / `gtk_init_with_args`'},
  {key: 'bus', label: 'session bus connected', from: 'return of `g_bus_get_sync` before `RequestName`'},
  {key: 'claim_sent', label: 'name claim sent', from: '`g_dbus_connection_call[_sync]` with method `RequestName`'},
  {key: 'claimed', label: 'name claimed', from: 'return of that call (`_finish` for the asynchronous one)'},
  {key: 'module', label: 'module loaded', from: 'return of `dlopen` of the program\'s module'},
  {key: 'shell', label: 'shell built, main loop entered', from: 'uprobe on `gtk_main`'},
  {key: 'web_context_asked', label: 'web context asked for', from: 'uprobe on `webkit_web_context_get_default` / `_new`'},
  {key: 'web_context', label: 'web context created', from: 'return of that call'},
  {key: 'network', label: 'network process started', from: '`sched_process_exec` of WebKitNetworkProcess'},
  {key: 'load_uri', label: '`load_uri`', from: 'uprobe on `webkit_web_view_load_uri`'},
  {key: 'web', label: 'web process started', from: '`sched_process_exec` of WebKitWebProcess'},
  {key: 'shown', label: 'window shown', from: 'uprobe on `gtk_widget_show_all`'},
  {key: 'commands_start', label: 'desktop commands started', from: '`sched_process_exec` of `update-desktop-database` / `xdg-mime`'},
  {key: 'commands_end', label: 'desktop commands ended', from: 'the last of them exits (`sched_process_exit`)'},
  {key: 'navigation', label: 'navigation start', from: '`performance.timeOrigin` (remote inspector)'},
  {key: 'request', label: 'first asset request', from: 'scheme handler\'s first `webkit_uri_scheme_request_get_uri` / `_get_path`'},
  {key: 'paint', label: 'first contentful paint', from: '`first-contentful-paint` entry (remote inspector)'},
];

function run(program, args) {
  return execFileSync(program, args, {encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], maxBuffer: 256 << 20});
}

// A function symbol's offset in its file, which is what a uprobe names.
function symbol_offsets(file) {
  const symbols = new Map();
  for (const line of run('readelf', ['-W', '--syms', '--dyn-syms', file]).split('\n')) {
    const f = line.trim().split(/\s+/);
    if (f.length < 8 || f[3] !== 'FUNC' || f[6] === 'UND') continue;
    const name = f[7].replace(/@.*$/, '');
    if (!symbols.has(name)) symbols.set(name, BigInt(`0x${f[1]}`));
  }
  const loads = [];
  for (const line of run('readelf', ['-W', '--segments', file]).split('\n')) {
    const f = line.trim().split(/\s+/);
    if (f[0] !== 'LOAD') continue;
    loads.push({offset: BigInt(f[1]), vaddr: BigInt(f[2]), size: BigInt(f[4])});
  }
  return (name) => {
    const address = symbols.get(name);
    if (address === undefined || address === 0n) return null;
    const load = loads.find((l) => address >= l.vaddr && address < l.vaddr + l.size);
    return load ? address - load.vaddr + load.offset : null;
  };
}

function libraries_of(programs) {
  const found = new Map();
  for (const program of programs) {
    for (const line of run('ldd', [program]).split('\n')) {
      const m = line.match(/^\s*(\S+) => (\/\S+)/);
      if (m && !found.has(m[1])) found.set(m[1], fs.realpathSync(m[2]));
    }
  }
  return found;
}

function tracefs_root() {
  const candidates = ['/sys/kernel/tracing', '/sys/kernel/debug/tracing'];
  const usable = () => candidates.find((dir) => fs.existsSync(path.join(dir, 'uprobe_events')));
  if (usable()) return usable();
  try { run('mount', ['-t', 'tracefs', 'nodev', '/sys/kernel/tracing']); } catch {}
  return usable() ?? null;
}

function pid_alive(pid) {
  try { process.kill(pid, 0); return true; } catch (error) { return error.code === 'EPERM'; }
}

// Probes and instances a killed run of ours left behind.
function remove_leftovers(root) {
  const instances = path.join(root, 'instances');
  for (const name of fs.existsSync(instances) ? fs.readdirSync(instances) : []) {
    const m = name.match(/^zb-bench-(\d+)$/);
    if (!m || pid_alive(Number(m[1]))) continue;
    try { fs.writeFileSync(path.join(instances, name, 'events/enable'), '0'); } catch {}
    try { fs.rmdirSync(path.join(instances, name)); } catch {}
  }
  const events = path.join(root, 'uprobe_events');
  for (const line of fs.readFileSync(events, 'utf8').split('\n')) {
    const m = line.match(/^[pr]:(zbbench(\d+))\/(\w+) /);
    if (!m || pid_alive(Number(m[2]))) continue;
    try { fs.appendFileSync(events, `-:${m[1]}/${m[3]}\n`); } catch {}
  }
}

export class Timeline {
  // Sets up the probes and the instance, or gives {unavailable: reason}.
  static open({executables, module}) {
    const root = tracefs_root();
    if (!root) return {unavailable: 'no tracefs with uprobe events here (it needs root and a kernel with CONFIG_UPROBE_EVENTS)'};
    try {
      fs.accessSync(path.join(root, 'uprobe_events'), fs.constants.W_OK);
    } catch {
      return {unavailable: `${root}/uprobe_events is not writable (run as root)`};
    }
    remove_leftovers(root);
    const timeline = new Timeline(root, module);
    try {
      timeline.install(executables, module);
    } catch (error) {
      timeline.close();
      return {unavailable: `setting up the probes failed: ${error.message.split('\n')[0]}`};
    }
    return timeline;
  }

  constructor(root, module) {
    this.root = root;
    this.group = `zbbench${process.pid}`;
    this.instance = path.join(root, 'instances', `zb-bench-${process.pid}`);
    this.module_name = path.basename(module);
    this.probes = [];
    this.missing = [];
    this.no_pid = NO_PID;
  }

  install(executables, module) {
    const events = path.join(this.root, 'uprobe_events');
    const add = (kind, name, file, offset, args = '') => {
      fs.appendFileSync(events, `${kind}:${this.group}/${name} ${file}:0x${offset.toString(16)}${args ? ' ' + args : ''}\n`);
      this.probes.push(name);
    };
    executables.forEach((program, i) => {
      const offset = symbol_offsets(program)('main');
      if (offset === null) this.missing.push(`main of ${path.basename(program)}`);
      else add('p', `main_${i}`, fs.realpathSync(program), offset);
    });
    const libraries = libraries_of([module, ...executables]);
    const offsets = new Map();
    for (const probe of LIBRARY_PROBES) {
      const file = libraries.get(probe.library);
      if (!file) { this.missing.push(probe.library); continue; }
      if (!offsets.has(file)) offsets.set(file, symbol_offsets(file));
      const offset = offsets.get(file)(probe.symbol);
      if (offset === null) { this.missing.push(probe.symbol); continue; }
      add(probe.ret ? 'r' : 'p', probe.event, file, offset, probe.args);
    }

    fs.mkdirSync(this.instance);
    const set = (file, value) => fs.writeFileSync(path.join(this.instance, file), value);
    set('trace_clock', 'mono');
    set('buffer_size_kb', '4096');
    set('options/event-fork', '1');
    try {
      set('set_event_pid', `${this.no_pid}\n`);
    } catch {
      this.no_pid = Number(fs.readFileSync('/proc/sys/kernel/pid_max', 'utf8')) - 1;
      set('set_event_pid', `${this.no_pid}\n`);
    }
    set(`events/${this.group}/enable`, '1');
    for (const event of ['sched/sched_process_exec', 'sched/sched_process_exit', 'task/task_newtask']) {
      set(`events/${event}/enable`, '1');
    }
  }

  // Empties the buffer and the pid list before a start; gives the file
  // zb_bench_launch --trace-pids adds the program to.
  begin() {
    fs.writeFileSync(path.join(this.instance, 'set_event_pid'), `${this.no_pid}\n`);
    fs.writeFileSync(path.join(this.instance, 'trace'), '');
    return path.join(this.instance, 'set_event_pid');
  }

  // The markers of one start, in ms after the launcher's exec stamp.
  collect(launched) {
    const text = fs.readFileSync(path.join(this.instance, 'trace'), 'utf8');
    fs.writeFileSync(path.join(this.instance, 'set_event_pid'), `${this.no_pid}\n`);
    return markers_of(parse_trace(text), launched.pid, launched.exec_mono_ms, this.module_name);
  }

  close() {
    const write = (file, value) => { try { fs.writeFileSync(file, value); } catch {} };
    if (fs.existsSync(this.instance)) {
      write(path.join(this.instance, 'events/enable'), '0');
      write(path.join(this.instance, 'set_event_pid'), '');
      try { fs.rmdirSync(this.instance); } catch {}
    }
    const events = path.join(this.root, 'uprobe_events');
    for (const name of this.probes) {
      try { fs.appendFileSync(events, `-:${this.group}/${name}\n`); } catch {}
    }
    this.probes = [];
  }
}

const LINE = /^\s*(.*)-(\d+)\s+\[\d+\]\s+\S+\s+(\d+)\.(\d+):\s+(\w+):\s?(.*)$/;
const FIELD = /(\w+)=("(?:[^"\\]|\\.)*"|\S+)/g;

export function parse_trace(text) {
  const records = [];
  for (const line of text.split('\n')) {
    if (!line || line.startsWith('#')) continue;
    const m = line.match(LINE);
    if (!m) continue;
    const fields = {};
    for (const [, key, value] of m[6].matchAll(FIELD)) {
      fields[key] = value.startsWith('"') ? value.slice(1, -1) : value;
    }
    const ms = Number(m[3]) * 1e3 + Number(m[4].padEnd(9, '0')) / 1e6;
    records.push({comm: m[1], tid: Number(m[2]), ms, event: m[5], fields});
  }
  return records.sort((a, b) => a.ms - b.ms);
}

export function markers_of(records, root, zero_ms, module_name) {
  const tgid = new Map([[root, root]]);
  const found = {};
  const mark = (key, ms) => { if (found[key] === undefined) found[key] = ms - zero_ms; };
  const calls = new Map();
  const opens = new Map();
  const stack = (map, tid) => { if (!map.has(tid)) map.set(tid, []); return map.get(tid); };
  let claim = null;
  let last_bus = null;
  const commands = new Set();
  let commands_end = null;

  for (const r of records) {
    const process_id = tgid.get(r.tid);
    const in_ui = process_id === root;
    switch (r.event) {
      case 'task_newtask': {
        const child = Number(r.fields.pid);
        const thread = (parseInt(r.fields.clone_flags, 16) & CLONE_THREAD) !== 0;
        tgid.set(child, thread ? (process_id ?? r.tid) : child);
        break;
      }
      case 'sched_process_exec': {
        const name = path.basename(r.fields.filename || '');
        if (r.tid === root) mark('exec', r.ms);
        else if (name.startsWith('WebKitNetworkProcess')) mark('network', r.ms);
        else if (name.startsWith('WebKitWebProcess')) mark('web', r.ms);
        else if (DESKTOP_COMMANDS.has(name)) { mark('commands_start', r.ms); commands.add(process_id); }
        break;
      }
      case 'sched_process_exit':
        if (in_ui && r.tid !== root && r.fields.comm === 'zb-context') mark('context', r.ms);
        if (commands.has(r.tid) && r.fields.group_dead !== 'false') commands_end = r.ms;
        break;
      default:
        if (!in_ui) break;
        if (r.event.startsWith('main_') && r.tid === root) mark('main', r.ms);
        else if (r.event.startsWith('gtk_init_ret')) mark('gtk', r.ms);
        else if (r.event === 'bus_get_ret' && !claim) last_bus = r.ms;
        else if (r.event === 'call_sync') {
          stack(calls, r.tid).push(r.fields.method);
          if (r.fields.method === 'RequestName' && !claim) claim = {ms: r.ms, sync: true};
        } else if (r.event === 'call_sync_ret') {
          if (stack(calls, r.tid).pop() === 'RequestName') mark('claimed', r.ms);
        } else if (r.event === 'call_async' && r.fields.method === 'RequestName' && !claim) {
          claim = {ms: r.ms, sync: false};
        } else if (r.event === 'call_finish_ret' && claim && !claim.sync) mark('claimed', r.ms);
        else if (r.event === 'dlopen') stack(opens, r.tid).push(r.fields.file || '');
        else if (r.event === 'dlopen_ret') {
          // The program loads its module through the descriptor it opened at
          // start-up; the first such load is the module's (the HTTP client's
          // comes with the first request).
          const file = stack(opens, r.tid).pop() || '';
          if (path.basename(file) === module_name || file.startsWith('/proc/self/fd/'))
            mark('module', r.ms);
        } else if (r.event === 'gtk_main') mark('shell', r.ms);
        else if (r.event.startsWith('web_context_ask')) mark('web_context_asked', r.ms);
        else if (r.event.startsWith('web_context_ret')) mark('web_context', r.ms);
        else if (r.event === 'show_all') mark('shown', r.ms);
        else if (r.event === 'load_uri') mark('load_uri', r.ms);
        else if (r.event.startsWith('scheme_request')) mark('request', r.ms);
    }
  }
  if (claim) {
    mark('claim_sent', claim.ms);
    if (last_bus !== null) mark('bus', last_bus);
  }
  if (commands_end !== null && found.commands_start !== undefined) mark('commands_end', commands_end);
  return found;
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = (sorted.length - 1) / 2;
  return (sorted[Math.floor(mid)] + sorted[Math.ceil(mid)]) / 2;
}

// Per side and marker: median time after exec, and the median time since the
// marker before it in that run (in time, whichever row it is).
export function summarise(runs) {
  const at = {};
  const step = {};
  for (const markers of runs) {
    const ordered = Object.entries(markers).filter(([, ms]) => Number.isFinite(ms)).sort((a, b) => a[1] - b[1]);
    ordered.forEach(([key, ms], i) => {
      (at[key] ||= []).push(ms);
      (step[key] ||= []).push(ms - (i > 0 ? ordered[i - 1][1] : 0));
    });
  }
  const out = {};
  for (const key of Object.keys(at)) {
    out[key] = {at_ms: Number(median(at[key]).toFixed(1)), step_ms: Number(median(step[key]).toFixed(1)),
                n: at[key].length};
  }
  return out;
}

// The table for results.md; `sides` maps a column title to a summary.
export function timeline_table(sides, runs, difference) {
  const names = Object.keys(sides);
  const cell = (s, key) => {
    const m = s[key];
    if (!m) return '–';
    const partial = m.n < runs ? ` [${m.n}/${runs}]` : '';
    return `${m.at_ms.toFixed(0)} (+${m.step_ms.toFixed(0)})${partial}`;
  };
  const [a, b] = difference;
  const lines = [
    `| phase ends at | ${names.join(' | ')} | ${a} − ${b} | measured by |`,
    `|---|${names.map(() => '---|').join('')}---|---|`,
  ];
  for (const {key, label, from} of MARKERS) {
    if (names.every((n) => !sides[n][key])) continue;
    const da = sides[a][key];
    const db = sides[b][key];
    const diff = da && db ? `${da.at_ms - db.at_ms >= 0 ? '+' : '−'}${Math.abs(da.at_ms - db.at_ms).toFixed(0)}` : '–';
    lines.push(`| ${label} | ${names.map((n) => cell(sides[n], key)).join(' | ')} | ${diff} | ${from} |`);
  }
  return lines.join('\n');
}
