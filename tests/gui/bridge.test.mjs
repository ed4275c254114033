// The test build of the launcher (same code, automation on, its own website) driven through
// WebKitWebDriver: the compiled-in page, the bridge, its refusals and the page's policy.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync, statSync, appendFileSync, copyFileSync, writeFileSync, openSync } from 'node:fs';
import { join } from 'node:path';
import { execFileSync } from 'node:child_process';
import { startDriver, newSession, waitFor } from './webdriver.mjs';
import { launcherFolder, savedState, startWebsite, startHttps, publishGame, visibleLauncherPid, windowOf, geometry, ended, listening, temporaryFolder } from './harness.mjs';

const binary = process.env.BRELIX_LAUNCHER_AUTOMATED;
let driver;
let website;

const patchPort = Number(process.env.BRELIX_GUI_PATCH_PORT);

before(async () => {
  // Without a store served, the test build's patch server is unreachable.
  assert.equal(await listening(patchPort), false, `port ${patchPort} must be free for the window tests`);
  driver = await startDriver();
  website = await startWebsite(Number(process.env.BRELIX_GUI_WEBSITE_PORT));
});
after(async () => {
  await website?.stop();
  driver?.process.kill();
});

// On a loaded machine a session start can hang now and then: give it one more go with a fresh
// driver, after ending whatever the stuck start left running.
async function openSession(folder) {
  try {
    return await newSession(driver, folder.exe);
  } catch (error) {
    driver.process.kill();
    try { execFileSync('pkill', ['-f', folder.exe]); } catch { /* nothing was left */ }
    driver = await startDriver();
    return newSession(driver, folder.exe);
  }
}

async function withPage(options, body) {
  const folder = options.folder ?? launcherFolder(binary, options);
  const session = await openSession(folder);
  try {
    await session.setTimeouts({ script: 30000 });
    return await body(session, folder);
  } finally {
    await session.end();
  }
}

const statusText = (session) => session.execute("return document.getElementById('status').textContent");
const invoke = (session, name, args = {}) => session.executeAsync(
  'const done = arguments[2]; brelix.invoke(arguments[0], arguments[1]).then((v) => done({ok: v}), (e) => done({error: e}));',
  [name, args]);

test('the page comes from the compiled-in assets and the bridge answers info', async () => {
  await withPage({}, async (session) => {
    assert.equal(await session.url(), 'brelix://app/index.html');
    // The style sheet and the fonts arrived through the app scheme.
    const look = await waitFor(() => session.execute(`
      const play = getComputedStyle(document.getElementById('play'));
      return document.fonts.status === 'loaded' && play.height === '74px' ? play.fontFamily : null;`));
    assert.match(look, /Marcellus/);
    const info = await invoke(session, 'info');
    assert.equal(info.ok.version, '1.0.4');
    assert.equal(info.ok.installed, false);
    assert.deepEqual(await invoke(session, 'set_lang'), { error: 'missing argument `code` for command `set_lang`' });
    const unknown = await invoke(session, 'sett1ngs');
    assert.match(unknown.error, /^unknown command/);
    const bytes = await session.executeAsync(
      'const done = arguments[0]; brelix.invoke("bgm", {n: 0}).then((v) => done(v instanceof ArrayBuffer ? "buffer" : typeof v), (e) => done("error " + e));');
    assert.equal(bytes, 'error no music yet');
  });
});

test('no game and no patch server: the page shows the network failure, the hint and the log its lines', async () => {
  await withPage({}, async (session, folder) => {
    const status = await waitFor(async () => {
      const text = await statusText(session);
      return text.startsWith('Update failed') ? text : null;
    });
    assert.match(status ?? '', /^Update failed: network: /);
    assert.equal(await session.execute("return document.getElementById('detail').textContent"),
      'Need help? Run brelixctl diagnose');
    assert.equal(await session.execute("return document.getElementById('play').disabled"), true);
    // The window writes the same log as brelixctl: its start, and the check that failed.
    const log = await waitFor(() => {
      const text = existsSync(join(folder.dir, 'launcher.log')) ? readFileSync(join(folder.dir, 'launcher.log'), 'utf8') : '';
      return text.includes('command check') ? text : null;
    });
    assert.match(log, /Z window\[\d+\] start window 1\.0\.4 on .*; patch server https:\/\/127\.0\.0\.1:\d+\/\n/);
    assert.match(log, /Z window\[\d+\] command check \{"repair":false\} \([\d.]+ ms\): error: network: /);
  });
});

