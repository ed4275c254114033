// The native side as the page sees it: window.brelix, injected into the top frame
// before any page script runs. Every call is recorded in window.__bx; each command
// answers from a script (`answers`) or stays pending until the test settles it.
export function fakeBridge(cfg) {
  if (window !== window.top) return;

  const calls = [];
  const ops = [];
  const waiting = [];
  const listeners = new Map();
  const answers = { ...cfg.answers };
  const violations = [];
  const urls = { created: [], revoked: [] };
  const media = [];
  const messages = [];

  const copy = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));
  const bytes = (b64) => Uint8Array.from(atob(b64), (c) => c.charCodeAt(0)).buffer;

  // An answer: {ok: value} | {err: text} | {tracks: [base64 | null, ...]} (bgm) | absent = pending.
  function settle(answer, args) {
    if (answer.tracks) {
      if (!(args.n < 3)) return Promise.reject('no more music');
      const track = answer.tracks[args.n];
      return track ? Promise.resolve(bytes(track)) : Promise.reject('no music yet');
    }
    return 'err' in answer ? Promise.reject(answer.err) : Promise.resolve(copy(answer.ok ?? null));
  }

  window.__bx = {
    calls, ops, violations, urls, media, messages,
    answer(name, answer) {
      if (answer === null) delete answers[name];
      else answers[name] = answer;
    },
    pending: (name) => waiting.filter((w) => w.name === name).length,
    // Settles the oldest pending call of `name`.
    settle(name, answer) {
      const i = waiting.findIndex((w) => w.name === name);
      if (i < 0) throw new Error(`no pending ${name} call`);
      const [w] = waiting.splice(i, 1);
      settle(answer, w.args).then(w.resolve, w.reject);
    },
    emit(event, payload) {
      for (const handler of listeners.get(event) || []) handler(copy(payload));
    },
    listening: (event) => (listeners.get(event) || new Set()).size,
  };

  window.brelix = Object.freeze({
    invoke(name, args) {
      const recorded = copy(args ?? {});
      calls.push({ name, args: recorded });
      if (answers[name]) return settle(answers[name], recorded);
      return new Promise((resolve, reject) => waiting.push({ name, args: recorded, resolve, reject }));
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
    },
    unlisten(event, handler) {
      listeners.get(event)?.delete(handler);
    },
    minimize: () => ops.push('minimize'),
    close: () => ops.push('close'),
    startDrag: () => ops.push('startDrag'),
  });

  if ('language' in cfg) {
    Object.defineProperty(Navigator.prototype, 'language', { configurable: true, get: () => cfg.language });
  }

  const create = URL.createObjectURL;
  const revoke = URL.revokeObjectURL;
  URL.createObjectURL = (obj) => {
    const url = create.call(URL, obj);
    urls.created.push(url);
    return url;
  };
  URL.revokeObjectURL = (url) => {
    urls.revoked.push(url);
    revoke.call(URL, url);
  };

  // Registered before the page's own listener, so a recorded message has been handled.
  window.addEventListener('message', (e) => messages.push({ origin: e.origin, data: e.data }));

  // Every play and pause of an audio element, with its source and volume then.
  const { play, pause } = HTMLMediaElement.prototype;
  HTMLMediaElement.prototype.play = function () {
    media.push({ op: 'play', src: this.src, volume: this.volume });
    return play.call(this);
  };
  HTMLMediaElement.prototype.pause = function () {
    media.push({ op: 'pause', src: this.src });
    return pause.call(this);
  };

  document.addEventListener('securitypolicyviolation', (e) => {
    violations.push(`${e.effectiveDirective} ${e.blockedURI}`);
  });
}
