// Two loopback servers: the launcher page (placeholders filled in, served under
// the content policy the launcher window sends) and a stand-in game website for
// the news frame.
import http from 'node:http';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const pageDir = fileURLToPath(new URL('../../../page/', import.meta.url));

const types = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.png': 'image/png',
  '.jpg': 'image/jpeg',
  '.woff2': 'font/woff2',
};

function listen(server) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(`http://127.0.0.1:${server.address().port}`));
  });
}

export function contentPolicy(newsOrigin) {
  return [
    "default-src 'none'", "script-src 'self'", "style-src 'self'", "img-src 'self'",
    "font-src 'self'", 'media-src blob:', `frame-src ${newsOrigin}`, "base-uri 'none'", "form-action 'none'",
  ].join('; ');
}

// The website: any path answers a small news page; `requests` records the URLs asked for.
export async function startWebsite() {
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push(req.url);
    const hl = new URL(req.url, 'http://x').searchParams.get('hl') || '';
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' });
    res.end(newsPage(hl));
  });
  const origin = await listen(server);
  return {
    origin,
    newsUrl: `${origin}/index.php?module=brelix&action=launcher`,
    requests,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

export async function startPageServer({ newsUrl, newsOrigin }) {
  const server = http.createServer(async (req, res) => {
    const rel = decodeURIComponent(new URL(req.url, 'http://x').pathname).replace(/^\/+/, '') || 'index.html';
    const file = path.join(pageDir, rel);
    if (!file.startsWith(pageDir) || !types[path.extname(file)]) {
      res.writeHead(404).end();
      return;
    }
    let body;
    try {
      body = await fs.readFile(file);
    } catch {
      res.writeHead(404).end();
      return;
    }
    if (rel === 'app.js') {
      body = body.toString('utf8')
        .replaceAll('@BRELIX_NEWS_URL@', newsUrl)
        .replaceAll('@BRELIX_NEWS_ORIGIN@', newsOrigin);
    }
    res.writeHead(200, {
      'content-type': types[path.extname(file)],
      'content-security-policy': contentPolicy(newsOrigin),
      'cache-control': 'no-store',
    });
    res.end(body);
  });
  const origin = await listen(server);
  return { url: `${origin}/index.html`, close: () => new Promise((resolve) => server.close(resolve)) };
}

function newsPage(hl) {
  const items = [
    ['Spring Festival', 'Lanterns light up the harbour town all week. Bring a friend and collect festival tokens.'],
    ['Patch notes', 'A smoother mount system, new hairstyles and fixes for the desert quests.'],
    ['Guild cup', 'Sign-ups for the autumn guild cup are open until Sunday.'],
  ];
  return `<!doctype html><html lang="${hl}"><meta charset="utf-8"><title>News</title>
<style>
body { margin: 0; font: 14px/1.5 sans-serif; color: #13294b; background: #fffdf8; }
header { padding: 22px 26px 18px; background: linear-gradient(135deg, #f7d78f, #f2c46d 45%, #e6a93d); }
h1 { margin: 0; font-size: 22px; } header p { margin: 4px 0 0; }
article { margin: 14px 26px; padding: 12px 16px; border-radius: 12px; background: #eef4fb; }
h2 { margin: 0 0 4px; font-size: 15px; } a { color: #1f3d6b; font-weight: bold; }
</style>
<header><h1>Brelix news</h1><p>What's happening in the world of Brelix</p></header>
${items.map(([h, p]) => `<article><h2>${h}</h2><p>${p} <a href="https://brelix.example/news">Read more</a></p></article>`).join('\n')}
</html>`;
}
