import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup, open, PLAN } from './support/harness.mjs';

let env;
before(async () => { env = await setup(); });
after(() => env.teardown());

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const newsFrame = (l) => l.page.frames().find((f) => f.url().startsWith(`${env.site.newsUrl}&hl=`));

async function loadedFrame(l, find) {
  const end = Date.now() + 5000;
  let frame;
  while (!(frame = find(l))) {
    if (Date.now() > end) throw new Error('no such frame');
    await sleep(20);
  }
  await frame.waitForLoadState();
  return frame;
}
const panel = (l) => l.eval(() => ({
  ready: document.getElementById('news').classList.contains('ready'),
  fallback: !document.getElementById('nonews').hidden,
}));

async function loads(l, count) {
  const end = Date.now() + 5000;
  while (env.site.requests.length < count) {
    if (Date.now() > end) throw new Error(`expected ${count} news loads, saw ${env.site.requests.length}`);
    await sleep(20);
  }
}

test('news: the fallback after 9 s, a new try every 30 s, Retry and the network coming back', async () => {
  env.site.requests.length = 0;
  const l = await open(env, { info: { lang: 'pt_br' } });
  try {
    await loads(l, 1);
    assert.deepEqual(env.site.requests, ['/index.php?module=brelix&action=launcher&hl=pt_br']);
    assert.equal(await l.eval(() => getComputedStyle(document.getElementById('news')).opacity), '0');
    await l.page.clock.runFor(8999);
    assert.deepEqual(await panel(l), { ready: false, fallback: false });
    await l.page.clock.runFor(1);
    assert.deepEqual(await panel(l), { ready: false, fallback: true });
    assert.equal(await l.eval(() => document.querySelector('#nonews .hint').textContent),
      'Verifique sua conexão com a internet. Vamos continuar tentando.');

    await l.page.clock.runFor(29_999);
    assert.equal(env.site.requests.length, 1);
    await l.page.clock.runFor(1);
    await loads(l, 2);
    assert.deepEqual(await panel(l), { ready: false, fallback: false });
    await l.page.clock.runFor(9000);
    assert.deepEqual(await panel(l), { ready: false, fallback: true });

    await l.page.click('#newsretry');
    await loads(l, 3);
    assert.deepEqual(await panel(l), { ready: false, fallback: false });

    await l.page.clock.runFor(9000);
    await l.eval(() => window.dispatchEvent(new Event('online')));
    await loads(l, 4);
    assert.deepEqual(await panel(l), { ready: false, fallback: false });
    // Online again with the panel not in fallback: no reload.
    await l.eval(() => window.dispatchEvent(new Event('online')));
    await l.page.clock.runFor(100);
    assert.equal(env.site.requests.length, 4);

    // "ready" cancels the timers and reveals the frame.
    await (await loadedFrame(l, newsFrame)).evaluate(() => parent.postMessage({ type: 'ready' }, '*'));
    await l.until(() => document.getElementById('news').classList.contains('ready'));
    await l.until(() => getComputedStyle(document.getElementById('news')).opacity === '1');
    await l.page.clock.runFor(120_000);
    assert.deepEqual(await panel(l), { ready: true, fallback: false });
    assert.equal(env.site.requests.length, 4);

    // A language change reloads the news in the new language, hidden until ready again.
    await l.settle('check', { ok: PLAN });
    await l.page.selectOption('#lang', 'zh_tw');
    await loads(l, 5);
    assert.equal(env.site.requests[4], '/index.php?module=brelix&action=launcher&hl=zh_tw');
    assert.deepEqual(await panel(l), { ready: false, fallback: false });
  } finally {
    await l.close();
  }
});

test('news: messages count only from the news origin, from the news frame, with object data', async () => {
  const l = await open(env);
  try {
    const frame = await loadedFrame(l, newsFrame);

    // A second frame of the website, which is not the news frame.
    await l.eval((url) => {
      const other = document.createElement('iframe');
      other.name = 'other';
      other.src = url + '&other=1';
      document.body.append(other);
    }, env.site.newsUrl);
    const other = await loadedFrame(l, () => l.page.frames().find((f) => f.url().includes('&other=1')));

    const wrongOrigin = (data) => l.eval((d) => {
      window.dispatchEvent(new MessageEvent('message', {
        data: d, origin: 'http://127.0.0.1:1', source: document.getElementById('news').contentWindow,
      }));
    }, data);
    const fromFrame = (f) => (data) => f.evaluate((d) => parent.postMessage(d, '*'), data);
    const ready = { type: 'ready' };
    const link = { type: 'open', url: 'https://brelix.example/news/1' };
    const ignored = [
      ['wrong origin, news frame', wrongOrigin, ready],
      ['wrong origin, news frame', wrongOrigin, link],
      ['news origin, another frame', fromFrame(other), ready],
      ['news origin, another frame', fromFrame(other), link],
      ['null data', fromFrame(frame), null],
      ['text data', fromFrame(frame), 'ready'],
      ['url not a string', fromFrame(frame), { type: 'open', url: ['https://brelix.example/'] }],
      ['unknown type', fromFrame(frame), { type: 'navigate', url: 'https://brelix.example/' }],
    ];
    for (const [i, [what, send, data]] of ignored.entries()) {
      await send(data);
      await l.until((n) => window.__bx.messages.length >= n, i + 1, what);
      assert.deepEqual(await panel(l), { ready: false, fallback: false }, what);
      assert.deepEqual(await l.calls('open_link'), [], what);
    }
    assert.deepEqual(l.errors, []);

    await l.answer('open_link', { err: 'link not allowed' });
    await fromFrame(frame)({ type: 'open', url: 'https://evil.example/' });
    await fromFrame(frame)(link);
    await l.until(() => window.__bx.calls.filter((c) => c.name === 'open_link').length === 2);
    assert.deepEqual((await l.calls('open_link')).map((c) => c.args), [
      { url: 'https://evil.example/' }, { url: link.url },
    ]);
    await fromFrame(frame)(ready);
    await l.until(() => document.getElementById('news').classList.contains('ready'));
    await l.page.clock.runFor(10_000);
    assert.deepEqual(await panel(l), { ready: true, fallback: false });
    assert.equal((await l.state()).status, 'Checking for updates…');
    assert.deepEqual(l.errors, []);
  } finally {
    await l.close();
  }
});
