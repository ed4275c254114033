import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setup, open, PLAN } from './support/harness.mjs';

let env;
before(async () => { env = await setup(); });
after(() => env.teardown());

const IDLE_READY = {
  status: 'Ready to play', detail: '\u00a0', bar: '100%',
  play: true, settings: true, repair: 'Repair files', lang: true, locked: false,
};

test('a plan with nothing to get or delete goes straight to ready without update', async () => {
  const l = await open(env, { info: { installed: false } });
  try {
    await l.settle('check', { ok: PLAN });
    assert.deepEqual(await l.state(), IDLE_READY);
    assert.deepEqual((await l.names()).filter((n) => n !== 'bgm'), ['info', 'check']);
  } finally {
    await l.close();
  }
});

test('update: progress phases, the rate sampler, then ready', async (t) => {
  for (const installed of [true, false]) {
    await t.test(installed ? 'installed' : 'first install', async () => {
      const l = await open(env, { info: { installed } });
      try {
        await l.waitPending('check');
        const ev = (phase, done, total, files_done = 0, files_total = 0, file = '') =>
          l.emit({ phase, done, total, files_done, files_total, file });

        await ev('verify', 0, 0, 0, 3, '');
        assert.equal((await l.state()).bar, 'busy');
        await ev('verify', 50, 200, 1, 3, 'Data/World/a.pak');
        let s = await l.state();
        assert.deepEqual([s.status, s.detail, s.bar], ['Checking game files…', 'Data/World/a.pak', '25%']);

        await l.settle('check', { ok: { ...PLAN, get_files: 2, get_bytes: 300_000_000 } });
        await l.waitPending('update');
        const word = installed ? 'Downloading' : 'Installing Brelix:';
        // [ms since the previous event, bytes done, bytes fetched, expected detail]. The rate is the
        // network bytes' (fetched), smoothed over about 5 s: a burst moves it a little, an event
        // closer than 250 ms not at all; the time left shows after 3 s, from the bytes still to
        // fetch (bytes reused from disk count as done at once: the jump to 150 MB).
        const steps = [
          [0, 0, 0, '0 / 2'],
          [1000, 1_000_000, 1_000_000, '1.00 MB/s · 0 / 2'],
          [1000, 2_000_000, 2_000_000, '1.00 MB/s · 0 / 2'],
          [1000, 3_000_000, 3_000_000, '1.00 MB/s · 5 min left · 0 / 2'],
          [250, 5_500_000, 5_500_000, '1.44 MB/s · 4 min left · 0 / 2'],
          [100, 5_600_000, 5_600_000, '1.44 MB/s · 4 min left · 0 / 2'],
          [650, 150_000_000, 6_000_000, '1.33 MB/s · 2 min left · 0 / 2'],
        ];
        for (const [ms, done, fetched, detail] of steps) {
          await l.page.clock.runFor(ms);
          await l.emit({ phase: 'download', done, total: 300_000_000, files_done: 0, files_total: 2, file: '', fetched });
          s = await l.state();
          assert.equal(s.detail, detail, `after ${ms} ms at ${done} bytes`);
        }
        assert.equal(s.status, `${word} 150.0 MB of 300.0 MB`);
        assert.equal(s.bar, '50%');
        await ev('download', 0, 0, 0, 0);
        assert.equal((await l.state()).bar, 'busy');

        await l.emit({ phase: 'done', done: 300_000_000, total: 300_000_000, files_done: 2, files_total: 2, file: '',
          fetched: 2_700_000, reused: 197_000_000 });
        assert.equal((await l.state()).status, `${word} 0 B of 0 B`);
        await l.settle('update', { ok: null });
        // What the update cost stays under "ready" until the next action.
        assert.deepEqual(await l.state(), { ...IDLE_READY, detail: 'Updated: 2.70 MB downloaded, 197.0 MB reused' });
      } finally {
        await l.close();
      }
    });
  }
});

