// Shared pieces of the window tests: launcher folders, the test website, X window queries.
import { execFileSync, spawn } from 'node:child_process';
import { copyFileSync, chmodSync, mkdirSync, mkdtempSync, writeFileSync, readFileSync, existsSync, openSync, rmSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { connect } from 'node:net';

export const source = process.env.BRELIX_SOURCE_DIR;

// Every folder a test makes goes away when the test process ends.
const made = [];
process.on('exit', () => { for (const dir of made) rmSync(dir, { recursive: true, force: true }); });
export function temporaryFolder(prefix) {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  made.push(dir);
  return dir;
}

// A launcher folder of its own: the executable copied in, optionally a game already there
// whose programs leave a marker file when they run.
export function launcherFolder(binary, { installed = false } = {}) {
  const dir = temporaryFolder('brelix-gui-');
  const exe = join(dir, basename(binary));
  copyFileSync(binary, exe);
  chmodSync(exe, 0o755);
  if (installed) {
    const game = join(dir, 'Game');
    mkdirSync(game);
    for (const [name, marker] of [['Brelix.exe', 'game-ran'], ['opensetup.exe', 'setup-ran']])
      writeFileSync(join(game, name), `#!/bin/sh\necho ran > "${join(game, marker)}"\n`);
  }
  return { dir, exe, game: join(dir, 'Game') };
}

export function savedState(folder) {
  const file = join(folder.dir, 'launcher.json');
  return existsSync(file) ? JSON.parse(readFileSync(file, 'utf8')) : null;
}

// nginx serving a folder over HTTPS on loopback with the test server certificate: the test
// website (the news frame's origin) or a patch store. Logs each request with its Range header.
// `idleTimeout`: how long nginx keeps an idle connection open and waits on a client that reads
// nothing (its own defaults: 75 s and 60 s).
export async function startHttps(port, root, { limitRate = '0', idleTimeout = '' } = {}) {
  const dir = temporaryFolder('brelix-https-');
  const support = join(source, 'tests/support');
  writeFileSync(join(dir, 'nginx.conf'), `
daemon off;
master_process off;
worker_processes 1;
pid ${dir}/nginx.pid;
error_log ${dir}/error.log;
events { worker_connections 64; }
http {
  log_format ranges '$status $request_uri $http_range';
  access_log ${dir}/access.log ranges;
  client_body_temp_path ${dir}/body;
  proxy_temp_path ${dir}/proxy;
  fastcgi_temp_path ${dir}/fastcgi;
  uwsgi_temp_path ${dir}/uwsgi;
  scgi_temp_path ${dir}/scgi;
  types { text/html html; text/javascript js; application/json json; }
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:${port} ssl;
    ssl_certificate ${support}/test-server.pem;
    ssl_certificate_key ${support}/test-server-key.pem;
    limit_rate ${limitRate};${idleTimeout ? `
    keepalive_timeout ${idleTimeout};
    send_timeout ${idleTimeout};` : ''}
    root ${root};
  }
}
`);
  // The fixed port may be held for a moment by another program's connection (any loopback client
  // can get it as its own port): an nginx that could not bind it is started again, for up to 15 s.
  const until = Date.now() + 15000;
  while (Date.now() < until) {
    const server = spawn('nginx', ['-p', dir, '-c', join(dir, 'nginx.conf')], { stdio: 'ignore' });
    let ended = false;
    const exited = new Promise((resolve) => server.on('exit', () => { ended = true; resolve(); }));
    for (let i = 0; i < 100 && !ended; i++) {
      if (await listening(port)) {
        return {
          log: () => (existsSync(join(dir, 'access.log')) ? readFileSync(join(dir, 'access.log'), 'utf8') : ''),
          stop: async () => { server.kill(); await exited; },
        };
      }
      await sleep(50);
    }
    server.kill();
    await exited;
    await sleep(250);
  }
  const reason = existsSync(join(dir, 'error.log')) ? readFileSync(join(dir, 'error.log'), 'utf8').trim() : '';
  throw new Error(`nginx did not start on port ${port}${reason ? `: ${reason}` : ''}`);
}

export const startWebsite = (port) => startHttps(port, join(source, 'tests/gui/site'));

// A short tone as an MP3, made the way the demo makes its music.
function writeTone(file, seconds) {
  execFileSync('bash', ['-c', `perl -e 'for my $i (0 .. 22050 * ${seconds}) { print pack("s<", int(8000 * sin(6.2832 * 440 * $i / 22050))) }' |
    lame --quiet -r -s 22.05 --bitwidth 16 --signed --little-endian -m m -b 32 - '${file}'`]);
}

// Publishes a small game (programs that leave markers, one music track, a data file of
// `dataBytes`) signed with the test key into a new store folder; answers the store's path.
// `windowsPrograms`: a folder whose Brelix.exe and opensetup.exe replace the script programs.
export function publishGame({ dataBytes = 1000, launcher = null, windowsPrograms = null } = {}) {
  const dir = temporaryFolder('brelix-store-');
  const common = join(dir, 'game');
  mkdirSync(join(common, 'BGM'), { recursive: true });
  mkdirSync(join(common, 'Data'));
  mkdirSync(join(dir, 'en/Data'), { recursive: true });
  for (const [name, marker] of [['Brelix.exe', 'game-ran'], ['opensetup.exe', 'setup-ran']])
    writeFileSync(join(common, name), `#!/bin/sh\necho ran > ${marker}\n`);
  if (windowsPrograms) {
    for (const name of ['Brelix.exe', 'opensetup.exe']) copyFileSync(join(windowsPrograms, name), join(common, name));
  }
  writeTone(join(common, 'BGM/111.mp3'), 4);
  execFileSync('head', ['-c', String(dataBytes), '/dev/urandom'], { stdio: ['ignore', openSync(join(common, 'Data/world.pak'), 'w'), 'inherit'] });
  writeFileSync(join(dir, 'en/Data/en.txt'), 'english');
  const store = join(dir, 'store');
  const args = ['build', '--game', common, '--store', store, '--lang', `en=English=${join(dir, 'en')}`,
    '--key', join(source, 'tests/support/test-manifest-key.pem')];
  if (launcher) args.push('--launcher', launcher, '--launcher-version', '1.0.5');
  execFileSync(process.env.BRELIX_PUBLISH, args, { stdio: 'ignore' });
  return store;
}

const run = (command, args) => execFileSync(command, args, { encoding: 'utf8' });

// The visible top-level window of a process, or null.
export function windowOf(pid) {
  try {
    return run('xdotool', ['search', '--onlyvisible', '--pid', String(pid)]).trim().split('\n')[0] || null;
  } catch {
    return null;
  }
}

export function visibleLauncherPid() {
  try {
    return Number(run('xdotool', ['search', '--onlyvisible', '--name', '^Brelix$', 'getwindowpid']).trim().split('\n')[0]);
  } catch {
    return 0;
  }
}

export function geometry(args) {
  const text = run('xwininfo', args);
  const field = (name) => Number(text.match(new RegExp(`${name}:\\s+(-?\\d+)`))[1]);
  return { x: field('Absolute upper-left X'), y: field('Absolute upper-left Y'), width: field('Width'), height: field('Height') };
}

export const properties = (id) => run('xprop', ['-id', id]);

// True once the process has ended (a zombie waiting for its parent counts as ended).
export function ended(pid) {
  try {
    return readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].startsWith('Z');
  } catch {
    return true;
  }
}

// True when something accepts connections on the loopback port.
export function listening(port) {
  return new Promise((resolve) => {
    const socket = connect(port, '127.0.0.1');
    socket.on('connect', () => { socket.destroy(); resolve(true); });
    socket.on('error', () => resolve(false));
  });
}

// The process and every process below it.
export function descendants(pid) {
  const children = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const parent = Number(readFileSync(`/proc/${name}/stat`, 'utf8').split(') ')[1].split(' ')[1]);
      if (!children.has(parent)) children.set(parent, []);
      children.get(parent).push(Number(name));
    } catch { /* ended meanwhile */ }
  }
  const all = [pid];
  for (let i = 0; i < all.length; i++) all.push(...(children.get(all[i]) ?? []));
  return all;
}
