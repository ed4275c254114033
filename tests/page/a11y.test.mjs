// The page for players who use a keyboard, a screen reader, more contrast or less motion: an axe-core
// scan of every state, the Tab walk and the focus ring (measured on screen), the live region.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { setup, open, PLAN, BUILTIN_LANGS } from './support/harness.mjs';
import { misfits } from './support/fit.mjs';

const axeSource = fs.readFileSync(new URL('./node_modules/axe-core/axe.min.js', import.meta.url), 'utf8');

let env;
before(async () => { env = await setup(); });
after(() => env.teardown());

const GET = { ...PLAN, get_files: 3, get_bytes: 3000, delete_files: 0 };
const tick = (done, total = 1000) => ({ phase: 'download', done, total, files_done: 0, files_total: 3, file: 'Data/a' });

// The WCAG 2.1 A and AA rules over our own document (the news frame is the website's).
async function violations(l) {
  await l.page.evaluate(axeSource);
  await l.eval(() => {
    window.__axe = null;
    window.axe.run(document, {
      runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'] },
      iframes: false,
    }).then((result) => { window.__axe = result.violations; }, (err) => { window.__axe = [{ id: String(err), nodes: [] }]; });
  });
  // axe-core waits on timers, which the paused clock holds: time moves on a millisecond at a time
  // until it is done, too little for any of the page's own timers.
  for (let i = 0; i < 2000 && !(await l.eval(() => window.__axe !== null)); i++) await l.page.clock.runFor(1);
  const found = await l.eval(() => window.__axe);
  assert.ok(found, 'axe-core finished');
  return found.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
}

test('axe-core finds no WCAG 2.1 A/AA violation in any state', async (t) => {
  const states = [
    ['checking', {}, async () => {}],
    ['ready', {}, async (l) => l.settle('check', { ok: PLAN })],
    ['downloading', {}, async (l) => {
      await l.settle('check', { ok: GET });
      await l.emit(tick(400));
    }],
    ['failed with Retry', { info: { installed: false } }, async (l) => l.settle('check', { err: 'network: Could not connect' })],
    ['offline, news down', {}, async (l) => {
      await l.settle('check', { ok: { ...PLAN, offline: true } });
      await l.page.clock.runFor(9000);
    }],
    ['Thai, locked', { info: { lang: 'th_th' } }, async () => {}],
    ['Chinese, ready', { info: { lang: 'zh_tw' } }, async (l) => l.settle('check', { ok: PLAN })],
  ];
  for (const [name, options, reach] of states) {
    await t.test(name, async () => {
      const l = await open(env, options);
      try {
        await l.waitPending('check');
        await reach(l);
        assert.deepEqual(await violations(l), []);
      } finally {
        await l.close();
      }
    });
  }
});

test('names, roles and landmarks in the page language; the bar is a progress bar with its value', async () => {
  const l = await open(env, { info: { lang: 'es_es' } });
  try {
    await l.waitPending('check');
    const tree = () => l.eval(() => {
      const $ = (id) => document.getElementById(id);
      const track = document.querySelector('.track');
      return {
        icons: ['music', 'min', 'close'].map((id) => $(id).getAttribute('aria-label')),
        regions: [document.querySelector('header').getAttribute('aria-label'),
          document.querySelector('section.news').getAttribute('aria-label'),
          document.querySelector('aside').getAttribute('aria-label')],
        bar: [track.getAttribute('role'), track.getAttribute('aria-labelledby'), track.getAttribute('aria-valuenow')],
        lang: [$('lang').getAttribute('aria-disabled'), $('langtip').textContent],
        live: [$('say').getAttribute('role'), $('say').getAttribute('aria-live')],
      };
    });
    assert.deepEqual(await tree(), {
      icons: ['Música', 'Minimizar', 'Cerrar'],
      regions: ['Brelix', 'Noticias', 'Estado del juego'],
      bar: ['progressbar', 'status', null],
      lang: ['true', 'Podrás cambiar el idioma cuando terminen las actualizaciones.'],
      live: ['status', 'polite'],
    });
    await l.settle('check', { ok: GET });
    await l.emit(tick(333));
    assert.equal((await tree()).bar[2], '33');
    await l.settle('update', { ok: null });
    const ready = await tree();
    assert.equal(ready.bar[2], '100');
    assert.deepEqual(ready.lang, ['false', '']);
  } finally {
    await l.close();
  }
});