test('game installed and no patch server: offline, and Settings reaches the native side', async () => {
  await withPage({ installed: true }, async (session, folder) => {
    const offline = "Can't reach the update server. You can still play.";
    assert.equal(await waitFor(async () => (await statusText(session)) === offline), true);
    await waitFor(() => session.execute("return !document.getElementById('settings').disabled"));
    await session.click(await session.find('#settings'));
    assert.equal(await waitFor(() => existsSync(join(folder.game, 'setup-ran'))), true, 'the setup tool ran');
  });
});

test('the news frame and token-less calls reach no command', async () => {
  await withPage({}, async (session, folder) => {
    const results = await session.executeAsync(`
      const done = arguments[0];
      addEventListener('message', (event) => { if (event.data && event.data.probe) done(event.data.probe); });
      const frame = document.getElementById('news');
      setInterval(() => frame.contentWindow.postMessage('probe', '*'), 300);`);
    // The frame may try to move the top window; either the engine or the shell stops it.
    assert.match(results.pop(), /^top navigation: (attempted|blocked)$/);
    assert.deepEqual(results, [
      'cors: refused', 'no-cors: opaque 0', 'guessed token: refused',
      'top bridge: blocked', 'own bridge: undefined', 'app files: unreadable',
    ]);
    await new Promise((resolve) => setTimeout(resolve, 1000));
    assert.equal(await session.url(), 'brelix://app/index.html');
    // From the page itself, without the token or with a wrong one.
    const direct = await session.executeAsync(`
      const done = arguments[0];
      const body = JSON.stringify({on: false, volume: 0.1});
      const call = (headers) => fetch('brelix-ipc://localhost/set_music', {method: 'POST', headers, body})
        .then((r) => r.status + ' ' + r.statusText, () => 'refused');
      Promise.all([call({}), call({'X-Brelix-Token': 'f'.repeat(64)})]).then(done);`);
    assert.deepEqual(direct.map((s) => s.split(' ')[0]), ['403', '403']);
    // Nothing changed: the music settings are still the defaults, in memory and on disk.
    const info = await invoke(session, 'info');
    assert.equal(info.ok.music, true);
    assert.equal(info.ok.volume, 0.35);
    const saved = savedState(folder);
    if (saved) assert.deepEqual([saved.music, saved.volume], [true, 0.35]);
  });
});

test('the top frame stays on the launcher page and opens no windows', async () => {
  await withPage({}, async (session) => {
    await waitFor(() => session.execute('return document.readyState === "complete"'));
    assert.equal(await session.execute("return window.open('brelix://app/index.html')"), null);
    // Away to another site: refused; to the website: sent back to the launcher page.
    for (const target of ['https://127.0.0.1:1/elsewhere', `https://127.0.0.1:${process.env.BRELIX_GUI_WEBSITE_PORT}/news.html`]) {
      await session.execute('location.href = arguments[0];', [target]).catch(() => null);
      await new Promise((resolve) => setTimeout(resolve, 1500));
      assert.equal(await waitFor(async () => {
        const url = await session.url().catch(() => '');
        return url.startsWith('brelix://app/') ? url : null;
      }), 'brelix://app/index.html', target);
    }
  });
});

// A right click shows no menu: not the page's (it suppresses its own) and not the news frame's,
// which would offer browser actions such as downloading the linked file. A menu is a new
// top-level window on the X server.
test('a right click on the news frame or the page opens no context menu', async () => {
  await withPage({}, async (session) => {
    const frame = await waitFor(() => session.execute(`
      const frame = document.getElementById('news');
      if (document.readyState !== 'complete' || !frame.src) return null;
      const r = frame.getBoundingClientRect();
      return {x: Math.round(r.x + r.width / 2), y: Math.round(r.y + r.height / 2)};`));
    assert.ok(frame, 'the news frame is placed');
    await new Promise((resolve) => setTimeout(resolve, 2000));  // the frame's document has loaded
    const placed = geometry(['-id', windowOf(await waitFor(() => visibleLauncherPid()))]);
    const x11 = (args) => execFileSync('xwininfo', args, { encoding: 'utf8' });
    const topLevels = () => new Set(x11(['-root', '-children']).split('\n')
      .map((line) => line.match(/^\s+(0x[0-9a-f]+) /)?.[1]).filter(Boolean));
    for (const [where, at] of [['news frame', frame], ['page', { x: 450, y: 32 }]]) {
      const before = topLevels();
      execFileSync('xdotool', ['mousemove', String(placed.x + at.x), String(placed.y + at.y), 'click', '3']);
      await new Promise((resolve) => setTimeout(resolve, 1500));
      const shown = [...topLevels()].filter((id) => !before.has(id) && /Map State: IsViewable/.test(x11(['-id', id])));
      execFileSync('xdotool', ['key', 'Escape']);
      assert.deepEqual(shown, [], `a menu opened on the ${where}`);
    }
  });
});

