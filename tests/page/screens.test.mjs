// Pictures of the main states in four languages, saved under the build folder for a
// person to look at, with checks that no text is clipped or pushed out of place.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup, open, PLAN, shotDir } from './support/harness.mjs';

let env;
before(async () => { env = await setup(); });
after(() => env.teardown());

// Elements whose text must fit inside them, and the header's parts that must not meet.
function fits() {
  const problems = [];
  for (const sel of ['#play', '#settings', '#repair', '#newsretry', '#langbox span', '#lang', '#status', '.nonews .off']) {
    const e = document.querySelector(sel);
    if (e.offsetParent && (e.scrollWidth > e.clientWidth + 1 || e.scrollHeight > e.clientHeight + 1)) problems.push(sel);
  }
  const mark = document.querySelector('.mark').getBoundingClientRect();
  const tools = document.querySelector('.tools').getBoundingClientRect();
  if (tools.left < mark.right + 16 || tools.right > innerWidth - 10) problems.push('.tools');
  const aside = document.querySelector('aside');
  if (aside.scrollHeight > aside.clientHeight) problems.push('aside');
  return problems;
}

const newsFrame = (l) => l.page.frames().find((f) => f.url().startsWith(`${env.site.newsUrl}&hl=`));

for (const code of ['en', 'th_th', 'vi_vn', 'zh_cn']) {
  test(`screens: ${code}`, async () => {
    const l = await open(env, { info: { lang: code } });
    const snap = async (state) => {
      await l.eval(() => document.fonts.ready.then(() => null));
      assert.deepEqual(await l.eval(fits), [], `${code} ${state}`);
      await l.shot(`${code}-${state}`);
    };
    try {
      await l.waitPending('check');
      await snap('checking');
      await l.page.hover('#langbox span');
      await snap('locked-tooltip');
      await l.page.mouse.move(300, 300);

      await l.settle('check', { ok: { ...PLAN, get_files: 120, get_bytes: 3_200_000_000 } });
      await l.waitPending('update');
      await l.emit({ phase: 'download', done: 1_000_000_000, total: 3_200_000_000, files_done: 40, files_total: 120, file: '' });
      await l.page.clock.runFor(1000);
      await l.emit({ phase: 'download', done: 1_012_500_000, total: 3_200_000_000, files_done: 41, files_total: 120, file: '' });
      await snap('downloading');

      await l.settle('update', { err: 'network: Connection timed out after 30001 milliseconds' });
      await snap('failed');

      await l.page.click('#repair');
      await l.settle('check', { ok: { ...PLAN, offline: true } });
      await snap('offline');
      await l.page.clock.runFor(9000);
      await snap('news-fallback');

      await l.page.click('#newsretry');
      await l.page.click('#repair');
      await l.settle('check', { ok: PLAN });
      let frame;
      while (!(frame = newsFrame(l))) await new Promise((r) => setTimeout(r, 20));
      await frame.waitForLoadState();
      await frame.evaluate(() => parent.postMessage({ type: 'ready' }, '*'));
      await l.until(() => getComputedStyle(document.getElementById('news')).opacity === '1');
      await snap('ready');

      await l.page.click('#play');
      await l.emit({ phase: 'prepare', done: 0, total: 0, files_done: 0, files_total: 0, file: '' });
      await snap('preparing');
    } finally {
      await l.close();
    }
  });
}

test('the first start through Wine fits its status line in every language', async () => {
  const l = await open(env, { info: { lang: 'en' } });
  try {
    await l.settle('check', { ok: PLAN });
    await l.page.click('#play');
    await l.emit({ phase: 'prepare', done: 0, total: 0, files_done: 0, files_total: 0, file: '' });
    for (const code of await l.eval(() => Object.keys(TEXTS))) {
      const got = await l.eval((c) => {
        lang = c;
        texts();
        onProgress({ phase: 'prepare', done: 0, total: 0, files_done: 0, files_total: 0, file: '' });
        return document.fonts.ready.then(() => [document.getElementById('status').textContent, TEXTS[c].preparing]);
      }, code);
      assert.equal(got[0], got[1], code);
      assert.deepEqual(await l.eval(fits), [], code);
    }
  } finally {
    await l.close();
  }
});

after(() => console.log(`screenshots: ${shotDir}`));
