import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup, open, PLAN, mp3Tracks } from './support/harness.mjs';

let env;
before(async () => { env = await setup(); });
after(() => env.teardown());

// One line per element of the static document: tag, id, classes, and the attributes the
// controller, the texts and the window shell rely on.
function outline() {
  const keep = ['type', 'data-t', 'hidden', 'disabled', 'aria-pressed', 'aria-hidden', 'alt', 'src', 'href',
    'title', 'sandbox', 'referrerpolicy', 'data-drag-region', 'draggable', 'd', 'cx', 'cy', 'r', 'viewBox',
    'fill', 'stroke', 'stroke-width', 'stroke-linecap', 'stroke-linejoin', 'charset', 'rel', 'lang'];
  const lines = [];
  const walk = (node, depth) => {
    for (const child of node.children) {
      if (['META', 'TITLE', 'LINK'].includes(child.tagName) && depth < 0) continue;
      let line = '  '.repeat(depth) + child.tagName.toLowerCase();
      if (child.id) line += '#' + child.id;
      for (const c of child.classList) line += '.' + c;
      for (const a of keep) if (child.hasAttribute(a)) line += `[${a}=${child.getAttribute(a)}]`;
      lines.push(line);
      walk(child, depth + 1);
    }
  };
  walk(document.documentElement, 0);
  return lines;
}

test('the static document: structure, attributes and the English texts', async () => {
  const context = await env.browser.newContext({ javaScriptEnabled: false });
  const page = await context.newPage();
  const live = await open(env);
  try {
    await page.goto(env.server.url);
    const icon = '[fill=none][stroke=currentColor][stroke-width=2.2][stroke-linecap=round][stroke-linejoin=round]';
    assert.deepEqual(await page.evaluate(outline), [
      'head',
      '  meta[charset=utf-8]',
      '  title',
      '  link[href=style.css][rel=stylesheet]',
      'body',
      '  div.sky[aria-hidden=true]',
      '    img.cloud.c1[alt=][src=img/cloud-1.png]',
      '    img.cloud.c2[alt=][src=img/cloud-4.png]',
      '    img.cloud.c3[alt=][src=img/cloud-1.png]',
      '  header.bar[data-drag-region=]',
      '    img.mark[alt=Brelix][src=img/wordmark.png][data-drag-region=][draggable=false]',
      '    div.tools',
      '      label#langbox.lang',
      '        span#langname[data-t=language]',
      '        select#lang',
      '        span#langtip.sr',
      '      button#music.icon[type=button][aria-pressed=true]',
      `        svg[aria-hidden=true][viewBox=0 0 24 24]${icon}`,
      '          path[d=M9 18V5l12-2v13]',
      '          circle[cx=6][cy=18][r=3]',
      '          circle[cx=18][cy=16][r=3]',
      '          path.off[d=M3 3l18 18]',
      '      button#min.icon[type=button]',
      `        svg[aria-hidden=true][viewBox=0 0 24 24]${icon}`,
      '          path[d=M5 12h14]',
      '      button#close.icon[type=button]',
      `        svg[aria-hidden=true][viewBox=0 0 24 24]${icon}`,
      '          path[d=M6 6l12 12M18 6L6 18]',
      '  main',
      '    section.news',
      '      iframe#news[title=Brelix][sandbox=allow-scripts allow-same-origin][referrerpolicy=strict-origin-when-cross-origin]',
      '      div#nonews.nonews[hidden=]',
      '        img[alt=][src=img/pelmo.png]',
      '        p.off[data-t=newsOff]',
      '        p.hint[data-t=newsHint]',
      '        button#newsretry.small[type=button][data-t=retry]',
      '    aside',
      '      div.card.status',
      '        p#status[data-t=checking]',
      '        div.track',
      '          div#fill.fill',
      '        div.detailrow',
      '          p#detail.detail',
      '          button#pause.link[type=button][data-t=pause][hidden=]',
      '        p#say.sr',
      '        div.limitrow',
      '          select#limit.link[hidden=][title=Download speed limit]',
      '      button#play.play[type=button][data-t=play][disabled=]',
      '      div.row',
      '        button#settings.small[type=button][data-t=settings]',
      '        button#repair.small[type=button][data-t=repair]',
      '      p#ver.ver',
      '  script[src=app.js]',
    ]);
    assert.equal(await page.title(), 'Brelix');
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');

    const shown = await page.evaluate(() => Object.fromEntries(
      [...document.querySelectorAll('[data-t]')].map((e) => [e.dataset.t, e.textContent])));
    const english = await live.eval(() => TEXTS.en);
    for (const [key, text] of Object.entries(shown)) {
      assert.equal(text, key === 'newsHint' ? 'Check your internet connection.' : english[key], key);
    }
    assert.equal(await page.evaluate(() => document.getElementById('detail').textContent), '\u00a0');
  } finally {
    await context.close();
    await live.close();
  }
});

