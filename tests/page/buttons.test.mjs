import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup, open, PLAN, mp3Tracks } from './support/harness.mjs';

let env;
before(async () => { env = await setup(); });
after(() => env.teardown());

async function ready(options) {
  const l = await open(env, options);
  await l.settle('check', { ok: PLAN });
  return l;
}

test('Play: busy while the game starts (Wine prepared first, then the setup tool), music paused, the window closed 1.5 s later', async () => {
  const l = await ready({ answers: { bgm: { tracks: mp3Tracks(30) } } });
  try {
    await l.until(() => window.__bx.media.some((m) => m.op === 'play'), undefined, 'the music');
    await l.page.click('#play');
    assert.deepEqual(await l.state(), {
      status: 'Starting Brelix…', detail: '\u00a0', bar: 'busy',
      play: false, settings: false, repair: null, lang: false, locked: true,
    });
    await l.emit({ phase: 'prepare', done: 0, total: 0, files_done: 0, files_total: 0, file: '' });
    assert.deepEqual(await l.state(), {
      status: 'Preparing Windows compatibility (first start only)…', detail: '\u00a0', bar: 'busy',
      play: false, settings: false, repair: null, lang: false, locked: true,
    });
    await l.emit({ phase: 'setup', done: 0, total: 0, files_done: 0, files_total: 0, file: '' });
    assert.equal((await l.state()).status,
      'Choose your graphics settings, then close that window to start the game.');
    await l.settle('play', { ok: null });
    assert.equal((await l.eval(() => window.__bx.media)).at(-1).op, 'pause');
    await l.page.clock.runFor(1499);
    assert.deepEqual(await l.ops(), []);
    await l.page.clock.runFor(1);
    assert.deepEqual(await l.ops(), ['close']);
    assert.equal((await l.state()).play, false);
  } finally {
    await l.close();
  }
});

test('Play: a failed start shows the error and returns to idle', async () => {
  const l = await ready();
  try {
    await l.page.click('#play');
    await l.settle('play', { err: 'start: No such file or directory' });
    assert.deepEqual(await l.state(), {
      status: 'Update failed: start: No such file or directory',
      detail: 'Need help? Run brelixctl diagnose', bar: '0%',
      play: true, settings: true, repair: 'Repair files', lang: true, locked: false,
    });
    await l.page.clock.runFor(5000);
    assert.deepEqual(await l.ops(), []);
  } finally {
    await l.close();
  }
});

test('Settings: a failure is shown; the controls stay as they were', async () => {
  const l = await ready();
  try {
    await l.page.click('#settings');
    await l.settle('settings', { err: 'settings: Permission denied' });
    const s = await l.state();
    assert.equal(s.status, 'Update failed: settings: Permission denied');
    assert.deepEqual([s.play, s.settings, s.repair], [true, true, 'Repair files']);
  } finally {
    await l.close();
  }
});

test('language change: texts, lang attribute and news switch, then a normal check', async () => {
  const l = await ready();
  try {
    await l.page.selectOption('#lang', 'th_th');
    await l.waitPending('check');
    assert.deepEqual(await l.calls('set_lang'), [{ name: 'set_lang', args: { code: 'th_th' } }]);
    assert.deepEqual((await l.calls('check')).at(-1).args, { repair: false });
    assert.deepEqual(await l.eval(() => ({
      lang: document.documentElement.lang,
      play: document.getElementById('play').textContent,
      label: document.querySelector('[data-t="language"]').textContent,
      closeTitle: document.getElementById('close').title,
      musicLabel: document.getElementById('music').getAttribute('aria-label'),
      tip: document.getElementById('langbox').dataset.tip,
      news: document.getElementById('news').src,
    })), {
      lang: 'th', play: 'เล่นเกม', label: 'ภาษาของเกม', closeTitle: 'ปิด', musicLabel: 'เพลง',
      tip: 'เปลี่ยนภาษาได้หลังจากอัปเดตเสร็จแล้ว', news: `${env.site.newsUrl}&hl=th_th`,
    });
    assert.equal((await l.state()).status, 'กำลังตรวจหาอัปเดต…');
  } finally {
    await l.close();
  }
});

test('language change refused: nothing more happens and the select shows the language in force', async () => {
  const l = await ready();
  try {
    await l.answer('set_lang', { err: 'unknown language' });
    await l.page.selectOption('#lang', 'zh_cn');
    await l.until(() => window.__bx.calls.some((c) => c.name === 'set_lang'));
    await l.flush();
    assert.equal((await l.calls('check')).length, 1);
    assert.deepEqual(await l.eval(() => [document.documentElement.lang, document.getElementById('lang').value]),
      ['en', 'en']);
    assert.equal((await l.state()).status, 'Ready to play');
  } finally {
    await l.close();
  }
});

test('music button: flips the switch, stores it with the volume, shows the strike-through', async () => {
  const l = await ready({ info: { volume: 0.6 }, answers: { bgm: { tracks: mp3Tracks(30) } } });
  try {
    const look = () => l.eval(() => {
      const button = document.getElementById('music');
      return [button.getAttribute('aria-pressed'), getComputedStyle(button.querySelector('.off')).display,
        getComputedStyle(button).color];
    });
    assert.deepEqual(await look(), ['true', 'none', 'rgb(223, 232, 245)']);
    await l.until(() => window.__bx.media.some((m) => m.op === 'play'), undefined, 'the music');
    const before = (await l.eval(() => window.__bx.media)).length;
    await l.page.click('#music');
    assert.deepEqual((await look()).slice(0, 2), ['false', 'inline']);
    await l.page.mouse.move(0, 300);
    assert.equal((await look())[2], 'rgb(143, 161, 187)');
    await l.page.click('#music');
    assert.deepEqual(await l.calls('set_music'), [
      { name: 'set_music', args: { on: false, volume: 0.6 } },
      { name: 'set_music', args: { on: true, volume: 0.6 } },
    ]);
    const media = (await l.eval(() => window.__bx.media)).slice(before - 1);
    assert.deepEqual(media.map((m) => m.op), ['play', 'pause', 'play']);
    assert.equal(media[2].volume, 0.6);
    assert.equal(media[0].src, media[2].src);
    assert.equal((await l.calls('bgm')).length, 1);
  } finally {
    await l.close();
  }
});

test('minimise and close go through the bridge; the context menu is suppressed', async () => {
  const l = await ready();
  try {
    await l.page.click('#min');
    await l.page.click('#close');
    assert.deepEqual(await l.ops(), ['minimize', 'close']);
    const prevented = await l.eval(() => ['status', 'news', 'lang'].map((id) => {
      const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
      document.getElementById(id).dispatchEvent(e);
      return e.defaultPrevented;
    }));
    assert.deepEqual(prevented, [true, true, true]);
  } finally {
    await l.close();
  }
});
