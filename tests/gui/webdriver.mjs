// A minimal W3C WebDriver client for WebKitWebDriver, enough to drive the launcher window.
import { spawn } from 'node:child_process';
import { setTimeout as sleep } from 'node:timers/promises';
import { createServer } from 'node:net';

// A port the kernel has just handed out and taken back: WebKitWebDriver can only be given a number,
// so a loopback client may still take it first, and then the driver starts again on another.
function unusedPort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function startDriverOn(port) {
  const driver = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], { stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  let exited = false;
  driver.stderr.on('data', (chunk) => { log += chunk; });
  driver.once('exit', () => { exited = true; });
  const base = `http://127.0.0.1:${port}`;
  for (let i = 0; i < 100 && !exited; i++) {
    try {
      const status = await fetch(`${base}/status`);
      if (status.ok) return { base, process: driver, log: () => log };
    } catch { /* not listening yet */ }
    await sleep(100);
  }
  driver.kill();
  throw new Error(`WebKitWebDriver did not start: ${log}`);
}

export async function startDriver() {
  let lastError;
  for (let attempt = 0; attempt < 5; attempt++) {
    try {
      return await startDriverOn(await unusedPort());
    } catch (error) {
      lastError = error;
    }
  }
  throw lastError;
}

async function request(base, method, path, body, signal) {
  const response = await fetch(base + path, {
    method,
    signal,
    headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const json = await response.json();
  if (!response.ok) throw new Error(`${method} ${path}: ${JSON.stringify(json.value)}`);
  return json.value;
}

// A session start that has not answered within `timeout` ms fails instead of hanging.
export async function newSession(driver, binary, { timeout = 60000 } = {}) {
  const value = await request(driver.base, 'POST', '/session', {
    capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: [] } } },
  }, AbortSignal.timeout(timeout));
  const prefix = `/session/${value.sessionId}`;
  const call = (method, path, body) => request(driver.base, method, prefix + path, body);
  return {
    id: value.sessionId,
    execute: (script, args = []) => call('POST', '/execute/sync', { script, args }),
    executeAsync: (script, args = []) => call('POST', '/execute/async', { script, args }),
    navigate: (url) => call('POST', '/url', { url }),
    url: () => call('GET', '/url'),
    rect: () => call('GET', '/window/rect'),
    screenshot: () => call('GET', '/screenshot'),
    find: (css) => call('POST', '/element', { using: 'css selector', value: css }),
    click: (element) => call('POST', `/element/${Object.values(element)[0]}/click`, {}),
    setTimeouts: (timeouts) => call('POST', '/timeouts', timeouts),
    end: () => call('DELETE', '').catch(() => null),
  };
}

// Polls `probe` until it answers a truthy value or the time is up; answers the last value.
export async function waitFor(probe, { timeout = 60000, interval = 100 } = {}) {
  const end = Date.now() + timeout;
  let value;
  while (Date.now() < end) {
    value = await probe();
    if (value) return value;
    await sleep(interval);
  }
  return value;
}