test('the look: window, columns, colours, type and the controls', async () => {
  const l = await open(env, { answers: { bgm: { tracks: mp3Tracks(30) } } });
  try {
    await l.settle('check', { ok: PLAN });
    await l.eval(() => document.fonts.ready.then(() => null));
    const look = await l.eval(() => {
      const box = (sel) => {
        const r = document.querySelector(sel).getBoundingClientRect();
        return [r.x, r.y, r.width, r.height].map((v) => Math.round(v * 100) / 100);
      };
      const css = (sel, ...props) => {
        const style = getComputedStyle(document.querySelector(sel));
        return props.map((p) => style.getPropertyValue(p));
      };
      const root = getComputedStyle(document.documentElement);
      return {
        window: [innerWidth, innerHeight, document.documentElement.scrollWidth, document.documentElement.scrollHeight],
        vars: ['--navy', '--deep', '--ink-2', '--red', '--red-d', '--gold', '--night', '--cream']
          .map((v) => root.getPropertyValue(v).trim()),
        bar: box('.bar'),
        barLook: css('.bar', 'box-shadow', 'z-index'),
        mark: box('.mark'),
        news: box('.news'),
        aside: box('aside'),
        play: box('#play'),
        playLook: css('#play', 'background-color', 'color', 'font-family', 'font-size', 'border-radius', 'letter-spacing'),
        row: [box('#settings'), box('#repair')],
        small: css('#settings', 'background-color', 'font-size', 'font-weight', 'border-radius'),
        body: css('body', 'font-family', 'font-size', 'line-height', 'color', 'user-select', 'overflow'),
        select: css('#lang', 'background-color', 'color', 'border-radius', 'font-weight', 'font-size'),
        icons: [box('#music'), box('#close svg')],
        card: css('.card', 'background-color', 'border-radius'),
        ver: [document.getElementById('ver').textContent, ...css('#ver', 'text-align', 'font-size')],
        nonews: css('#nonews', 'display'),
        fonts: ['14px Mulish', '32px Marcellus'].map((f) => document.fonts.check(f, 'Brelix')),
        loaded: [...new Set([...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family))].sort(),
      };
    });
    assert.deepEqual(look.window, [980, 620, 980, 620]);
    assert.deepEqual(look.vars, ['#13294b', '#1f3d6b', '#3d4f6b', '#b3261e', '#8f1d17', '#f2c46d', '#0e1430', '#fffdf8']);
    assert.deepEqual(look.bar, [0, 0, 980, 64]);
    assert.deepEqual(look.barLook, ['rgba(242, 196, 109, 0.55) 0px 2px 0px 0px', '2']);
    assert.equal(look.mark[3], 38);
    assert.equal(look.mark[1], 18, 'the word mark sits 5px below the centre line');
    assert.deepEqual(look.news, [16, 80, 642, 524]);
    assert.deepEqual(look.aside, [674, 80, 290, 524]);
    assert.deepEqual([look.play[2], look.play[3]], [290, 74]);
    assert.ok(look.play[1] > 300, 'Play sits at the foot of the column');
    assert.deepEqual(look.row.map((b) => [b[2], b[3]]), [[140, 40], [140, 40]]);
    assert.equal(look.row[1][0] - (look.row[0][0] + look.row[0][2]), 10);
    assert.deepEqual(look.playLook.slice(0, 2), ['rgb(179, 38, 30)', 'rgb(255, 255, 255)']);
    assert.match(look.playLook[2], /^Marcellus, /);
    assert.deepEqual(look.playLook.slice(3), ['32px', '18px', '1.28px']);
    assert.deepEqual(look.small, ['rgb(19, 41, 75)', '13px', '800', '12px']);
    assert.match(look.body[0], /^Mulish, "Segoe UI", "Leelawadee UI", "Microsoft YaHei UI", "Microsoft JhengHei UI", system-ui, sans-serif$/);
    assert.deepEqual(look.body.slice(1), ['14px', '20.3px', 'rgb(19, 41, 75)', 'none', 'hidden']);
    assert.deepEqual(look.select, ['rgb(255, 255, 255)', 'rgb(19, 41, 75)', '10px', '800', '13px']);
    assert.deepEqual([look.icons[0][2], look.icons[0][3], look.icons[1][2], look.icons[1][3]], [36, 36, 19, 19]);
    assert.deepEqual(look.card, ['rgb(255, 253, 248)', '16px']);
    assert.deepEqual(look.ver, ['v1.0.4', 'right', '11px']);
    assert.deepEqual(look.nonews, ['none']);
    assert.deepEqual(look.fonts, [true, true]);
    assert.deepEqual(look.loaded, ['Marcellus', 'Mulish']);

    // Keyboard focus shows the ring: Play has the focus once ready, Tab moves on to Settings.
    await l.page.keyboard.press('Tab');
    assert.deepEqual(await l.eval(() => {
      const s = getComputedStyle(document.activeElement);
      return [document.activeElement.id, s.outlineStyle, s.outlineWidth, s.outlineColor, s.outlineOffset];
    }), ['settings', 'solid', '3px', 'rgb(19, 41, 75)', '2px']);

    // Disabled Play is grey; the page ran under the window's content policy without a violation.
    await l.page.click('#repair');
    assert.equal(await l.eval(() => getComputedStyle(document.getElementById('play')).backgroundColor),
      'rgb(125, 136, 154)');
    assert.deepEqual(await l.eval(() => window.__bx.violations), []);
    assert.deepEqual(l.errors, []);
  } finally {
    await l.close();
  }
});

