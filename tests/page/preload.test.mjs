import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup, open, PLAN } from './support/harness.mjs';

let env;
before(async () => { env = await setup(); });
after(() => env.teardown());

const RELEASE = '2030-02-01T18:00:00Z';
const ANNOUNCED = { serial: 8, release_at: RELEASE, total_bytes: 200_000_000, here_bytes: 0, total_files: 4, here_files: 0 };
const preloadEvent = (done) => ({ phase: 'preload', done, total: 200_000_000, files_done: 1, files_total: 4, file: '' });

test('a build announced ahead of its release pre-loads on the status card while Play stays enabled', async () => {
  const l = await open(env);
  try {
    await l.settle('check', { ok: { ...PLAN, preload: ANNOUNCED } });
    await l.waitPending('preload');
    await l.emit(preloadEvent(90_000_000));
    let s = await l.state();
    assert.deepEqual([s.status, s.bar, s.play, s.settings], [
      'Pre-loading the next update: 45 % (release on 1 February)', '45%', true, true]);
    assert.equal(await l.eval(() => document.getElementById('pause').hidden), false);

    // Pause holds it, with its own words; Resume lets it go on.
    await l.page.click('#pause');
    await l.flush();
    assert.equal((await l.state()).status, 'Pre-load paused');
    await l.page.click('#pause');
    await l.flush();
    assert.deepEqual((await l.calls()).map((c) => c.name).filter((n) => n === 'pause' || n === 'resume'),
      ['pause', 'resume']);

    // Starting the game steps the window aside instead of closing it: the pre-load goes on.
    await l.answer('play', { ok: null });
    await l.page.click('#play');
    await l.flush();
    await l.page.clock.runFor(2000);
    assert.deepEqual(await l.ops(), ['minimize']);
    await l.emit(preloadEvent(150_000_000));
    assert.equal((await l.state()).status, 'Pre-loading the next update: 75 % (release on 1 February)');

    await l.settle('preload', { ok: null });
    s = await l.state();
    assert.deepEqual([s.status, s.detail, s.bar, s.play], [
      'Ready to play', 'Next update pre-loaded (release on 1 February)', '100%', true]);
    assert.equal(await l.eval(() => document.getElementById('pause').hidden), true);
  } finally {
    await l.close();
  }
});

test('once the release time has come the page checks again and the update takes the pre-load', async () => {
  const l = await open(env);
  try {
    await l.settle('check', { ok: { ...PLAN, preload: { ...ANNOUNCED, here_bytes: 200_000_000, here_files: 4 } } });
    await l.settle('preload', { ok: null });
    assert.equal((await l.calls('check')).length, 1);
    // Within a minute after the release time, not before it.
    await l.page.clock.runFor(Date.parse(RELEASE) - Date.parse('2030-01-01T00:00:00Z') - 120_000);
    assert.equal((await l.calls('check')).length, 1);
    await l.page.clock.runFor(180_000);
    await l.settle('check', { ok: { ...PLAN, serial: 8, get_files: 4, get_bytes: 200_000_000 } });
    await l.waitPending('update');
    await l.emit({ phase: 'done', done: 200_000_000, total: 200_000_000, files_done: 4, files_total: 4, file: '',
      fetched: 0, reused: 0, preloaded: 200_000_000 });
    await l.settle('update', { ok: null });
    const s = await l.state();
    assert.deepEqual([s.status, s.detail], ['Ready to play', 'Updated: 200.0 MB pre-loaded, 0 B downloaded']);
  } finally {
    await l.close();
  }
});

test('a pre-load that cannot go on never blocks play; one stopped by an update starts again after it', async () => {
  const l = await open(env);
  try {
    await l.settle('check', { ok: { ...PLAN, preload: ANNOUNCED } });
    await l.settle('preload', { err: 'disk: not enough space: 200 MB needed, 10.0 MB free' });
    let s = await l.state();
    assert.deepEqual([s.status, s.detail, s.play], [
      'Ready to play', 'disk: not enough space: 200 MB needed, 10.0 MB free', true]);

    // A language switch: its update stops the pre-load, and the check after it starts it again.
    await l.page.selectOption('#lang', 'th_th');
    await l.settle('check', { ok: { ...PLAN, get_files: 1, get_bytes: 1000 } });
    await l.waitPending('update');
    await l.emit({ phase: 'done', done: 1000, total: 1000, files_done: 1, files_total: 1, file: '', fetched: 1000, reused: 0 });
    await l.settle('update', { ok: null });
    await l.settle('check', { ok: { ...PLAN, preload: ANNOUNCED } });
    await l.waitPending('preload');
    s = await l.state();
    assert.equal(s.status, 'กำลังโหลดอัปเดตถัดไปล่วงหน้า: 0 % (เปิดให้เล่น 1 กุมภาพันธ์)');
  } finally {
    await l.close();
  }
});

// The card in every language, the day in that language's own form.
test('the pre-load texts in each language', async (t) => {
  const expected = {
    en: 'Pre-loading the next update: 45 % (release on 1 February)',
    es_es: 'Precargando la próxima actualización: 45 % (disponible el 1 de febrero)',
    pt_br: 'Pré-carregando a próxima atualização: 45 % (lançamento em 1 de fevereiro)',
    id_id: 'Pra-unduh pembaruan berikutnya: 45 % (rilis 1 Februari)',
    th_th: 'กำลังโหลดอัปเดตถัดไปล่วงหน้า: 45 % (เปิดให้เล่น 1 กุมภาพันธ์)',
    vi_vn: 'Đang tải trước bản cập nhật tiếp theo: 45 % (phát hành ngày 1 tháng 2)',
    zh_cn: '正在预下载下一次更新：45%（2月1日发布）',
    zh_tw: '正在預先下載下一次更新：45%（2月1日發布）',
  };
  for (const [code, text] of Object.entries(expected)) {
    await t.test(code, async () => {
      const l = await open(env, { info: { lang: code } });
      try {
        await l.settle('check', { ok: { ...PLAN, preload: ANNOUNCED } });
        await l.waitPending('preload');
        await l.emit(preloadEvent(90_000_000));
        assert.equal((await l.state()).status, text);
      } finally {
        await l.close();
      }
    });
  }
});
