// The product launcher's window as the X server sees it, and its start-up failure exits.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { writeFileSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { launcherFolder, windowOf, geometry, properties, descendants } from './harness.mjs';
import { waitFor } from './webdriver.mjs';

const launcher = process.env.BRELIX_LAUNCHER;

async function withLauncher(folder, body, env = process.env) {
  const child = spawn(folder.exe, [], { cwd: folder.dir, env, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  try {
    return await body({ child, exited, stderr: () => stderr });
  } finally {
    child.kill('SIGKILL');
    await exited;
  }
}

test('one window: 980x620 centred on the screen, undecorated, fixed size, titled Brelix', async () => {
  await withLauncher(launcherFolder(launcher), async ({ child }) => {
    const id = await waitFor(() => windowOf(child.pid));
    assert.ok(id, 'the window appears');
    const screen = geometry(['-root']);
    const window = geometry(['-id', id]);
    assert.equal(window.width, 980);
    assert.equal(window.height, 620);
    assert.ok(Math.abs(window.x - (screen.width - 980) / 2) <= 1, `centred horizontally: ${window.x}`);
    assert.ok(Math.abs(window.y - (screen.height - 620) / 2) <= 1, `centred vertically: ${window.y}`);

    const props = properties(id);
    // Motif hints: flags 0x2 (decorations given) with decorations 0.
    assert.match(props, /_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = 0x2, 0x0/);
    assert.match(props, /program specified minimum size: 980 by 620/);
    assert.match(props, /program specified maximum size: 980 by 620/);
    assert.match(props, /_NET_WM_NAME\(UTF8_STRING\) = "Brelix"/);
    assert.match(props, /WM_CLASS\(STRING\) = "com\.brelix\.Launcher"/);

    // The page's web process runs inside the sandbox.
    const programs = () => descendants(child.pid).map((pid) => {
      try { return readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0')[0]; } catch { return ''; }
    });
    assert.ok(await waitFor(() => programs().some((program) => program.endsWith('bwrap'))), programs().join(' '));
  });
});

test('no display: the launcher stops at once with the start-up failure', async () => {
  const env = { ...process.env };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  await withLauncher(launcherFolder(launcher), async ({ exited, stderr }) => {
    const code = await Promise.race([exited, new Promise((resolve) => setTimeout(() => resolve('hung'), 15000))]);
    assert.notEqual(code, 'hung');
    assert.notEqual(code, 0);
    assert.match(stderr(), /^Brelix Launcher failed to start/);
  }, env);
});

test('a regular file named Game does not stop start-up', async () => {
  const folder = launcherFolder(launcher);
  writeFileSync(join(folder.dir, 'Game'), 'not a folder');
  await withLauncher(folder, async ({ child }) => {
    assert.ok(await waitFor(() => windowOf(child.pid)), 'the window appears');
  });
});

test('pressing and dragging on the title bar moves the window; on its controls it does not', async () => {
  await withLauncher(launcherFolder(launcher), async ({ child }) => {
    const id = await waitFor(() => windowOf(child.pid));
    const drag = (x, y) => execFileSync('xdotool', ['mousemove', String(x), String(y), 'mousedown', '1', 'sleep', '0.4',
      'mousemove', String(x + 120), String(y + 60), 'sleep', '0.4', 'mouseup', '1', 'sleep', '0.3']);
    // The page may still be loading at first: try a few times.
    const moved = await waitFor(() => {
      const before = geometry(['-id', id]);
      drag(before.x + 450, before.y + 32);
      const after = geometry(['-id', id]);
      return after.x !== before.x ? { before, after } : null;
    }, { timeout: 20000, interval: 500 });
    assert.ok(moved, 'the window moved');
    assert.equal(moved.after.x - moved.before.x, 120);
    assert.equal(moved.after.y - moved.before.y, 60);
    // The language select sits in the bar about 210 px from its right end: a press there is the
    // control's, not a drag.
    drag(moved.after.x + 980 - 210, moved.after.y + 32);
    assert.deepEqual(geometry(['-id', id]), moved.after);
  });
});

// A window manager that is still starting can swallow the clicks; a second launch with a fresh
// manager tells that apart from a button that does nothing.
async function minimiseWithWindowManager() {
  const manager = spawn('openbox', [], { stdio: 'ignore' });
  try {
    return await withLauncher(launcherFolder(launcher), async ({ child }) => {
      const id = await waitFor(() => windowOf(child.pid));
      // The minimise button is the second icon from the bar's right end.
      return waitFor(() => {
        const at = geometry(['-id', id]);
        execFileSync('xdotool', ['mousemove', String(at.x + 980 - 10 - 36 - 6 - 18), String(at.y + 32), 'click', '1']);
        return /window state: Iconic/.test(properties(id));
      }, { timeout: 20000, interval: 1000 });
    });
  } finally {
    const gone = manager.exitCode !== null || manager.signalCode !== null
      ? Promise.resolve() : new Promise((resolve) => manager.once('exit', resolve));
    manager.kill();
    await gone;
  }
}

test('the minimise button iconifies the window (with a window manager)', async () => {
  const iconic = (await minimiseWithWindowManager()) || (await minimiseWithWindowManager());
  assert.equal(iconic, true);
});