test('pause and resume: offered while an update downloads, and a paused card stays paused', async () => {
  const l = await open(env, { answers: { pause: { ok: null }, resume: { ok: null } } });
  try {
    const button = () => l.eval(() => ({ hidden: el.pause.hidden, text: el.pause.textContent }));
    await l.settle('check', { ok: { ...PLAN, get_files: 2, get_bytes: 3_000_000 } });
    await l.waitPending('update');
    assert.deepEqual(await button(), { hidden: true, text: 'Pause' });
    const download = (done) =>
      l.emit({ phase: 'download', done, total: 3_000_000, files_done: 0, files_total: 2, file: '', fetched: done });
    await download(1_000_000);
    assert.deepEqual(await button(), { hidden: false, text: 'Pause' });

    await l.page.click('#pause');
    await l.until(() => window.__bx.calls.some((c) => c.name === 'pause'), null, 'the pause call');
    assert.deepEqual(await button(), { hidden: false, text: 'Resume' });
    await download(1_000_000);  // a paused update still reports
    let s = await l.state();
    assert.equal(s.status, 'Update paused');
    assert.equal(s.play, false);

    await l.page.click('#pause');
    await l.until(() => window.__bx.calls.some((c) => c.name === 'resume'), null, 'the resume call');
    await download(2_000_000);
    s = await l.state();
    assert.equal(s.status, 'Downloading 2.00 MB of 3.00 MB');
    assert.deepEqual(await button(), { hidden: false, text: 'Pause' });

    await l.settle('update', { ok: null });
    assert.deepEqual(await button(), { hidden: true, text: 'Pause' });
  } finally {
    await l.close();
  }
});

test('the speed limit: chosen beside Pause while an update downloads, held by the bridge, kept when refused', async () => {
  const l = await open(env, { info: { speed_limit: 3_500_000 } });
  try {
    const limit = () => l.eval(() => ({
      hidden: el.limit.hidden, value: el.limit.value, label: el.limit.getAttribute('aria-label'),
      options: [...el.limit.options].map((o) => o.textContent),
    }));
    await l.settle('check', { ok: { ...PLAN, get_files: 2, get_bytes: 3_000_000 } });
    await l.waitPending('update');
    assert.equal((await limit()).hidden, true);
    await l.emit({ phase: 'download', done: 0, total: 3_000_000, files_done: 0, files_total: 2, file: '', fetched: 0 });
    // The limit set another way (brelixctl limit 3.5M) takes its place among the offered ones.
    assert.deepEqual(await limit(), {
      hidden: false, value: '3500000', label: 'Download speed limit',
      options: ['No limit', 'Max 1 MB/s', 'Max 2 MB/s', 'Max 3.5 MB/s', 'Max 5 MB/s', 'Max 10 MB/s', 'Max 20 MB/s',
        'Max 50 MB/s', 'Max 100 MB/s'],
    });

    await l.page.selectOption('#limit', '10000000');
    await l.settle('set_limit', { ok: null });
    assert.deepEqual((await l.calls('set_limit')).map((c) => c.args), [{ bytes_per_second: 10_000_000 }]);
    await l.page.selectOption('#limit', '0');
    await l.settle('set_limit', { err: 'disk: launcher.json: no room' });
    assert.equal((await limit()).value, '10000000', 'a refused limit leaves the one in force');

    await l.settle('update', { ok: null });
    assert.equal((await limit()).hidden, true);
    assert.deepEqual(await l.eval(() => [shortSize(500_000), shortSize(1_250_000), shortSize(12_500_000), shortSize(999)]),
      ['500 KB', '1.25 MB', '12.5 MB', '999 B']);
  } finally {
    await l.close();
  }
});

test('size and time-left formatting', async () => {
  const l = await open(env);
  try {
    const cases = [
      [0, '0 B'], [999, '999 B'], [1000, '1.00 KB'], [1500, '1.50 KB'], [15_000, '15.0 KB'],
      [999_000, '999.0 KB'], [2_350_000_000, '2.35 GB'], [123_456_789_012, '123.5 GB'], [5e12, '5000.0 GB'],
      [523.6, '524 B'],
    ];
    assert.deepEqual(await l.eval((c) => c.map(([n]) => [n, size(n)]), cases), cases);
    // Time left, rounded up: seconds in steps of 5 under a minute, then minutes, then hours.
    const left = [
      [0.2, '5 s left'], [44, '45 s left'], [55, '55 s left'], [55.5, '1 min left'], [60, '1 min left'], [61, '2 min left'],
      [3540, '59 min left'], [3541, '1 h 0 min left'], [7500, '2 h 5 min left'],
    ];
    assert.deepEqual(await l.eval((c) => c.map(([n]) => [n, timeLeft(n)]), left), left);
  } finally {
    await l.close();
  }
});

