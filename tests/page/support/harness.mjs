// Shared set-up of the page tests: one headless Chromium per test file, the two
// loopback servers, and a `Launcher` handle per test (a fresh browser context with
// the fake bridge and Playwright's clock installed, paused).
import { chromium } from 'playwright-core';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fakeBridge } from './fake-bridge.mjs';
import { startPageServer, startWebsite } from './servers.mjs';

export const BUILTIN_LANGS = [
  { code: 'en', name: 'English' },
  { code: 'es_es', name: 'Español' },
  { code: 'pt_br', name: 'Português (Brasil)' },
  { code: 'id_id', name: 'Bahasa Indonesia' },
  { code: 'th_th', name: 'ไทย' },
  { code: 'vi_vn', name: 'Tiếng Việt' },
  { code: 'zh_cn', name: '简体中文' },
  { code: 'zh_tw', name: '繁體中文' },
];

export const INFO = {
  version: '1.0.4', lang: 'en', langs: BUILTIN_LANGS, music: true, volume: 0.35,
  installed: true, first_play_done: true,
};

export const PLAN = {
  serial: 7, get_files: 0, get_bytes: 0, delete_files: 0, launcher_update: false, offline: false,
};

const T0 = Date.UTC(2030, 0, 1);

export const shotDir = process.env.BRELIX_PAGE_SHOTS
  || path.resolve(new URL('../../../build/page-screenshots', import.meta.url).pathname);

export async function setup() {
  const browser = await chromium.launch({
    executablePath: process.env.BRELIX_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      // The launcher window allows autoplay; so must the stand-in.
      '--autoplay-policy=no-user-gesture-required', '--mute-audio',
    ],
  });
  const site = await startWebsite();
  const server = await startPageServer({ newsUrl: site.newsUrl, newsOrigin: site.origin });
  return {
    browser, site, server,
    async teardown() {
      await browser.close();
      await server.close();
      await site.close();
    },
  };
}

// Opens the page. `answers` overrides the fake bridge's scripted answers by command;
// commands without an answer stay pending until settled.
// `viewport`: the page's size in CSS pixels (the window's 980x620 shrinks so under a larger text scale).
export async function open(env, { info = {}, answers = {}, language, reducedMotion = 'reduce', viewport = { width: 980, height: 620 } } = {}) {
  const context = await env.browser.newContext({ viewport, reducedMotion });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(String(err)));
  const cfg = {
    answers: {
      info: { ok: { ...INFO, ...info } },
      set_lang: { ok: null },
      set_music: { ok: null },
      open_link: { ok: null },
      bgm: { tracks: [] },
      ...answers,
    },
  };
  if (language !== undefined) cfg.language = language;
  await page.addInitScript({ content: `(${fakeBridge})(${JSON.stringify(cfg)});` });
  await page.clock.install({ time: T0 });
  // Far enough ahead that a slow start of the browser never lands past it.
  await page.clock.pauseAt(T0 + 60_000);
  await page.goto(env.server.url);
  return new Launcher(env, page, context, errors);
}

export class Launcher {
  constructor(env, page, context, errors) {
    Object.assign(this, { env, page, context, errors });
  }

  close() {
    return this.context.close();
  }

  eval(fn, arg) {
    return this.page.evaluate(fn, arg);
  }

  // Polls from the test side: the page's own timers are frozen by the clock.
  async until(fn, arg, what = String(fn), timeout = 10_000) {
    const end = Date.now() + timeout;
    for (;;) {
      const value = await this.page.evaluate(fn, arg);
      if (value) return value;
      if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
      await new Promise((r) => setTimeout(r, 20));
    }
  }

  calls(name) {
    return this.eval((n) => window.__bx.calls.filter((c) => !n || c.name === n), name);
  }

  names() {
    return this.eval(() => window.__bx.calls.map((c) => c.name));
  }

  ops() {
    return this.eval(() => window.__bx.ops.slice());
  }

  waitPending(name, count = 1) {
    return this.until(([n, c]) => window.__bx.pending(n) >= c, [name, count], `a pending ${name} call`);
  }

  // Waits for a pending call of `name` and settles it with {ok} or {err}.
  async settle(name, answer) {
    await this.waitPending(name);
    await this.eval(([n, a]) => window.__bx.settle(n, a), [name, answer]);
    await this.flush();
  }

  answer(name, answer) {
    return this.eval(([n, a]) => window.__bx.answer(n, a), [name, answer]);
  }

  async emit(payload) {
    await this.eval((p) => window.__bx.emit('progress', p), payload);
  }

  // Lets pending promise reactions run (they are not timers, so the paused clock does not hold them).
  flush() {
    return this.eval(() => new Promise((r) => queueMicrotask(r)).then(() => null));
  }

  // What the player sees of the status card and the controls.
  state() {
    return this.eval(() => {
      const $ = (id) => document.getElementById(id);
      return {
        status: $('status').textContent,
        detail: $('detail').textContent,
        bar: $('fill').classList.contains('busy') ? 'busy' : $('fill').style.width,
        play: !$('play').disabled,
        settings: !$('settings').disabled,
        repair: $('repair').disabled ? null : $('repair').textContent,
        lang: !$('lang').disabled && $('lang').getAttribute('aria-disabled') !== 'true',
        locked: $('langbox').classList.contains('locked'),
      };
    });
  }

  async shot(name) {
    fs.mkdirSync(shotDir, { recursive: true });
    // Endless animations (the busy slider, the hopping creature) are shown at rest.
    await this.page.screenshot({ path: path.join(shotDir, `${name}.png`), animations: 'disabled' });
  }
}

// Three distinct MP3 tracks of `seconds` each, made with lame, base64 for the fake bridge.
const made = new Map();
export function mp3Tracks(seconds = 0.3) {
  if (made.has(seconds)) return made.get(seconds);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'brelix-bgm-'));
  const tracks = [440, 554, 659].map((hz, i) => {
    const wav = path.join(dir, `${i}.wav`);
    const mp3 = path.join(dir, `${i}.mp3`);
    fs.writeFileSync(wav, toneWav(hz, seconds));
    execFileSync('lame', ['--quiet', '-b', '32', wav, mp3]);
    return fs.readFileSync(mp3).toString('base64');
  });
  fs.rmSync(dir, { recursive: true, force: true });
  made.set(seconds, tracks);
  return tracks;
}

function toneWav(hz, seconds, rate = 22050) {
  const n = Math.round(seconds * rate);
  const buf = Buffer.alloc(44 + n * 2);
  buf.write('RIFF', 0); buf.writeUInt32LE(36 + n * 2, 4); buf.write('WAVE', 8);
  buf.write('fmt ', 12); buf.writeUInt32LE(16, 16); buf.writeUInt16LE(1, 20); buf.writeUInt16LE(1, 22);
  buf.writeUInt32LE(rate, 24); buf.writeUInt32LE(rate * 2, 28); buf.writeUInt16LE(2, 32); buf.writeUInt16LE(16, 34);
  buf.write('data', 36); buf.writeUInt32LE(n * 2, 40);
  for (let i = 0; i < n; i++) buf.writeInt16LE(Math.round(Math.sin((2 * Math.PI * hz * i) / rate) * 8000), 44 + i * 2);
  return buf;
}