test('a long detail stays on one line and ends in an ellipsis inside the column', async () => {
  const l = await open(env);
  try {
    await l.waitPending('check');
    const file = 'Data/' + 'VeryLongFolderName/'.repeat(12) + 'texture.pak';
    await l.emit({ phase: 'verify', done: 1, total: 9, files_done: 0, files_total: 9, file });
    assert.deepEqual(await l.eval(() => {
      const d = document.getElementById('detail');
      const s = getComputedStyle(d);
      return [d.textContent.length > 200, d.scrollWidth > d.clientWidth, Math.round(d.getBoundingClientRect().height),
        s.textOverflow, s.whiteSpace, document.querySelector('aside').getBoundingClientRect().width];
    }), [true, true, 17, 'ellipsis', 'nowrap', 290]);
  } finally {
    await l.close();
  }
});

test('clouds drift unless reduced motion is preferred', async (t) => {
  for (const [motion, expected] of [
    ['no-preference', [['drift', '90s', 'normal'], ['drift', '120s', 'reverse'], ['none', '0s', 'normal']]],
    ['reduce', [['none', '0s', 'normal'], ['none', '0s', 'normal'], ['none', '0s', 'normal']]],
  ]) {
    await t.test(motion, async () => {
      const l = await open(env, { reducedMotion: motion });
      try {
        assert.deepEqual(await l.eval(() => ['.c1', '.c2', '.c3'].map((c) => {
          const s = getComputedStyle(document.querySelector(c));
          return [s.animationName, s.animationDuration, s.animationDirection];
        })), expected);
      } finally {
        await l.close();
      }
    });
  }
});