// The id of the focused control, or "frame" inside the news panel.
const focused = (l) => l.eval(() => {
  const a = document.activeElement;
  return a === document.body ? 'body' : a.tagName === 'IFRAME' ? 'frame' : a.id;
});

test('keyboard: Play has the focus once ready, Tab walks every control in order, Shift+Tab back', async () => {
  const l = await open(env);
  try {
    await l.settle('check', { ok: GET });
    await l.emit(tick(100));
    // Downloading: Pause and the speed limit are in the walk, between the card and Play.
    await l.eval(() => document.activeElement.blur());
    const walk = [];
    for (let i = 0; i < 30 && !(walk.length > 1 && walk.at(-1) === 'lang'); i++) {
      await l.page.keyboard.press('Tab');
      const id = await focused(l);
      if (id !== walk.at(-1) && id !== 'frame' && id !== 'body') walk.push(id);
    }
    assert.deepEqual(walk, ['lang', 'music', 'min', 'close', 'pause', 'limit', 'lang']);
    // Busy: Play, Settings and Repair are disabled and out of the walk; the locked select stays in it.
    // Once ready, Play takes a focus that no control holds.
    await l.eval(() => document.activeElement.blur());
    await l.settle('update', { ok: null });
    assert.equal(await focused(l), 'play', 'Play takes the focus when the page is ready');
    const after = [];
    for (const key of ['Tab', 'Tab', 'Shift+Tab', 'Shift+Tab']) {
      await l.page.keyboard.press(key);
      after.push(await focused(l));
    }
    assert.deepEqual(after, ['settings', 'repair', 'settings', 'play']);
  } finally {
    await l.close();
  }
});

test('keyboard: Enter and Space press Play and Repair; focus waits on the status and comes back', async () => {
  const l = await open(env);
  try {
    await l.settle('check', { ok: PLAN });
    await l.page.keyboard.press('Tab');
    assert.equal(await focused(l), 'settings');
    await l.page.keyboard.press('Tab');
    await l.page.keyboard.press('Space');
    assert.deepEqual((await l.calls('check')).at(-1).args, { repair: true });
    assert.equal(await focused(l), 'status', 'the disabled Repair hands the focus to the status');
    await l.settle('check', { err: 'network: Could not connect' });
    assert.equal(await focused(l), 'repair', 'and gets it back, now as Retry');
    assert.equal((await l.state()).repair, 'Retry');
    await l.page.keyboard.press('Enter');
    assert.equal((await l.calls('check')).length, 3);
    await l.settle('check', { ok: PLAN });
    assert.equal(await focused(l), 'repair');

    await l.page.keyboard.press('Shift+Tab');
    await l.page.keyboard.press('Shift+Tab');
    assert.equal(await focused(l), 'play');
    await l.page.keyboard.press('Enter');
    assert.equal(await focused(l), 'status');
    await l.settle('play', { err: 'start: No such file or directory' });
    assert.equal(await focused(l), 'play');
    await l.page.keyboard.press('Space');
    assert.equal((await l.calls('play')).length, 2);
  } finally {
    await l.close();
  }
});

