// The real window for players who use a screen reader, the keyboard alone or large text: the tree
// on the desktop's accessibility bus (AT-SPI), read before any input; an install, Play and Repair
// with keys only; the desktop's window keys; the page at GTK's text scaling factor of 1.5.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { launcherFolder, windowOf, publishGame, startHttps, ended } from './harness.mjs';
import { startDriver, newSession, waitFor } from './webdriver.mjs';
import { misfits } from '../page/support/fit.mjs';

const treeScript = join(process.env.BRELIX_SOURCE_DIR, 'tests/gui/atspi_tree.py');
const patchPort = Number(process.env.BRELIX_GUI_PATCH_PORT);
const launchers = [];
after(() => { for (const child of launchers) child.kill('SIGKILL'); });

function launch(binary, folder = launcherFolder(binary)) {
  const child = spawn(folder.exe, [], { cwd: folder.dir, stdio: 'ignore' });
  launchers.push(child);
  return { child, folder };
}

// The tree as a screen reader reads it, once it holds an object matching `until`.
function tree(pid, until, timeout = 60) {
  let out;
  try {
    out = execFileSync('/usr/bin/python3', [treeScript, String(pid), JSON.stringify(until), String(timeout)],
      { encoding: 'utf8', maxBuffer: 1 << 26 });
  } catch (error) {
    assert.fail(`the tree never held ${JSON.stringify(until)}: ${String(error.stdout).slice(0, 4000)}`);
  }
  const all = [];
  const walk = (entry) => { all.push(entry); entry.children.forEach(walk); };
  walk(JSON.parse(out));
  return all;
}

const find = (all, role, name) => all.find((e) => e.role === role && e.name === name);
const focusedOne = (all) => all.filter((e) => e.states.includes('focused') && e.role !== 'frame'
  && e.role !== 'document web' && e.role !== 'scroll pane').map((e) => `${e.role} ${e.name || e.text}`);

function keys(id, ...sequence) {
  execFileSync('xdotool', ['windowfocus', '--sync', id]);
  for (const key of sequence) execFileSync('xdotool', ['key', '--clearmodifiers', key, 'sleep', '0.3']);
}

test('over AT-SPI, before any input, the tree holds every control with its role, name and state', () => {
  const { child } = launch(process.env.BRELIX_LAUNCHER);
  const all = tree(child.pid, { role: 'push button', name: 'Close' });
  const missing = [
    ['combo box', 'Game language'], ['toggle button', 'Music'], ['push button', 'Minimize'],
    ['push button', 'Close'], ['push button', 'Play'], ['push button', 'Settings'],
    ['landmark', 'Brelix'], ['landmark', 'News'], ['landmark', 'Game status'], ['image', 'Brelix'],
  ].filter(([role, name]) => !find(all, role, name));
  assert.deepEqual(missing, []);
  assert.ok(find(all, 'push button', 'Repair files') || find(all, 'push button', 'Retry'), 'Repair or Retry');
  assert.ok(find(all, 'toggle button', 'Music').states.includes('pressed'), 'music on says pressed');
  // No game here: Play and Settings say they are disabled.
  for (const name of ['Play', 'Settings']) assert.ok(!find(all, 'push button', name).states.includes('enabled'), name);
  assert.ok(all.some((e) => e.role === 'progress bar'), 'a progress bar');
  assert.ok(all.some((e) => e.role === 'status bar'), 'the live region');
  // The sky's images are hidden; every image left has a name.
  assert.deepEqual(all.filter((e) => e.role === 'image' && !e.name), []);
});

test('keyboard alone: the install ends with Play focused, Repair and Enter on Play work, the tree follows', async () => {
  const server = await startHttps(patchPort, publishGame());
  try {
    const { child, folder } = launch(process.env.BRELIX_LAUNCHER_AUTOMATED);
    const id = await waitFor(() => windowOf(child.pid));
    // Installed, ready: the live region says so and Play holds the focus (the tree may show the
    // two changes one read apart).
    tree(child.pid, { role: 'status bar', text: 'Ready to play' }, 120);
    let all = tree(child.pid, { role: 'push button', name: 'Play', states: ['focused'] });

    keys(id, 'Tab', 'Tab');
    all = tree(child.pid, { role: 'push button', name: 'Repair files', states: ['focused'] });
    keys(id, 'space');
    // The repair check finds nothing to fetch: "Ready to play" without what the install cost. It ran
    // with Repair disabled; the focus comes back to Repair after it.
    tree(child.pid, { role: 'status bar', is: 'Ready to play' }, 120);
    all = tree(child.pid, { role: 'push button', name: 'Repair files', states: ['focused'] });

    keys(id, 'shift+Tab', 'shift+Tab');
    tree(child.pid, { role: 'push button', name: 'Play', states: ['focused'] });
    keys(id, 'Return');
    assert.ok(await waitFor(() => existsSync(join(folder.game, 'game-ran')), { timeout: 30000 }), 'the game started');
    assert.ok(await waitFor(() => ended(child.pid), { timeout: 15000 }), 'the window closed after Play');
  } finally {
    await server.stop();
  }
});

test('Alt+F4 closes the window, with no window manager to take the key', async () => {
  const { child } = launch(process.env.BRELIX_LAUNCHER);
  const id = await waitFor(() => windowOf(child.pid));
  tree(child.pid, { role: 'push button', name: 'Close' });
  keys(id, 'alt+F4');
  assert.ok(await waitFor(() => ended(child.pid), { timeout: 15000 }), 'the launcher ended');
});

// WebKitGTK follows GTK's font resolution (Xft/DPI, which the desktop's text scaling factor sets and
// GDK_DPI_SCALE multiplies) by zooming the whole page: 980x620 window pixels hold 653x413 CSS pixels.
test('text scaling factor 1.5: the page zooms, and nothing is cut off or overlaps, in English and Thai', async () => {
  const shots = process.env.BRELIX_GUI_SCREENSHOTS_ACCESS;  // the pictures of the zoomed page
  mkdirSync(shots, { recursive: true });
  process.env.GDK_DPI_SCALE = '1.5';
  const driver = await startDriver();
  delete process.env.GDK_DPI_SCALE;
  try {
    for (const code of ['en', 'th_th']) {
      const folder = launcherFolder(process.env.BRELIX_LAUNCHER_AUTOMATED);
      writeFileSync(join(folder.dir, 'launcher.json'), JSON.stringify({ lang: code }));
      const session = await newSession(driver, folder.exe);
      try {
        // The check fails (no patch server) and the news cannot load: the longest texts of the card,
        // and the news panel's fallback.
        const settled = await waitFor(() => session.execute(
          "return !document.getElementById('nonews').hidden && !document.getElementById('repair').disabled"), { timeout: 60000 });
        assert.ok(settled, `the failed check and the news fallback show: ${await session.execute("return document.getElementById('status').textContent")}`);
        const page = await session.execute('return [innerWidth, innerHeight, document.documentElement.lang]');
        assert.deepEqual(page, [653, 413, code === 'en' ? 'en' : 'th']);
        writeFileSync(join(shots, `text-scale-1.5-${code}.png`), Buffer.from(await session.screenshot(), 'base64'));
        assert.deepEqual(await session.execute(`return (${misfits})()`), []);
      } finally {
        await session.end();
      }
    }
  } finally {
    driver.process.kill();
  }
});
