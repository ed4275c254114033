import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup, open, PLAN, mp3Tracks } from './support/harness.mjs';

let env;
before(async () => { env = await setup(); });
after(() => env.teardown());

const bgmCalls = async (l) => (await l.calls('bgm')).map((c) => c.args.n);
const media = (l) => l.eval(() => window.__bx.media.slice());
const urls = (l) => l.eval(() => window.__bx.urls);

test('the music loops over the tracks back to 0, releasing each finished track', async () => {
  const l = await open(env, { answers: { bgm: { tracks: mp3Tracks() } } });
  try {
    await l.until(() => window.__bx.calls.filter((c) => c.name === 'bgm').length >= 5
      && window.__bx.media.filter((m) => m.op === 'play').length >= 4, undefined, 'four tracks played', 15000);
    assert.deepEqual((await bgmCalls(l)).slice(0, 5), [0, 1, 2, 3, 0]);
    const { created, revoked } = await urls(l);
    const played = (await media(l)).filter((m) => m.op === 'play').map((m) => m.src);
    assert.deepEqual(played.slice(0, 4), created.slice(0, 4));
    assert.equal(new Set(created).size, created.length);
    assert.deepEqual(revoked.slice(0, 3), created.slice(0, 3));
    assert.equal(created.length - revoked.length, 1, 'only the current track is held');
    assert.ok(played.every((src) => src.startsWith('blob:')));
    assert.deepEqual(l.errors, []);
  } finally {
    await l.close();
  }
});

test('when even track 0 cannot be loaded the music stops quietly', async () => {
  const l = await open(env, { answers: { bgm: null } });
  try {
    // Track 0 loads once; every later call finds no music.
    await l.waitPending('bgm');
    await l.answer('bgm', { tracks: [] });
    await l.settle('bgm', { tracks: mp3Tracks() });
    await l.until(() => window.__bx.calls.filter((c) => c.name === 'bgm').length >= 3, undefined, 'the loop', 5000);
    await new Promise((r) => setTimeout(r, 800));
    assert.deepEqual(await bgmCalls(l), [0, 1, 0]);
    assert.deepEqual((await urls(l)).revoked, []);
    assert.equal((await l.state()).status, 'Checking for updates…');
    assert.deepEqual(l.errors, []);
  } finally {
    await l.close();
  }
});

test('the page start and a quick check share one load of track 0', async () => {
  const l = await open(env, { answers: { bgm: null } });
  try {
    await l.waitPending('bgm');
    await l.settle('check', { ok: PLAN });
    await l.settle('bgm', { tracks: mp3Tracks(30) });
    await l.until(() => window.__bx.media.some((m) => m.op === 'play'), undefined, 'the music');
    assert.deepEqual(await bgmCalls(l), [0]);
    assert.equal((await urls(l)).created.length, 1);
    const plays = (await media(l)).filter((m) => m.op === 'play');
    assert.ok(plays.every((m) => m.src === plays[0].src && m.volume === 0.35));
  } finally {
    await l.close();
  }
});

// [installed, music switch, bgm calls before the check ends, after]
const starts = [
  [true, true, [0], [0]],
  [false, true, [], [0]],
  [true, false, [], []],
  [false, false, [], []],
];

test('the music starts with the page only when installed and switched on', async (t) => {
  for (const [installed, music, beforeCheck, afterCheck] of starts) {
    await t.test(`installed=${installed} music=${music}`, async () => {
      const l = await open(env, { info: { installed, music }, answers: { bgm: { tracks: mp3Tracks(30) } } });
      try {
        await l.waitPending('check');
        await l.flush();
        assert.deepEqual(await bgmCalls(l), beforeCheck);
        assert.equal(await l.eval(() => document.getElementById('music').getAttribute('aria-pressed')), String(music));
        await l.settle('check', { ok: PLAN });
        assert.deepEqual(await bgmCalls(l), afterCheck);
        if (!music) {
          await l.page.click('#music');
          await l.until(() => window.__bx.media.some((m) => m.op === 'play'), undefined, 'the music');
          assert.deepEqual(await bgmCalls(l), [0]);
        }
      } finally {
        await l.close();
      }
    });
  }
});