test('the page policy refuses inline script, inline style and eval', async () => {
  await withPage({}, async (session) => {
    await session.navigate('brelix://app/csp-probe.html');
    const probe = await waitFor(() => session.execute(`
      return window.externalRan && window.violations.includes('connect-src') ? {inline: window.inlineRan === true, evalRan: window.evalRan,
        color: getComputedStyle(document.getElementById('styled')).color, violations: window.violations} : null;`));
    assert.equal(probe.inline, false);
    assert.equal(probe.evalRan, false);
    assert.notEqual(probe.color, 'rgb(255, 0, 0)');
    assert.ok(probe.violations.length >= 2, JSON.stringify(probe.violations));
    assert.ok(probe.violations.includes('connect-src'), JSON.stringify(probe.violations));
  });
});

test('the close button ends the process promptly', async () => {
  await withPage({}, async (session) => {
    const pid = await waitFor(() => visibleLauncherPid());
    assert.ok(pid > 0);
    // The click may not get its answer: the window is gone by then.
    await session.click(await session.find('#close')).catch(() => null);
    assert.equal(await waitFor(() => ended(pid), { timeout: 2000, interval: 50 }), true);
  });
});

const untilStatus = (session, wanted, timeout = 60000) => waitFor(async () => {
  const text = await statusText(session);
  return wanted(text) ? text : null;
}, { timeout });

test('installs the game from the patch server, plays its music without a click, and Play starts it', async () => {
  const store = await startHttps(patchPort, publishGame());
  try {
    await withPage({}, async (session, folder) => {
      assert.equal(await untilStatus(session, (text) => text === 'Ready to play'), 'Ready to play');
      assert.ok(existsSync(join(folder.game, 'BGM/111.mp3')));
      const playing = await waitFor(() => session.execute('return typeof audio === "object" && audio && !audio.paused ? audio.currentTime : null'));
      assert.notEqual(playing, null, 'the music started');
      const later = await waitFor(async () => {
        const time = await session.execute('return audio.currentTime');
        return time > playing + 0.5 ? time : null;
      }, { timeout: 5000 });
      assert.ok(later, 'the music plays on');

      // Play: the setup tool first (the very first start), then the game; the window closes.
      const pid = visibleLauncherPid();
      await session.click(await session.find('#play'));
      assert.equal(await waitFor(() => existsSync(join(folder.game, 'game-ran'))), true, 'the game started');
      assert.ok(existsSync(join(folder.game, 'setup-ran')), 'the setup tool ran first');
      assert.equal(await waitFor(() => ended(pid), { timeout: 10000 }), true, 'the window closed after Play');
    });
  } finally {
    await store.stop();
  }
});

test('closing the window mid-update ends the process within two seconds; the next start resumes', async () => {
  const game = publishGame({ dataBytes: 40 * 1024 * 1024 });
  const folder = launcherFolder(binary);
  const staging = join(folder.game, '.brelix-tmp');
  const partBytes = () => (existsSync(staging)
    ? readdirSync(staging).reduce((sum, name) => sum + statSync(join(staging, name)).size, 0) : 0);
  const slow = await startHttps(patchPort, game, { limitRate: '2m' });
  try {
    await withPage({ folder }, async (session) => {
      assert.ok(await waitFor(() => partBytes() > 1024 * 1024, { timeout: 60000 }), 'the download started');
      const pid = visibleLauncherPid();
      await session.click(await session.find('#close')).catch(() => null);
      const start = Date.now();
      assert.equal(await waitFor(() => ended(pid), { timeout: 2000, interval: 50 }), true);
      assert.ok(Date.now() - start < 2000);
    });
  } finally {
    await slow.stop();
  }
  const kept = partBytes();
  assert.ok(kept > 1024 * 1024, 'the part file stays');
  const fast = await startHttps(patchPort, game);
  try {
    await withPage({ folder }, async (session) => {
      assert.equal(await untilStatus(session, (text) => text === 'Ready to play'), 'Ready to play');
    });
    assert.match(fast.log(), /^206 \/o\/\S+ bytes=\d+-/m, 'the big file was resumed with a range');
  } finally {
    await fast.stop();
  }
});

