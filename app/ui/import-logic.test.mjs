// Runs the import page's own script against a minimal imitation of a document
// and checks its duration and depth labels, skip rules and date windows.
// Usage: node import-logic.test.mjs   (exit status 1 when a check fails)
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const html = readFileSync(new URL('./import.html', import.meta.url), 'utf8');
const scripts = [...html.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => m[1]);
if (scripts.length !== 1) throw new Error('expected one inline script, found ' + scripts.length);

function element() {
  return {
    hidden: false, textContent: '', innerHTML: '', value: '', checked: false, disabled: false,
    dataset: {}, style: {},
    classList: { add() {}, remove() {}, toggle() {}, contains: () => false },
    setAttribute() {}, removeAttribute() {}, getAttribute: () => null, addEventListener() {},
    appendChild() {}, focus() {}, scrollIntoView() {}, closest: () => null,
    querySelector: () => null, querySelectorAll: () => [],
  };
}

const elements = new Map();
const storage = new Map();
const sandbox = {
  document: {
    hidden: false,
    getElementById(id) {
      if (!elements.has(id)) elements.set(id, element());
      return elements.get(id);
    },
    createElement: element,
    querySelector: () => null,
    querySelectorAll: () => [],
    addEventListener() {},
  },
  navigator: { userAgent: 'node' },
  localStorage: {
    getItem: (k) => (storage.has(k) ? storage.get(k) : null),
    setItem: (k, v) => storage.set(k, String(v)),
  },
  qvl: { invoke: () => new Promise(() => {}), listen: () => Promise.resolve(() => {}) },
  setTimeout: () => 0, clearTimeout() {}, setInterval: () => 0, clearInterval() {},
  addEventListener() {}, requestAnimationFrame: () => 0, innerHeight: 680,
  console,
};
sandbox.window = sandbox;
vm.createContext(sandbox);
vm.runInContext(scripts[0], sandbox, { filename: 'import.html' });
const page = sandbox;

let failures = 0;
function check(name, actual, expected) {
  const ok = JSON.stringify(actual) === JSON.stringify(expected);
  if (!ok) failures++;
  console.log((ok ? 'ok     ' : 'FAILED ') + name + (ok ? '' : ': got ' + JSON.stringify(actual) +
      ', expected ' + JSON.stringify(expected)));
}

// Labels.
check('95 s reads 1:35', page.durationLabel(95), '1:35');
check('8 s reads 0:08', page.durationLabel(8), '0:08');
check('27.4 m reads 27.4 m', page.depthLabel(27.4, false), '27.4 m');
check('a depth in feet ends with ft', page.depthLabel(27.4, true), '90 ft');

// Skip rules.
const at = (depth, seconds) => ({ max_depth_m: depth, duration_s: seconds });
const depth20 = page.makeRules(true, '20', false, '', false);
check('depth rule 20 m keeps 27.4 m', page.passesRules(at(27.4, 100), depth20), true);
check('depth rule 20 m filters 12 m', page.passesRules(at(12, 100), depth20), false);
const feet60 = page.makeRules(true, '60', false, '', true);
check('60 ft keeps a 20 m dive', page.passesRules(at(20, 100), feet60), true);
check('60 ft filters a 15 m dive', page.passesRules(at(15, 100), feet60), false);
const dur60 = page.makeRules(false, '', true, '60', false);
check('duration rule 60 filters 40 s', page.passesRules(at(30, 40), dur60), false);
check('duration rule 60 keeps 90 s', page.passesRules(at(30, 90), dur60), true);
check('equal duration passes', page.passesRules(at(30, 60), dur60), true);
const off = page.makeRules(false, '20', false, '60', false);
check('both rules off keep everything', page.passesRules(at(0.5, 3), off), true);
check('an empty depth field means 0', page.makeRules(true, '', false, '', false).minDepthM, 0);

// Date windows, with "now" at 2026-08-20 12:00 UTC.
const now = Date.UTC(2026, 7, 20, 12) / 1000;
const daysAgo = (d) => ({ start_ts: now - d * 86400, utc_offset_s: 0 });
const inRange = (range, dive, from = '', to = '') =>
  page.inWindow(dive, page.dateWindow(range, from, to, now));
check('all time keeps a dive from 1970', inRange('all', { start_ts: 3600, utc_offset_s: 0 }), true);
check('last 7 days keeps a 2-day-old dive', inRange('week', daysAgo(2)), true);
check('last 7 days drops a 30-day-old dive', inRange('week', daysAgo(30)), false);
check('last 30 days keeps a 20-day-old dive', inRange('month', daysAgo(20)), true);
check('between with no dates keeps everything', inRange('custom', { start_ts: 0, utc_offset_s: 0 }), true);
const clock = (d, h, offset = 0) => ({ start_ts: Date.UTC(2026, 7, d, h) / 1000 - offset, utc_offset_s: offset });
check('between keeps 10:00 on 3 August', inRange('custom', clock(3, 10), '2026-08-01', '2026-08-05'), true);
check('between keeps 22:00 on 5 August', inRange('custom', clock(5, 22, 7200), '2026-08-01', '2026-08-05'), true);
check('between drops 7 August', inRange('custom', clock(7, 9), '2026-08-01', '2026-08-05'), false);
check('between drops the day before', inRange('custom', clock(1, 0, -3600), '2026-08-02', ''), false);

// Accounted dives: in the logbook or filtered, whether shown or not.
const list = [
  { number: 1, max_depth_m: 30, duration_s: 100, existing: true },
  { number: 2, max_depth_m: 2, duration_s: 100, existing: false },
  { number: 3, max_depth_m: 30, duration_s: 100, existing: false },
];
check('accounted list', page.accountedNumbers(list, page.makeRules(true, '3', false, '', false)), [1, 2]);

console.log(failures ? failures + ' check(s) failed' : 'all checks passed');
if (failures) process.exitCode = 1;
