import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup, open, PLAN, BUILTIN_LANGS } from './support/harness.mjs';

let env;
before(async () => { env = await setup(); });
after(() => env.teardown());

test('every language has the 40 keys with the placeholders of the English text', async () => {
  const l = await open(env);
  try {
    const tables = await l.eval(() => TEXTS);
    assert.deepEqual(Object.keys(tables), BUILTIN_LANGS.map((o) => o.code));
    const keys = Object.keys(tables.en);
    assert.equal(keys.length, 40);
    const holes = (text) => (text.match(/\{\w+\}/g) || []).sort().join();
    for (const [code, table] of Object.entries(tables)) {
      assert.deepEqual(Object.keys(table), keys, code);
      for (const key of keys) {
        assert.ok(table[key].trim().length > 0, `${code}.${key}`);
        assert.equal(holes(table[key]), holes(tables.en[key]), `${code}.${key}`);
      }
    }
  } finally {
    await l.close();
  }
});

// [code, document language, Play, a download of 1.50 GB of 3.20 GB, Repair]
const languages = [
  ['en', 'en', 'Play', 'Downloading 1.50 GB of 3.20 GB', 'Repair files'],
  ['es_es', 'es', 'Jugar', 'Descargando 1.50 GB de 3.20 GB', 'Reparar archivos'],
  ['pt_br', 'pt-BR', 'Jogar', 'Baixando 1.50 GB de 3.20 GB', 'Reparar arquivos'],
  ['id_id', 'id', 'Main', 'Mengunduh 1.50 GB dari 3.20 GB', 'Perbaiki file'],
  ['th_th', 'th', 'เล่นเกม', 'กำลังดาวน์โหลด 1.50 GB จาก 3.20 GB', 'ซ่อมแซมไฟล์'],
  ['vi_vn', 'vi', 'Chơi', 'Đang tải 1.50 GB / 3.20 GB', 'Sửa lỗi tệp'],
  ['zh_cn', 'zh-CN', '开始游戏', '正在下载 1.50 GB / 3.20 GB', '修复文件'],
  ['zh_tw', 'zh-TW', '開始遊戲', '正在下載 1.50 GB / 3.20 GB', '修復檔案'],
];

test('switching language rewrites every text at once, with placeholders where each language puts them', async (t) => {
  const l = await open(env, { info: { lang: 'zh_tw' } });
  try {
    await l.settle('check', { ok: PLAN });
    for (const [code, docLang, play, downloading, repair] of languages) {
      await t.test(code, async () => {
        await l.page.selectOption('#lang', code);
        await l.waitPending('check');
        const page = await l.eval((c) => ({
          lang: document.documentElement.lang,
          mismatched: [...document.querySelectorAll('[data-t]')]
            .filter((e) => e.id !== 'status' && e.textContent !== TEXTS[c][e.dataset.t]).map((e) => e.dataset.t),
          titles: ['music', 'min', 'close'].map((id) => document.getElementById(id).title),
          play: document.getElementById('play').textContent,
          repair: document.getElementById('repair').textContent,
        }), code);
        assert.equal(page.lang, docLang);
        assert.deepEqual(page.mismatched, []);
        assert.deepEqual(page.titles, await l.eval((c) => ['music', 'minimize', 'close'].map((k) => TEXTS[c][k]), code));
        assert.equal(page.play, play);
        assert.equal(page.repair, repair);
        await l.emit({ phase: 'download', done: 1_500_000_000, total: 3_200_000_000, files_done: 1, files_total: 2, file: '' });
        assert.equal((await l.state()).status, downloading);
        await l.settle('check', { ok: PLAN });
      });
    }
  } finally {
    await l.close();
  }
});

test('a manifest language without texts shows English with the document tag en', async () => {
  const langs = [{ code: 'ko_kr', name: '한국어' }, ...BUILTIN_LANGS];
  const l = await open(env, { info: { lang: 'ko_kr', langs } });
  try {
    await l.settle('check', { ok: PLAN });
    assert.deepEqual(await l.eval(() => [document.documentElement.lang, document.getElementById('lang').value,
      document.getElementById('play').textContent]), ['en', 'ko_kr', 'Play']);
    assert.equal((await l.state()).status, 'Ready to play');
  } finally {
    await l.close();
  }
});

test('text lookup: language, then English, then the key; each placeholder once', async () => {
  const l = await open(env, { info: { lang: 'th_th' } });
  try {
    const got = await l.eval(() => {
      delete TEXTS.th_th.retry;
      TEXTS.en.twice = '{a} and {a}, {b}';
      return [
        t('play'), t('retry'), t('no_such_key'), t('twice', { a: 1, b: 'x' }),
        t('failed', { e: 'disk: $& $$ {e}' }), t('downloading', { a: '1 B' }),
      ];
    });
    assert.deepEqual(got, [
      'เล่นเกม', 'Retry', 'no_such_key', '1 and {a}, x',
      'อัปเดตไม่สำเร็จ: disk: $& $$ {e}', 'กำลังดาวน์โหลด 1 B จาก {b}',
    ]);
  } finally {
    await l.close();
  }
});
