// The product launcher's window as the X server sees it, and its start-up failure exits.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { launcherFolder, windowOf, geometry, properties } from './harness.mjs';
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