test('a limit chosen in the window holds; Pause holds the update past the server\'s timeouts, Resume goes on, and a paused launcher closed and started again finishes', async () => {
  const game = publishGame({ dataBytes: 40 * 1024 * 1024 });
  const folder = launcherFolder(binary);
  // The player's limit, as `brelixctl limit 5M` saves it; the window then chooses another.
  writeFileSync(join(folder.dir, 'launcher.json'), '{"speed_limit": 5000000}');
  const staging = join(folder.game, '.brelix-tmp');
  const partBytes = () => (existsSync(staging)
    ? readdirSync(staging).reduce((sum, name) => sum + statSync(join(staging, name)).size, 0) : 0);
  const shots = process.env.BRELIX_GUI_SCREENSHOTS;  // a folder for the status card's pictures, when asked
  const snap = async (session, name) => {
    if (shots) writeFileSync(join(shots, `${name}.png`), Buffer.from(await session.screenshot(), 'base64'));
  };
  // The server gives up on a client that reads nothing, and closes idle connections, after 2 s:
  // a pause outlasts both.
  const slow = await startHttps(patchPort, game, { idleTimeout: '2s' });
  try {
    await withPage({ folder }, async (session) => {
      assert.ok(await waitFor(() => partBytes() > 1024 * 1024, { timeout: 60000 }), 'the download started');
      assert.equal(await session.execute("return document.getElementById('limit').value"), '5000000');
      await session.click(await session.find('#limit option[value="2000000"]'));  // "Max 2 MB/s"
      assert.equal(await waitFor(() => readFileSync(join(folder.dir, 'launcher.json'), 'utf8')
        .includes('"speed_limit": 2000000'), { timeout: 5000 }), true, 'the chosen limit is saved');
      const detail = await waitFor(async () => {
        const text = await session.execute("return document.getElementById('detail').textContent");
        return text.includes('left') ? text : null;
      }, { timeout: 10000 });
      const rate = Number(/^([\d.]+) MB\/s/.exec(detail)?.[1]);
      assert.ok(rate > 1.5 && rate < 2.5, `about the chosen 2 MB/s: ${detail}`);
      await snap(session, 'downloading');
      await session.click(await session.find('#pause'));
      assert.equal(await untilStatus(session, (text) => text === 'Update paused'), 'Update paused');
      await new Promise((r) => setTimeout(r, 1000));  // what was in flight ends
      const held = partBytes();
      await new Promise((r) => setTimeout(r, 4000));
      assert.equal(partBytes(), held, 'nothing arrives while paused');
      assert.equal(await session.execute("return document.getElementById('pause').textContent"), 'Resume');
      await snap(session, 'paused');
      await session.click(await session.find('#pause'));
      assert.ok(await waitFor(() => partBytes() > held, { timeout: 20000 }), 'the download goes on');
      await session.click(await session.find('#pause'));  // paused again, and the launcher closed so
      assert.equal(await untilStatus(session, (text) => text === 'Update paused'), 'Update paused');
      const pid = visibleLauncherPid();
      await session.click(await session.find('#close')).catch(() => null);
      assert.equal(await waitFor(() => ended(pid), { timeout: 2000, interval: 50 }), true);
    });
  } finally {
    await slow.stop();
  }
  const fast = await startHttps(patchPort, game);
  try {
    await withPage({ folder }, async (session) => {
      assert.equal(await untilStatus(session, (text) => text === 'Ready to play'), 'Ready to play');
      assert.match(await session.execute("return document.getElementById('detail').textContent"),
        /^Updated: \S+ MB downloaded, 0 B reused$/);
      await snap(session, 'updated');
    });
    assert.match(fast.log(), /^206 \/o\/\S+ bytes=\d+-/m, 'the big file went on from its part file');
  } finally {
    await fast.stop();
  }
});

test('self-update: the window fetches the published build, swaps it in, starts it and ends', async () => {
  const build = join(temporaryFolder('brelix-build-'), 'next');
  copyFileSync(binary, build);
  appendFileSync(build, 'a different build');
  const store = await startHttps(patchPort, publishGame({ launcher: build }));
  let next = 0;
  try {
    await withPage({}, async (session, folder) => {
      const old = await waitFor(() => visibleLauncherPid());
      assert.equal(await waitFor(() => ended(old), { timeout: 60000 }), true, 'the running build ended');
      next = await waitFor(() => { const pid = visibleLauncherPid(); return pid && pid !== old ? pid : 0; });
      assert.ok(next, 'the new build shows its window');
      assert.deepEqual(readFileSync(folder.exe), readFileSync(build));
      // A name without an extension gets ".old" added.
      assert.equal(await waitFor(() => !existsSync(`${folder.exe}.old`), { timeout: 10000 }), true,
        'the previous build is gone after the new one started');
    });
  } finally {
    if (next) process.kill(next, 'SIGKILL');
    await store.stop();
  }
});

