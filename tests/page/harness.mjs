// Opens the import page in headless Chromium with the fake native side in
// place of the shell's script object. Each test file gets one browser; each
// test its own context, so local storage starts empty unless the test seeds it.
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const UI_DIR = path.resolve(here, '../../app/ui');
const ORIGIN = 'http://qvl.page';
// The one outside address the tests let through: a profile picture.
export const PICTURES = 'https://pictures.example';
const PIXEL = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');
const TYPES = { '.html': 'text/html', '.woff2': 'font/woff2', '.mjs': 'text/javascript' };

export const SIGNED_IN = { signed_in: true, email: 'maya@example.org', avatar_url: '', name: 'Maya Reef' };
export const SIGNED_OUT = { signed_in: false, email: '', avatar_url: '', name: '' };

// What the fake answers when a test says nothing else.
export function defaultAnswers() {
  return {
    sign_in: { value: SIGNED_IN },
    sign_out: { value: SIGNED_OUT },
    auth_status: { value: SIGNED_IN },
    cancel_sign_in: { value: null },
    ensure_session: { value: true },
    session_state: { value: 'valid' },
    discover: { hold: true },
    serial_models: { value: [] },
    supported_models: { value: [] },
    download_dives: { value: [] },
    upload_selected: { value: { imported: 0, duplicates: 0, filtered: 0, errors: 0, session_id: null } },
    commit_bookmark: { value: true },
    cached_dives: { value: [] },
    send_diagnostics: { value: null },
    send_crash_report: { value: null },
    crash_pending: { value: '' },
    dismiss_crash_report: { value: null },
    diagnostics: { value: '' },
    app_version: { value: '0.2.4' },
    suunto_status: { value: { available: false, connected: false } },
    open_webapp: { value: null },
    open_suunto_connect: { value: null },
    open_feedback_email: { value: null },
    check_update: { value: '' },
    install_update: { hold: true },
  };
}

let fakeSource;

