// Runs in the page: every shown text and control that does not fit. A text line must lie inside its
// own element and every element around it, inside the window, and over no other text; a control
// must lie inside the window and over no other control. Answers one line per fault.
// Plain source without imports: the window tests send it over WebDriver too.
export function misfits() {
  const faults = [];
  const shown = (node) => !node.closest('[hidden], .sr, .sky, script, option') && getComputedStyle(node).visibility !== 'hidden';
  const name = (node) => node.tagName.toLowerCase() + (node.id ? '#' + node.id : '') +
    (node.classList.length ? '.' + [...node.classList].join('.') : '');
  const inside = (r, b) => r.left >= b.left - 0.5 && r.right <= b.right + 0.5 && r.top >= b.top - 0.5 && r.bottom <= b.bottom + 0.5;
  const meet = (a, b) => Math.min(a.right, b.right) - Math.max(a.left, b.left) > 1 && Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 1;
  const screen = { left: 0, top: 0, right: innerWidth, bottom: innerHeight };

  const lines = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const host = node.parentElement;
    if (!node.textContent.trim() || !shown(host)) continue;
    const range = document.createRange();
    range.selectNodeContents(node);
    for (const r of range.getClientRects()) if (r.width > 0) lines.push({ host, r, text: node.textContent.trim().slice(0, 40) });
  }
  for (const { host, r, text } of lines) {
    if (!inside(r, screen)) faults.push(`"${text}" leaves the window`);
    for (let box = host; box && box !== document.body; box = box.parentElement) {
      if (!inside(r, box.getBoundingClientRect())) {
        faults.push(`"${text}" overflows ${name(box)}`);
        break;
      }
    }
    // A line cut short with an ellipsis is cut off too.
    if (host.scrollWidth > host.clientWidth + 1 && getComputedStyle(host).overflowX !== 'visible') {
      faults.push(`"${text}" is cut in ${name(host)}`);
    }
  }
  for (let i = 0; i < lines.length; i++) {
    for (let j = i + 1; j < lines.length; j++) {
      if (lines[i].host !== lines[j].host && meet(lines[i].r, lines[j].r)) {
        faults.push(`"${lines[i].text}" overlaps "${lines[j].text}"`);
      }
    }
  }
  const controls = [...document.querySelectorAll('button, select, .mark')].filter(shown);
  for (const [i, control] of controls.entries()) {
    const r = control.getBoundingClientRect();
    if (!inside(r, screen)) faults.push(`${name(control)} leaves the window`);
    for (const other of controls.slice(i + 1)) {
      if (meet(r, other.getBoundingClientRect())) faults.push(`${name(control)} overlaps ${name(other)}`);
    }
  }
  return [...new Set(faults)];
}