test('keyboard: the language select changes with the arrow keys; locked, it says why and takes no key', async () => {
  const l = await open(env);
  try {
    await l.waitPending('check');
    await l.page.focus('#lang');
    const tip = () => l.eval(() => getComputedStyle(document.getElementById('langbox'), '::after').content);
    assert.equal(await tip(), '"You can change the language once updates have finished."',
      'the tooltip shows while the locked select has the focus');
    for (const key of ['ArrowDown', 'End', 'Enter', ' ']) await l.page.keyboard.press(key);
    assert.deepEqual([await l.eval(() => document.getElementById('lang').value), await l.calls('set_lang')], ['en', []]);

    await l.settle('check', { ok: PLAN });
    await l.page.focus('#lang');
    assert.equal(await tip(), 'none');
    await l.page.keyboard.press('ArrowDown');
    await l.waitPending('check');
    assert.deepEqual(await l.calls('set_lang'), [{ name: 'set_lang', args: { code: 'es_es' } }]);
    assert.equal(await focused(l), 'lang', 'the select keeps the focus through its check');
    assert.equal((await l.state()).status, 'Buscando actualizaciones…');
  } finally {
    await l.close();
  }
});

// The pixels of a screenshot, read with ImageMagick: rgb at (x, y).
function pixels(png) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'brelix-ring-'));
  try {
    fs.writeFileSync(path.join(dir, 'shot.png'), png);
    const raw = execFileSync('convert', [path.join(dir, 'shot.png'), '-depth', '8', 'rgb:-'], { maxBuffer: 1 << 26 });
    const width = 980;
    return (x, y) => {
      const i = (Math.round(y) * width + Math.round(x)) * 3;
      return [raw[i], raw[i + 1], raw[i + 2]];
    };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

function contrast(a, b) {
  const lum = (rgb) => {
    const [r, g, b2] = rgb.map((v) => v / 255).map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4));
    return 0.2126 * r + 0.7152 * g + 0.0722 * b2;
  };
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

test('the focus ring has 3:1 against what surrounds it on every background (measured on screen)', async () => {
  const l = await open(env);
  try {
    await l.settle('check', { ok: GET });
    await l.emit(tick(100));
    const rows = [];
    const measure = async (id) => {
      await l.page.focus('#' + id);
      // A focus given from the keyboard: the ring shows as it does after Tab.
      await l.page.keyboard.press('Shift');
      const box = await l.eval((i) => {
        const r = document.getElementById(i).getBoundingClientRect();
        return { left: r.left, top: r.top, height: r.height };
      }, id);
      const at = pixels(await l.page.screenshot({ animations: 'disabled' }));
      const y = box.top + box.height / 2;
      // The ring is 3px wide, 2px off the control: its middle, and the background past it.
      const ring = at(box.left - 3.5, y);
      const outside = at(box.left - 6, y);
      const inside = at(box.left - 1, y);
      rows.push([id, Math.min(contrast(ring, outside), contrast(ring, inside)) >= 3 ? 'ok' : `${ring} vs ${outside} / ${inside}`]);
    };
    for (const id of ['lang', 'music', 'close', 'pause', 'limit']) await measure(id);
    await l.settle('update', { ok: null });
    for (const id of ['play', 'settings', 'repair', 'status']) await measure(id);
    await l.page.clock.runFor(9000);
    await measure('newsretry');
    assert.deepEqual(rows.filter(([, verdict]) => verdict !== 'ok'), []);
    assert.equal(rows.length, 10);
  } finally {
    await l.close();
  }
});

test('disabled buttons keep their text readable (4.5:1, Play 3:1 as large text)', async () => {
  const l = await open(env, { info: { installed: false } });
  try {
    await l.waitPending('check');
    const colours = await l.eval(() => ['play', 'settings', 'repair'].map((id) => {
      const s = getComputedStyle(document.getElementById(id));
      const rgb = (c) => c.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number);
      return [id, document.getElementById(id).disabled, rgb(s.color), rgb(s.backgroundColor), s.opacity];
    }));
    for (const [id, disabled, fg, bg, opacity] of colours) {
      assert.ok(disabled, id);
      assert.equal(opacity, '1', `${id} is not faded over an unknown background`);
      assert.ok(contrast(fg, bg) >= (id === 'play' ? 3 : 4.5), `${id}: ${contrast(fg, bg).toFixed(2)}`);
    }
  } finally {
    await l.close();
  }
});