test('offline: play stays enabled and the check runs again after 60 s or when the network returns', async () => {
  const l = await open(env);
  try {
    await l.settle('check', { ok: { ...PLAN, offline: true } });
    assert.deepEqual(await l.state(), {
      ...IDLE_READY, status: "Can't reach the update server. You can still play.",
    });
    await l.page.clock.runFor(59_999);
    assert.equal((await l.calls('check')).length, 1);
    await l.page.clock.runFor(1);
    await l.waitPending('check');
    assert.equal((await l.calls('check')).length, 2);
    await l.settle('check', { ok: { ...PLAN, offline: true } });

    // The network comes back 10 s later: check at once; the 60 s timer then finds the page busy.
    await l.page.clock.runFor(10_000);
    await l.eval(() => window.dispatchEvent(new Event('online')));
    await l.waitPending('check');
    await l.page.clock.runFor(60_000);
    assert.equal((await l.calls('check')).length, 3);
    await l.settle('check', { ok: PLAN });
    assert.deepEqual(await l.state(), IDLE_READY);

    // Online again while not offline: nothing happens.
    await l.eval(() => window.dispatchEvent(new Event('online')));
    await l.page.clock.runFor(120_000);
    assert.equal((await l.calls('check')).length, 3);
  } finally {
    await l.close();
  }
});

// The hint under a failure that closing the game does not fix.
const SUPPORT = 'Need help? Run brelixctl diagnose';

// [installed, failing command, error text, status, Play enabled, Settings enabled]
const failures = [
  [false, 'check', 'network: Could not resolve host', 'Update failed: network: Could not resolve host', false, false],
  [false, 'update', 'disk: No space left on device', 'Update failed: disk: No space left on device', false, false],
  [true, 'update', 'in use: close the game and try again', 'Close the game, then press Retry.', true, true],
  [true, 'check', 'bad signature', 'Update failed: bad signature', true, true],
  [true, 'check', 'odd $& $1 text', 'Update failed: odd $& $1 text', true, true],
  [true, 'self_update', 'patch server: 404 for Brelix-Launcher', 'Update failed: patch server: 404 for Brelix-Launcher', true, true],
];

test('failures: the status, the controls, and Retry turning back into Repair', async (t) => {
  for (const [installed, command, error, status, play, settings] of failures) {
    await t.test(`${command} fails: ${error}`, async () => {
      const l = await open(env, { info: { installed } });
      try {
        if (command === 'check') {
          await l.settle('check', { err: error });
        } else {
          const plan = command === 'update' ? { ...PLAN, get_files: 1 } : { ...PLAN, launcher_update: true };
          await l.settle('check', { ok: plan });
          if (command === 'self_update') assert.equal((await l.state()).status, 'Updating the launcher…');
          await l.settle(command, { err: error });
        }
        assert.deepEqual(await l.state(), {
          status, detail: status.startsWith('Update failed') ? SUPPORT : '\u00a0', bar: '0%', play, settings,
          repair: 'Retry', lang: true, locked: false,
        });

        await l.page.click('#repair');
        assert.deepEqual((await l.calls('check')).map((c) => c.args), [{ repair: false }, { repair: false }]);
        assert.equal(await l.eval(() => document.getElementById('repair').textContent), 'Repair files');
        await l.settle('check', { ok: PLAN });
        assert.deepEqual(await l.state(), IDLE_READY);
        await l.page.click('#repair');
        assert.deepEqual((await l.calls('check')).at(-1).args, { repair: true });
      } finally {
        await l.close();
      }
    });
  }
});

test('a launcher update keeps the page busy while the launcher replaces itself', async () => {
  const l = await open(env);
  try {
    await l.settle('check', { ok: { ...PLAN, launcher_update: true, get_files: 4 } });
    await l.settle('self_update', { ok: null });
    assert.deepEqual(await l.state(), {
      status: 'Updating the launcher…', detail: '\u00a0', bar: 'busy',
      play: false, settings: false, repair: null, lang: false, locked: true,
    });
    assert.deepEqual(await l.calls('update'), []);
  } finally {
    await l.close();
  }
});

test('the language label is locked, with its tooltip, only while busy', async () => {
  const l = await open(env);
  try {
    await l.waitPending('check');
    await l.page.hover('#langbox span');
    const tip = () => l.eval(() => {
      const style = getComputedStyle(document.getElementById('langbox'), '::after');
      return { content: style.content, display: style.display };
    });
    assert.deepEqual(await tip(), {
      content: '"You can change the language once updates have finished."', display: 'block',
    });
    await l.page.hover('#lang', { force: true });
    assert.equal((await tip()).display, 'block');
    await l.settle('check', { ok: PLAN });
    await l.page.hover('#langbox span');
    assert.equal((await tip()).content, 'none');
  } finally {
    await l.close();
  }
});
