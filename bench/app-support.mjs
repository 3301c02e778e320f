// Pieces shared by the benchmarks that run the app itself: its process tree and what the tree
// uses, the first paint of its window, starting it on a profile of its own and stopping it.
import { readdirSync, readFileSync } from 'node:fs';
import { spawn } from 'node:child_process';
import path from 'node:path';

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The value after --name on the command line, or `fallback`.
export function option(name, fallback) {
  const args = process.argv.slice(2);
  const i = args.indexOf(`--${name}`);
  return i >= 0 ? args[i + 1] : fallback;
}

function childrenTable() {
  const table = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!table.has(ppid)) table.set(ppid, []);
      table.get(ppid).push(Number(name));
    } catch {}
  }
  return table;
}

export function processTree(root) {
  const table = childrenTable();
  const all = [];
  const stack = [root];
  while (stack.length) {
    const pid = stack.pop();
    all.push(pid);
    stack.push(...(table.get(pid) || []));
  }
  return all;
}

function commOf(pid) {
  try {
    return readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return '?';
  }
}

// KiB of Pss per process of the tree, and of its dirty part (Pss_Dirty: written pages, mostly
// heaps). Pss also shrinks and grows with processes outside the tree that map the same libraries
// (other programs on this machine); the dirty part does not.
export function pssByProcess(root) {
  const out = [];
  for (const pid of processTree(root)) {
    try {
      const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
      const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(rollup)?.[1] || 0);
      out.push({
        pid,
        comm: commOf(pid),
        kib: field('Pss'),
        dirty: field('Pss_Dirty'),
      });
    } catch {}
  }
  return out;
}

// Milliseconds of processor time (user and system) the tree's live processes have used.
export function cpuMs(root) {
  let ticks = 0;
  for (const pid of processTree(root)) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      ticks += Number(fields[11]) + Number(fields[12]);
    } catch {}
  }
  return ticks * 10; // USER_HZ is 100 on Linux
}

export const mib = (kib) => kib / 1024;
export const totalMiB = (list, key = 'kib') => mib(list.reduce((sum, p) => sum + p[key], 0));

const TITLE = 'Pellix Agent';

// Starts the watcher (bench/paint_watch.cpp) for the first paint of the window, before the
// program starts; resolves with the time of that paint and the window's place on the screen.
export function watchFirstPaint(watcherPath, limitMs = 120000) {
  const watcher = spawn(watcherPath, [TITLE, String(limitMs)], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  let out = '';
  watcher.stdout.on('data', (d) => (out += d));
  return new Promise((resolve, reject) =>
    watcher.on('exit', (code) => {
      const [at, id, x, y, width, height] = out.trim().split(' ').map(Number);
      if (code !== 0) reject(new Error('no first paint within ' + limitMs + ' ms'));
      else resolve({ at, win: { id, x, y, width, height } });
    }),
  );
}

// The app with a profile of its own under `profile`.
export function startApp(program, profile) {
  const env = {
    ...process.env,
    HOME: profile,
    XDG_DATA_HOME: path.join(profile, 'data'),
    XDG_CACHE_HOME: path.join(profile, 'cache'),
    XDG_CONFIG_HOME: path.join(profile, 'config'),
  };
  return spawn(program, [], { env, stdio: 'ignore' });
}

export async function stop(child) {
  const tree = processTree(child.pid);
  for (const pid of tree.reverse()) {
    try {
      process.kill(pid, 'SIGTERM');
    } catch {}
  }
  await Promise.race([new Promise((r) => child.once('exit', r)), sleep(5000)]);
  for (const pid of processTree(child.pid)) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {}
  }
}

// Clicks into the middle of the message box: above the terminal and service status bars, in the
// chat column (`win` is the window's client area, from the watcher).
export async function clickComposer(run, win) {
  const x = win.x + Math.round(win.width * 0.53);
  const y = win.y + win.height - 100;
  await run('xdotool', ['mousemove', String(x), String(y), 'click', '1']);
}
