// Draws every stage, view and dialog of the page at the window's size
// (820 × 680) into PNG files, for looking at by eye.
// Usage: node tests/page/screenshots.mjs [output folder, default /tmp/qvl-page-shots]
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { launch, openPage, dive, DEVICE_BLE, DEVICE_SERIAL, SIGNED_OUT } from './harness.mjs';

const out = process.argv[2] || '/tmp/qvl-page-shots';
await mkdir(out, { recursive: true });
const browser = await launch();
const NOW = Date.UTC(2026, 7, 20, 12);

const catalogue = [
  { vendor: 'Suunto', product: 'D5', transports: ['ble', 'usb'], route: 'direct', note: null },
  { vendor: 'Suunto', product: 'Vyper', transports: ['serial'], route: 'direct', note: 'Needs the Suunto USB cable.' },
  { vendor: 'Suunto', product: 'Ocean', transports: [], route: 'file', note: null },
  { vendor: 'Shearwater', product: 'Teric', transports: ['ble'], route: 'direct', note: null },
  { vendor: 'Mares', product: 'Smart Apnea', transports: ['serial'], route: 'direct', note: null },
];
const pairs = [['Suunto', 'D4i'], ['Suunto', 'D6i'], ['Mares', 'Smart Apnea'], ['Mares', 'Nemo Apneist'], ['Cressi', 'Goa']];
const dives = Array.from({ length: 14 }, (_, i) => dive(i + 1, {
  start_ts: NOW / 1000 - (14 - i) * 86400 * 1.7,
  utc_offset_s: 7200,
  max_depth_m: [27.4, 12, 2.1, 41.8][i % 4],
  duration_s: [95, 182, 15, 240][i % 4],
  discipline: i % 3 ? 'CWT' : null,
  existing: i < 3,
}));

async function shot(name, options, act) {
  const d = await openPage(browser, { clock: NOW, ...options });
  await d.waitForCalls('auth_status');
  await d.page.waitForTimeout(150);
  if (act) await act(d);
  await d.page.evaluate(() => document.fonts.ready);
  await d.page.screenshot({ path: path.join(out, name + '.png') });
  if (d.errors.length) console.error(name, d.errors);
  await d.close();
}

const ready = { discover: { value: [DEVICE_BLE, DEVICE_SERIAL] }, supported_models: { value: catalogue } };

await shot('01-welcome', { answers: { auth_status: { value: SIGNED_OUT }, supported_models: { value: catalogue } } });
await shot('02-searching', { answers: { discover: { value: [] } } });
await shot('03-found', { answers: ready });
await shot('04-picker', { answers: { ...ready, serial_models: { value: pairs } }, storage: { lastModel: ['Mares', 'Smart Apnea'] } },
  async (d) => {
    await d.page.click('.device >> nth=1');
    await d.page.waitForSelector('#picker-list [data-model]');
  });
await shot('05-reading', { answers: { ...ready, download_dives: { hold: true } } }, async (d) => {
  await d.page.click('.device');
  await d.emit('import-progress', { phase: 'downloading', current: 7, maximum: 19, dives: 7 });
});
await shot('06-no-new', { answers: ready }, (d) => d.page.click('.device'));
await shot('07-read-failed', { answers: { ...ready, download_dives: { error: 'download failed: the device did not answer — wake it and try again' } } },
  async (d) => {
    await d.page.click('.device');
    await d.page.waitForSelector('#back-row:visible');
  });
await shot('08-review', { answers: { ...ready, download_dives: { value: dives } }, storage: { ruleDepthOn: true } }, async (d) => {
  await d.page.click('.device');
  await d.page.waitForSelector('#stage-review:visible');
});
await shot('09-review-scrolled', { answers: { ...ready, download_dives: { value: dives } } }, async (d) => {
  await d.page.click('.device');
  await d.page.waitForSelector('#stage-review:visible');
  await d.page.mouse.wheel(0, 600);
  await d.page.waitForTimeout(100);
});
await shot('10-done', { answers: { ...ready, download_dives: { value: dives }, upload_selected: { value: { imported: 9, duplicates: 2, filtered: 1, errors: 0, session_id: 'x' } } } },
  async (d) => {
    await d.page.click('.device');
    await d.page.click('#import-btn');
    await d.page.waitForSelector('#stage-done:visible');
  });
await shot('11-watches', { answers: ready }, async (d) => {
  await d.page.click('#tab-watches');
  await d.page.fill('#watch-search', 'suunto');
});
await shot('12-watches-sync', { answers: ready }, async (d) => {
  await d.page.click('#tab-watches');
  await d.page.fill('#watch-search', 'd5');
});
await shot('13-help', { answers: { ...ready, diagnostics: { value: '12:00:01 Quorvale Connector v0.2.4 linux x86_64\n12:00:02 discover: 2 devices' } } },
  async (d) => {
    await d.page.click('#tab-help');
    await d.page.click('#log-show');
  });
await shot('14-crash-and-update', { answers: { ...ready, crash_pending: { value: 'PANIC on thread engine: index out of range' }, check_update: { value: '0.3.0' } } });
await shot('15-expired', { answers: { ...ready, ensure_session: { value: false } } }, (d) => d.page.click('.device'));
await shot('16-windows-welcome', { userAgent: 'Mozilla/5.0 (Windows NT 10.0; Win64; x64)', answers: ready });
await shot('17-account-menu', { answers: ready }, (d) => d.page.click('#avatar'));
await browser.close();
console.log('written to ' + out);
