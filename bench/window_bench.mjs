// Launcher window benchmark: process start -> page load finished, and the proportional set
// size of the launcher and its web engine processes at idle after the start-up check.
//
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24" \
//     node bench/window_bench.mjs LAUNCHER BUILD/bench/bare_window BUILD/bench/libload_probe.so [RUNS]
//
// LAUNCHER is a build of the launcher's code with its website and patch server on loopback
// (tests/gui's brelix-launcher-loopback), so the start page's frame and the start-up check
// fail at once and no traffic leaves the machine. It is measured as the bare WebKitGTK window
// (bench/bare_window.cpp) measures itself: the load probe (bench/load_probe.cpp, a GTK module)
// prints the time of the view's load-finished signal in the launcher's own process, and nothing
// else is attached to it. Each run also measures the bare window, and the bare window with
// WebKit's process sandbox on, as the launcher has it, to show what the sandbox costs; they take
// turns, so the ratio holds on a machine whose load changes.
import { readFileSync } from 'node:fs';
import { execFileSync, spawn } from 'node:child_process';
import { resolve } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { launcherFolder, descendants } from '../tests/gui/harness.mjs';

const [launcher, bare, probeFile, runsText = '7'] = process.argv.slice(2);
const probe = resolve(probeFile);  // GTK takes a module by path only when the path is absolute
const ticksPerSecond = 100;  // USER_HZ on Linux
const bootSeconds = Number(readFileSync('/proc/stat', 'utf8').match(/^btime (\d+)/m)[1]);

const startedAtMs = (pid) => {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (bootSeconds + Number(fields[19]) / ticksPerSecond) * 1000;
};

const pssKiB = (pids) => pids.reduce((sum, pid) => {
  try {
    return sum + Number(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+)/m)[1]);
  } catch { return sum; }
}, 0);

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// Starts a window, waits for the time its page loaded, then for 3 s of idle (the launcher's
// check against its unreachable server has ended long before), and measures its memory.
async function measure(program, args = [], env = {}) {
  const child = spawn(program, args, { stdio: ['ignore', 'pipe', 'ignore'], env: { ...process.env, ...env } });
  let timer;
  const loadedAt = await new Promise((settle, reject) => {
    child.stdout.once('data', (line) => settle(Number(String(line).trim())));
    child.once('exit', (code) => reject(new Error(`${program} ended (${code}) before its page loaded`)));
    // A window that never tells (the probe not loaded, say) ends the benchmark instead of hanging it.
    timer = setTimeout(() => { child.kill(); reject(new Error(`${program}: no page loaded within 60 s`)); }, 60000);
  }).finally(() => clearTimeout(timer));
  const load = loadedAt - startedAtMs(child.pid);
  await sleep(3000);
  const pss = pssKiB(descendants(child.pid)) / 1024;
  child.removeAllListeners('exit');
  child.kill();
  await new Promise((ended) => child.on('exit', ended));
  await sleep(500);
  return [load, pss];
}

const loads = [];
const memory = [];
const bareLoads = [];
const bareMemory = [];
const sandboxedLoads = [];
const sandboxedMemory = [];
for (let run = 0; run < Number(runsText); run++) {
  // A new player's folder each time, its copy of the launcher written back before any timing.
  const folder = launcherFolder(launcher);
  execFileSync('sync');
  const [bareLoad, barePss] = await measure(bare);
  bareLoads.push(bareLoad);
  bareMemory.push(barePss);
  const [sandboxedLoad, sandboxedPss] = await measure(bare, ['--sandbox']);
  sandboxedLoads.push(sandboxedLoad);
  sandboxedMemory.push(sandboxedPss);
  const [load, pss] = await measure(folder.exe, [], { GTK_MODULES: probe });
  loads.push(load);
  memory.push(pss);
}
const row = (name, values, unit) => `${name}: median ${median(values).toFixed(0)} ${unit} (runs: ${values.map((v) => v.toFixed(0)).join(', ')})`;
console.log(row('launcher start -> page load finished', loads, 'ms'));
console.log(row('bare window start -> page load finished', bareLoads, 'ms'));
console.log(row('sandboxed bare window start -> page load finished', sandboxedLoads, 'ms'));
console.log(row('launcher PSS at idle after the check', memory, 'MiB'));
console.log(row('bare window PSS at idle', bareMemory, 'MiB'));
console.log(row('sandboxed bare window PSS at idle', sandboxedMemory, 'MiB'));
console.log(`ratios: load ${(median(loads) / median(bareLoads)).toFixed(2)}x, memory ${(median(memory) / median(bareMemory)).toFixed(2)}x`);