test('the live region speaks each status once, and a download at most every tenth', async () => {
  const l = await open(env, { info: { installed: false } });
  try {
    await l.eval(() => {
      window.__said = [];
      const say = document.getElementById('say');
      new MutationObserver(() => window.__said.push(say.textContent)).observe(say, { childList: true, characterData: true, subtree: true });
    });
    await l.waitPending('check');
    await l.settle('check', { ok: GET });
    for (let i = 0; i <= 40; i++) {
      await l.emit({ phase: 'verify', done: i, total: 40, files_done: 0, files_total: 3, file: `Data/f${i}` });
    }
    for (let done = 0; done <= 1000; done += 10) await l.emit(tick(done));
    await l.settle('update', { ok: null });
    await l.page.click('#repair');
    await l.settle('check', { err: 'in use: close the game and try again' });
    const said = await l.eval(() => window.__said);
    const downloads = said.filter((s) => s.startsWith('Installing'));
    assert.deepEqual(said.filter((s) => !s.startsWith('Installing')), [
      'Checking game files…', 'Ready to play', 'Checking for updates…', 'Close the game, then press Retry.',
    ]);
    assert.deepEqual(downloads, ['0 B', '100 B', '200 B', '300 B', '400 B', '500 B', '600 B', '700 B', '800 B',
      '900 B', '1000 B'].map((b) => `Installing Brelix: ${b === '1000 B' ? '1.00 KB' : b} of 1.00 KB`));
  } finally {
    await l.close();
  }
});

test('reduced motion: the busy bar stands still and striped, and nothing else moves', async (t) => {
  for (const [motion, expected] of [
    ['no-preference', { fill: ['slide', '0.25s'], hop: 'hop', fade: '0.3s' }],
    ['reduce', { fill: ['none', '0s', '100%'], hop: 'none', fade: '0s' }],
  ]) {
    await t.test(motion, async () => {
      const l = await open(env, { reducedMotion: motion });
      try {
        await l.waitPending('check');
        assert.deepEqual(await l.eval(() => {
          const s = (sel) => getComputedStyle(document.querySelector(sel));
          const fill = document.getElementById('fill');
          return {
            fill: [s('#fill').animationName, s('#fill').transitionDuration,
              ...(s('#fill').animationName === 'none' ? [Math.round((fill.offsetWidth / fill.parentNode.offsetWidth) * 100) + '%'] : [])],
            hop: s('.nonews img').animationName,
            fade: s('#news').transitionDuration,
          };
        }), expected);
      } finally {
        await l.close();
      }
    });
  }
});

// At GTK's text scaling factor of 1.5 WebKitGTK zooms the whole page: the 980x620 window holds a page
// of 653x413 CSS pixels (the window tests measure it there in two languages).
test('large text: nothing is cut off or overlaps, in every language and state', async (t) => {
  const long = { ...PLAN, get_files: 3, get_bytes: 3.2e9 };
  const states = [
    ['ready', async (l) => l.settle('check', { ok: PLAN })],
    ['installing', async (l) => {
      await l.settle('check', { ok: long });
      await l.emit({ phase: 'download', done: 1.5e9, total: 3.2e9, files_done: 1, files_total: 3, file: 'Data/a' });
      await l.page.clock.runFor(9000);
    }],
    ['offline', async (l) => l.settle('check', { ok: { ...PLAN, offline: true } })],
    ['setup', async (l) => {
      await l.settle('check', { ok: PLAN });
      await l.page.click('#play');
      await l.emit({ phase: 'setup', done: 0, total: 0, files_done: 0, files_total: 0, file: '' });
    }],
  ];
  for (const { code } of BUILTIN_LANGS) {
    await t.test(code, async () => {
      const faults = [];
      for (const [name, reach] of states) {
        const l = await open(env, { info: { lang: code }, viewport: { width: 653, height: 413 } });
        try {
          await l.waitPending('check');
          await reach(l);
          for (const fault of await l.eval(`(${misfits})()`)) faults.push(`${name}: ${fault}`);
          if (name === 'installing') await l.shot(`large-text-${code}`);
        } finally {
          await l.close();
        }
      }
      assert.deepEqual(faults, []);
    });
  }
});
