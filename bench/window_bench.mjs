// Launcher window benchmark: process start -> page load finished, and the proportional set
// size of the launcher and its web engine processes at idle after the start-up check.
//
//   BRELIX_SOURCE_DIR=$PWD dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24" \
//     node bench/window_bench.mjs BUILD/tests/gui/brelix-launcher-automated BUILD/bench/bare_window [RUNS]
//
// Uses the test build (automation on, otherwise the same code) so the page's own navigation
// timing can be read; its patch server is unreachable, so the check ends at once. Each run also
// measures the bare WebKitGTK window (bench/bare_window.cpp) the same way, interleaved, so the
// ratio holds on a machine whose load changes; and the bare window with WebKit's process sandbox
// on, as the launcher has it, to show what the sandbox costs.
import { readFileSync } from 'node:fs';
import { spawn } from 'node:child_process';
import { setTimeout as sleep } from 'node:timers/promises';
import { startDriver, newSession, waitFor } from '../tests/gui/webdriver.mjs';
import { launcherFolder, visibleLauncherPid, descendants } from '../tests/gui/harness.mjs';

const [binary, bare, runsText = '7'] = process.argv.slice(2);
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

async function measureBare(args = []) {
  const child = spawn(bare, args, { stdio: ['ignore', 'pipe', 'ignore'] });
  const loadedAt = await new Promise((resolve) => child.stdout.once('data', (line) => resolve(Number(String(line).trim()))));
  const load = loadedAt - startedAtMs(child.pid);
  await sleep(3000);
  const pss = pssKiB(descendants(child.pid)) / 1024;
  child.kill();
  await new Promise((resolve) => child.on('exit', resolve));
  return [load, pss];
}

const driver = await startDriver(46000 + (process.pid % 1000));
const loads = [];
const memory = [];
const bareLoads = [];
const bareMemory = [];
const sandboxedLoads = [];
const sandboxedMemory = [];
try {
  for (let run = 0; run < Number(runsText); run++) {
    const [bareLoad, barePss] = await measureBare();
    bareLoads.push(bareLoad);
    bareMemory.push(barePss);
    const [sandboxedLoad, sandboxedPss] = await measureBare(['--sandbox']);
    sandboxedLoads.push(sandboxedLoad);
    sandboxedMemory.push(sandboxedPss);
    const folder = launcherFolder(binary);
    const session = await newSession(driver, folder.exe);
    const pid = await waitFor(() => visibleLauncherPid());
    const loadedAt = await waitFor(() => session.execute(`
      const [navigation] = performance.getEntriesByType('navigation');
      return navigation && navigation.loadEventEnd > 0 ? performance.timeOrigin + navigation.loadEventEnd : null;`));
    loads.push(loadedAt - startedAtMs(pid));
    await waitFor(() => session.execute("return !document.getElementById('status').textContent.startsWith('Checking')"));
    await sleep(3000);
    memory.push(pssKiB(descendants(pid)) / 1024);
    await session.end();
    await sleep(500);
  }
} finally {
  driver.process.kill();
}
const row = (name, values, unit) => `${name}: median ${median(values).toFixed(0)} ${unit} (runs: ${values.map((v) => v.toFixed(0)).join(', ')})`;
console.log(row('launcher start -> page load finished', loads, 'ms'));
console.log(row('bare window start -> page load finished', bareLoads, 'ms'));
console.log(row('sandboxed bare window start -> page load finished', sandboxedLoads, 'ms'));
console.log(row('launcher PSS at idle after the check', memory, 'MiB'));
console.log(row('bare window PSS at idle', bareMemory, 'MiB'));
console.log(row('sandboxed bare window PSS at idle', sandboxedMemory, 'MiB'));
console.log(`ratios: load ${(median(loads) / median(bareLoads)).toFixed(2)}x, memory ${(median(memory) / median(bareMemory)).toFixed(2)}x`);
