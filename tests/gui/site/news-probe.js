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
  event.source.postMessage({ probe: results }, '*');
});
parent.postMessage({ type: 'ready' }, '*');
