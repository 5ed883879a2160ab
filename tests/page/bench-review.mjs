// Benchmark: drawing a review list of 5,000 dives and redrawing it after a
// rule change, in headless Chromium. Each figure includes the style and
// layout work the change causes (read back synchronously). Not run by CTest.
// Usage: node tests/page/bench-review.mjs [rounds, default 15]
import { launch, openPage, dive, DEVICE_BLE } from './harness.mjs';

const ROUNDS = Number(process.argv[2] || 15);
const COUNT = 5000;
const list = Array.from({ length: COUNT }, (_, i) => dive(i + 1, {
  start_ts: 1700000000 + i * 5400,
  max_depth_m: 1 + (i % 60),
  duration_s: 10 + (i % 240),
  discipline: i % 4 ? 'CWT' : null,
  existing: i % 7 === 0,
}));

const browser = await launch();
const d = await openPage(browser, { answers: { discover: { value: [DEVICE_BLE] }, download_dives: { value: list } } });
await d.page.click('.device');
await d.page.waitForSelector('#stage-review:visible');

const figures = await d.page.evaluate((rounds) => {
  const settle = () => document.body.getBoundingClientRect().height;
  const time = (fn) => {
    const t0 = performance.now();
    fn();
    settle();
    return performance.now() - t0;
  };
  const draw = [];
  const redraw = [];
  const tick = [];
  const box = document.getElementById('rule-depth-on');
  for (let i = 0; i < rounds; i++) {
    draw.push(time(() => drawReview()));
    redraw.push(time(() => box.click()));
    tick.push(time(() => document.querySelector('#dive-rows tr:nth-child(2) td.when').click()));
  }
  const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  const rows = reviewRows.length;
  const inDocument = document.querySelectorAll('#dive-rows tr[data-i]').length;
  return { rows, inDocument, draw: median(draw), redraw: median(redraw), tick: median(tick), worstRedraw: Math.max(...redraw) };
}, ROUNDS);

console.log(`review list of ${figures.rows} dives (${figures.inDocument} rows in the document), median of ${ROUNDS} rounds:`);
console.log(`  draw                      ${figures.draw.toFixed(1)} ms`);
console.log(`  redraw after a rule change ${figures.redraw.toFixed(1)} ms (worst ${figures.worstRedraw.toFixed(1)} ms)`);
console.log(`  tick one row               ${figures.tick.toFixed(1)} ms`);
await browser.close();
