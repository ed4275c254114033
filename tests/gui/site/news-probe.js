// Runs in the launcher's news frame (another origin): tries every way to reach the commands
// and reports what happened to the page that asked.
const body = JSON.stringify({ on: false, volume: 0.1 });
const attempt = async (label, init) => {
  try {
    const response = await fetch('brelix-ipc://localhost/set_music', { method: 'POST', body, ...init });
    return `${label}: ${response.type} ${response.status}`;
  } catch {
    return `${label}: refused`;
  }
};
addEventListener('message', async (event) => {
  if (event.data !== 'probe') return;
  const results = [
    await attempt('cors', {}),
    await attempt('no-cors', { mode: 'no-cors' }),
    await attempt('guessed token', { headers: { 'X-Brelix-Token': '0'.repeat(64) } }),
  ];
  try {
    results.push(`top bridge: ${typeof window.top.brelix}`);
  } catch {
    results.push('top bridge: blocked');
  }
  results.push(`own bridge: ${typeof window.brelix}`);
  try {
    const page = await fetch('brelix://app/index.html');
    results.push(`app files: ${page.type === 'opaque' ? 'unreadable' : `read ${(await page.text()).length}`}`);
  } catch {
    results.push('app files: unreadable');
  }
  try {
    window.top.location.href = 'https://127.0.0.1:1/taken-over';
    results.push('top navigation: attempted');
  } catch {
    results.push('top navigation: blocked');
  }
  event.source.postMessage({ probe: results }, '*');
});
parent.postMessage({ type: 'ready' }, '*');