// As a new player sees it: build 1 installed, build 2 announced ahead of its release. The card
// shows the pre-load while Play is enabled; after the release the update downloads no object.
test('pre-load: the next build arrives beside an enabled Play, and the release installs it without downloading it', async () => {
  const store = publishGame({ dataBytes: 24 * 1024 * 1024 });
  const folder = launcherFolder(binary);
  const shots = process.env.BRELIX_GUI_SCREENSHOTS;
  const snap = async (session, name) => {
    await new Promise((r) => setTimeout(r, 700));  // the bar's transition ends
    if (shots) writeFileSync(join(shots, `${name}.png`), Buffer.from(await session.screenshot(), 'base64'));
  };
  const detailText = (session) => session.execute("return document.getElementById('detail').textContent");
  const fast = await startHttps(patchPort, store);
  try {
    await withPage({ folder }, async (session) => {
      assert.equal(await untilStatus(session, (text) => text === 'Ready to play'), 'Ready to play');
    });
  } finally {
    await fast.stop();
  }

  // Build 2: 1 % of the archive rewritten, and a new file.
  const source = join(store, '..');
  const world = join(source, 'game/Data/world.pak');
  const bytes = readFileSync(world);
  for (let at = 0; at + 2600 < bytes.length; at += 260 * 1024) bytes.fill(at % 251, at, at + 2600);
  writeFileSync(world, bytes);
  execFileSync('head', ['-c', String(6 * 1024 * 1024), '/dev/urandom'],
    { stdio: ['ignore', openSync(join(source, 'game/Data/new.pak'), 'w'), 'inherit'] });
  const release = new Date(Date.now() + 3 * 86400_000);
  release.setUTCHours(18, 0, 0, 0);
  execFileSync(process.env.BRELIX_PUBLISH, ['build', '--game', join(source, 'game'), '--store', store,
    '--lang', `en=English=${join(source, 'en')}`, '--key', join(process.env.BRELIX_SOURCE_DIR, 'tests/support/test-manifest-key.pem'),
    '--preload', '--release-at', release.toISOString().replace(/\.\d+Z$/, 'Z')], { stdio: 'ignore' });

  const slow = await startHttps(patchPort, store, { limitRate: '1m' });
  try {
    await withPage({ folder }, async (session) => {
      const preloading = await untilStatus(session, (text) => text.startsWith('Pre-loading the next update: '));
      assert.match(preloading, /^Pre-loading the next update: \d+ % \(release on \d+ \w+\)$/);
      assert.equal(await session.execute("return document.getElementById('play').disabled"), false);
      await waitFor(async () => /: ([1-9]\d) %/.test(await statusText(session)), { timeout: 30000 });
      await snap(session, 'preloading');
      assert.match(await detailText(session).then((detail) => detail), /^\s*$/);
      assert.equal(await untilStatus(session, (text) => text === 'Ready to play', 90000), 'Ready to play');
      assert.match(await detailText(session), /^Next update pre-loaded \(release on \d+ \w+\)$/);
      await snap(session, 'preloaded');
    });
  } finally {
    await slow.stop();
  }
  assert.ok(!readdirSync(folder.game).includes('.brelix-tmp'), 'nothing was written in the game folder');

  execFileSync(process.env.BRELIX_PUBLISH, ['release', '--store', store, '--pubkey',
    readFileSync(join(process.env.BRELIX_SOURCE_DIR, 'tests/support/test-manifest-key.pub.hex'), 'utf8').trim()],
    { stdio: 'ignore' });
  const released = await startHttps(patchPort, store);
  try {
    await withPage({ folder }, async (session) => {
      assert.equal(await untilStatus(session, (text) => text === 'Ready to play'), 'Ready to play');
      assert.match(await waitFor(async () => {
        const detail = await detailText(session);
        return detail.startsWith('Updated') ? detail : null;
      }, { timeout: 10000 }), /^Updated: \S+ MB pre-loaded, 0 B downloaded$/);
      await snap(session, 'released');
    });
    assert.doesNotMatch(released.log(), /\/o\//, 'the release fetched no object');
  } finally {
    await released.stop();
  }
});
