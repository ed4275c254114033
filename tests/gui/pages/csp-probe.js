// Compiled into the test build only: records what the page's policy lets through.
window.violations = [];
addEventListener('securitypolicyviolation', (event) => window.violations.push(event.violatedDirective));
window.externalRan = true;
try {
  window.evalRan = eval('true');
} catch {
  window.evalRan = false;
}
