// Compiled into the test build only: records what the page's policy lets through.
window.violations = [];
addEventListener('securitypolicyviolation', (event) => window.violations.push(event.violatedDirective));
window.externalRan = true;
try {
  window.evalRan = eval('true');
} catch {
  window.evalRan = false;
}
// A connection anywhere but the bridge must be refused by the policy, not by the network.
fetch('https://127.0.0.1:1/elsewhere').catch(() => {});
