// A new player whose game client is a Windows program (mingw-built stand-ins): the window
// installs it, Play prepares the launcher's Wine prefix on the first start and says so, and the
// setup tool and the game run through Wine. HOME is a folder of this test's own.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { execFileSync } from 'node:child_process';
import { startDriver, newSession, waitFor } from './webdriver.mjs';
import { launcherFolder, startWebsite, startHttps, publishGame, visibleLauncherPid, ended, listening } from './harness.mjs';

const binary = process.env.BRELIX_LAUNCHER_AUTOMATED;
const patchPort = Number(process.env.BRELIX_GUI_PATCH_PORT);
let driver;
let website;

before(async () => {
  assert.equal(await listening(patchPort), false, `port ${patchPort} must be free for the window tests`);
  rmSync(join(process.env.HOME, '.wine'), { recursive: true, force: true });
  mkdirSync(process.env.HOME, { recursive: true });
  driver = await startDriver();
  website = await startWebsite(Number(process.env.BRELIX_GUI_WEBSITE_PORT));
});
after(async () => {
  await website?.stop();
  driver?.process.kill();
});

// Wine's server outlives the game by a few seconds and may still write into the prefix: stop it
// (and wait for it) before the launcher folder is removed.
function stopWineServer(prefix) {
  const env = { ...process.env, WINEPREFIX: prefix };
  for (const flag of ['-k', '-w']) {
    try { execFileSync('wineserver', [flag], { env, stdio: 'ignore', timeout: 30000 }); } catch { /* none running */ }
  }
}

const statusText = (session) => session.execute("return document.getElementById('status').textContent");
const windowsPath = (path) => 'Z:' + path.replaceAll('/', '\\');

test('a Windows game client installs, Play prepares Wine on the first start and the game runs through it', async () => {
  const store = await startHttps(patchPort, publishGame({ windowsPrograms: process.env.BRELIX_WINE_STAND_INS }));
  try {
    const folder = launcherFolder(binary);
    const session = await newSession(driver, folder.exe);
    try {
      await session.setTimeouts({ script: 30000 });
      assert.equal(await waitFor(async () => ((await statusText(session)) === 'Ready to play' ? true : null)), true);

      const pid = visibleLauncherPid();
      const began = Date.now();
      await session.click(await session.find('#play'));
      const preparing = await waitFor(async () => {
        const text = await statusText(session);
        return text === 'Starting Brelix…' ? null : text;
      }, { timeout: 30000, interval: 50 });
      assert.equal(preparing, 'Preparing Windows compatibility (first start only)…');
      assert.equal(await session.execute("return document.getElementById('fill').classList.contains('busy')"), true);

      const log = join(folder.dir, 'started.log');
      const started = await waitFor(() => (existsSync(log) && readFileSync(log, 'utf8').includes('game ')
        ? readFileSync(log, 'utf8') : null), { timeout: 180000, interval: 200 });
      console.log(`first start through Wine, from the click to the game: ${((Date.now() - began) / 1000).toFixed(1)} s`);
      const where = windowsPath(folder.game);
      assert.equal(started, `setup ${where} 0\ngame ${where} 0\n`);
      assert.equal(await waitFor(() => ended(pid), { timeout: 10000 }), true, 'the window closed after Play');
      assert.ok(existsSync(join(folder.dir, 'wine', 'drive_c')), 'the prefix is in the launcher folder');
      assert.ok(!existsSync(join(process.env.HOME, '.wine')), 'nothing in ~/.wine');
    } finally {
      await session.end();
      stopWineServer(join(folder.dir, 'wine'));
    }
  } finally {
    await store.stop();
  }
});
