import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup, open, BUILTIN_LANGS, PLAN } from './support/harness.mjs';

let env;
before(async () => { env = await setup(); });
after(() => env.teardown());

test('start: info, the language list, the version, the news frame, then a normal check', async () => {
  const l = await open(env, { info: { lang: 'vi_vn', installed: false } });
  try {
    await l.waitPending('check');
    assert.deepEqual(await l.calls(), [
      { name: 'info', args: {} },
      { name: 'check', args: { repair: false } },
    ]);
    const page = await l.eval(() => ({
      options: [...document.querySelectorAll('#lang option')].map((o) => [o.value, o.textContent]),
      value: document.getElementById('lang').value,
      ver: document.getElementById('ver').textContent,
      news: document.getElementById('news').src,
      htmlLang: document.documentElement.lang,
    }));
    assert.deepEqual(page.options, BUILTIN_LANGS.map((o) => [o.code, o.name]));
    assert.equal(page.value, 'vi_vn');
    assert.equal(page.ver, 'v1.0.4');
    assert.equal(page.news, `${env.site.newsUrl}&hl=vi_vn`);
    assert.equal(page.htmlLang, 'vi');
    assert.deepEqual(await l.state(), {
      status: 'Đang kiểm tra cập nhật…', detail: '\u00a0', bar: 'busy',
      play: false, settings: false, repair: null, lang: false, locked: true,
    });
    assert.deepEqual(l.errors, []);
  } finally {
    await l.close();
  }
});

const onlyThaiVi = [{ code: 'th_th', name: 'ไทย' }, { code: 'vi_vn', name: 'Tiếng Việt' }];

// [browser language, saved language, offered list, expected language, stored with set_lang]
const picks = [
  ['zh-HK', '', BUILTIN_LANGS, 'zh_tw', true],
  ['zh-TW', '', BUILTIN_LANGS, 'zh_tw', true],
  ['zh-Hant-SG', '', BUILTIN_LANGS, 'zh_tw', true],
  ['zh-MO', '', BUILTIN_LANGS, 'zh_tw', true],
  ['zh-CN', '', BUILTIN_LANGS, 'zh_cn', true],
  ['zh', '', BUILTIN_LANGS, 'zh_cn', true],
  ['in-ID', '', BUILTIN_LANGS, 'id_id', true],
  ['id', '', BUILTIN_LANGS, 'id_id', true],
  ['es-MX', '', BUILTIN_LANGS, 'es_es', true],
  ['PT-pt', '', BUILTIN_LANGS, 'pt_br', true],
  ['th-TH', '', BUILTIN_LANGS, 'th_th', true],
  ['vi', '', BUILTIN_LANGS, 'vi_vn', true],
  ['fr-FR', '', BUILTIN_LANGS, 'en', true],
  ['', '', BUILTIN_LANGS, 'en', true],
  ['fr-FR', '', onlyThaiVi, 'th_th', true],
  ['en-US', 'ko_kr', BUILTIN_LANGS, 'en', true],
  ['es-ES', 'en', onlyThaiVi, 'th_th', true],
  ['zh-CN', 'th_th', BUILTIN_LANGS, 'th_th', false],
];

test('start: the language comes from the saved one, else the browser language', async (t) => {
  for (const [language, saved, langs, expected, stored] of picks) {
    await t.test(`${language || '(none)'} saved=${saved || '(none)'}`, async () => {
      const l = await open(env, { language, info: { lang: saved, langs } });
      try {
        await l.waitPending('check');
        assert.deepEqual(await l.calls('set_lang'), stored ? [{ name: 'set_lang', args: { code: expected } }] : []);
        assert.equal(await l.eval(() => document.getElementById('lang').value), expected);
        assert.ok((await l.eval(() => document.getElementById('news').src)).endsWith(`&hl=${expected}`));
      } finally {
        await l.close();
      }
    });
  }
});

test('start: a refused set_lang is ignored and the check still runs', async () => {
  const l = await open(env, { language: 'th', info: { lang: '' }, answers: { set_lang: { err: 'unknown language' } } });
  try {
    await l.settle('check', { ok: PLAN });
    assert.equal(await l.eval(() => document.documentElement.lang), 'th');
    assert.equal((await l.state()).status, 'พร้อมเล่น');
  } finally {
    await l.close();
  }
});