export async function launch() {
  fakeSource = fakeSource || (await readFile(path.join(here, 'fake-native.js'), 'utf8'));
  return chromium.launch({
    executablePath: process.env.QVL_CHROMIUM || '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

// Opens the page. Options: answers (merged over the defaults), storage (qvl.*
// entries as values, written as JSON), userAgent, clock (a time to install
// before load), viewport.
export async function openPage(browser, options = {}) {
  const context = await browser.newContext({
    viewport: options.viewport || { width: 820, height: 680 },
    userAgent: options.userAgent,
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  const outside = [];
  await page.route('**/*', async (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== ORIGIN) {
      outside.push({ url: url.href, headers: route.request().headers() });
      if (url.origin === PICTURES) return route.fulfill({ status: 200, body: PIXEL, contentType: 'image/png' });
      return route.abort();
    }
    const file = path.join(UI_DIR, decodeURIComponent(url.pathname));
    try {
      const body = await readFile(file);
      return route.fulfill({ status: 200, body, contentType: TYPES[path.extname(file)] || 'application/octet-stream' });
    } catch {
      return route.fulfill({ status: 404, body: '' });
    }
  });
  const answers = Object.assign(defaultAnswers(), options.answers || {});
  const storage = {};
  for (const [key, value] of Object.entries(options.storage || {})) {
    storage['qvl.' + key] = typeof value === 'string' && options.rawStorage ? value : JSON.stringify(value);
  }
  await page.addInitScript({
    content: `(() => {
      const seed = ${JSON.stringify(storage)};
      if (!sessionStorage.getItem('qvl-seeded')) {
        for (const [k, v] of Object.entries(seed)) localStorage.setItem(k, v);
        sessionStorage.setItem('qvl-seeded', '1');
      }
      (${fakeSource})(${JSON.stringify({ answers })});
    })();`,
  });
  if (options.clock !== undefined) await page.clock.install({ time: options.clock });
  await page.goto(ORIGIN + '/import.html');
  return new PageDriver(page, errors, outside);
}

export class PageDriver {
  constructor(page, errors, outside) {
    this.page = page;
    this.errors = errors;
    this.outside = outside;
  }

  // Every call so far, or those of one command: [{ name, args }].
  async calls(name) {
    const all = await this.page.evaluate(() => window.__fake.calls);
    return name ? all.filter((c) => c.name === name) : all;
  }

  async callNames() {
    return (await this.calls()).map((c) => c.name);
  }

  async waitForCalls(name, count = 1) {
    await this.page.waitForFunction(([n, k]) => window.__fake.calls.filter((c) => c.name === n).length >= k,
      [name, count]);
    return this.calls(name);
  }

  // Waits until every answered call has reached the page and what it set off has run.
  async settle() {
    for (let round = 0; round < 20; round++) {
      await this.page.waitForFunction(() => window.__fake.pending === 0);
      const quiet = await this.page.evaluate(() => new Promise((resolve) => {
        setTimeout(() => requestAnimationFrame(() => resolve(window.__fake.pending === 0)), 0);
      }));
      if (quiet) return;
    }
    throw new Error('the page kept calling');
  }

  async waitForHeld(name) {
    await this.page.waitForFunction((n) => window.__fake.heldCount(n) > 0, name);
  }

  set(name, answer) {
    return this.page.evaluate(([n, a]) => window.__fake.set(n, a), [name, answer]);
  }

  async release(name, answer) {
    await this.waitForHeld(name);
    await this.page.evaluate(([n, a]) => window.__fake.release(n, a), [name, answer]);
  }

  // Emits and waits for the next frame, where the page draws what arrived.
  emit(event, payload) {
    return this.page.evaluate(([e, p]) => {
      window.__fake.emit(e, p);
      return new Promise((resolve) => requestAnimationFrame(() => resolve()));
    }, [event, payload]);
  }

  text(selector) {
    return this.page.locator(selector).textContent();
  }

  visible(selector) {
    return this.page.locator(selector).isVisible();
  }

  pref(key) {
    return this.page.evaluate((k) => {
      const raw = localStorage.getItem('qvl.' + k);
      return raw === null ? undefined : JSON.parse(raw);
    }, key);
  }

  // The screen's pixels in a rectangle of the page: { width, height, data } with
  // data as RGBA bytes, row by row.
  async pixels(clip) {
    const png = await this.page.screenshot({ clip });
    return this.page.evaluate(async (data) => {
      const img = new Image();
      img.src = 'data:image/png;base64,' + data;
      await img.decode();
      const canvas = document.createElement('canvas');
      canvas.width = img.width;
      canvas.height = img.height;
      const g = canvas.getContext('2d');
      g.drawImage(img, 0, 0);
      return { width: img.width, height: img.height, data: Array.from(g.getImageData(0, 0, img.width, img.height).data) };
    }, png.toString('base64'));
  }

  // Makes the page believe the window was hidden or shown again.
  setHidden(hidden) {
    return this.page.evaluate((h) => {
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (h ? 'hidden' : 'visible') });
      document.dispatchEvent(new Event('visibilitychange'));
    }, hidden);
  }

  close() {
    return this.page.context().close();
  }
}

// A dive row as download_dives answers it.
export function dive(number, fields = {}) {
  return Object.assign({
    number,
    start_ts: 1785744000 + number * 3600,
    utc_offset_s: 0,
    duration_s: 120,
    max_depth_m: 20,
    samples: 60,
    discipline: null,
    existing: false,
  }, fields);
}

export const DEVICE_BLE = { id: 'ble:AA:BB:CC:DD:EE:01', label: 'Perdix 2 4F2A', vendor: 'Shearwater', product: 'Perdix 2', transport: 'ble' };
export const DEVICE_SERIAL = { id: 'serial:/dev/ttyUSB0', label: 'FT232R USB UART', vendor: '', product: '', transport: 'serial' };
