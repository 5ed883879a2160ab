// Around the import flow: the Watches view, the log tools, the crash note and
// the update banner.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openPage, SIGNED_OUT } from './harness.mjs';

let browser;
before(async () => {
  browser = await launch();
});
after(() => browser.close());

const row = (vendor, product, transports, route = 'direct', note = null) => ({ vendor, product, transports, route, note });
const CATALOGUE = [
  row('Suunto', 'D5', ['ble', 'usb']),
  row('Suunto', 'EON Core', ['ble', 'usb']),
  row('Suunto', 'Vyper', ['serial'], 'direct', 'Needs the <b>Suunto USB cable</b>.'),
  row('Suunto', 'Ocean', [], 'file'),
  row('Shearwater', 'Teric', ['ble']),
  row('Shearwater', 'Perdix', ['ble']),
  row('Shearwater', 'Petrel', ['ble']),
  row('Shearwater', 'Peregrine', ['ble']),
  row('Garmin', 'Descent Mk3', ['usb']),
  row('Apeks', 'DSX <2>', [], 'file', 'Export from the Apeks app.'),
];

async function watches(options = {}) {
  const answers = Object.assign({ supported_models: { value: CATALOGUE } }, options.answers);
  const d = await openPage(browser, { ...options, answers });
  await d.page.click('#tab-watches');
  return d;
}

async function search(d, query) {
  await d.page.fill('#watch-search', query);
  return d.page.locator('#verdict').evaluate((v) => Array.from(v.querySelectorAll('.verdict'), (x) => x.innerText.replace(/\s+/g, ' ').trim()));
}

test('the catalogue loads once and gives both counts', async () => {
  const d = await watches({ answers: { auth_status: { value: SIGNED_OUT } } });
  await d.page.waitForSelector('#catalogue .vendor');
  assert.equal(await d.text('#catalogue-count'), '10 models from 4 brands, and the list comes from the app itself.');
  assert.equal(await d.text('#welcome-count'), '10 models, 4 brands');
  await d.page.click('#tab-import');
  await d.page.click('#tab-watches');
  assert.equal((await d.calls('supported_models')).length, 1);
  assert.deepEqual(await d.page.locator('#catalogue .vendor h3').allTextContents(), ['Suunto', 'Shearwater', 'Garmin', 'Apeks']);
  await d.close();
});

test('a failed catalogue shows its error and is asked again when the view is shown', async () => {
  const d = await openPage(browser, { answers: { supported_models: [{ error: 'engine failed to start' }, { value: CATALOGUE }] } });
  assert.equal(await d.text('#welcome-count'), '350+ models, 40+ brands');
  await d.page.click('#tab-watches');
  await d.waitForCalls('supported_models', 2);
  await d.page.waitForSelector('#catalogue .vendor');
  await d.close();

  const e = await openPage(browser, { answers: { supported_models: { error: 'engine failed to start' } } });
  await e.page.click('#tab-watches');
  await e.page.waitForSelector('#catalogue .error');
  assert.equal(await e.text('#catalogue .error'), 'engine failed to start');
  await e.close();
});

test('verdicts', async (t) => {
  const d = await watches();
  await d.page.waitForSelector('#catalogue .vendor');
  await t.test('four hits name three and one more', async () => {
    const [verdict] = await search(d, 'shearwater');
    assert.equal(verdict, '✓ Yes — Shearwater Teric, Shearwater Perdix, Shearwater Petrel and 1 more. ' +
      'Connects over Bluetooth. Plug it in or wake it up, then press Scan on the Import tab. ' +
      'Check the name matches yours — different brands reuse model names.');
  });
  await t.test('no match echoes the trimmed query as typed', async () => {
    const [verdict] = await search(d, '  Nemo Wide ');
    assert.match(verdict, /^· No match for “Nemo Wide”\. Try just the model name without the brand/);
    assert.equal(await d.page.locator('#verdict b').textContent(), 'UDDF');
    assert.equal(await d.text('#catalogue'), 'Nothing matches that.');
  });
  await t.test('different roads are split', async () => {
    const verdicts = await search(d, 'suunto');
    assert.equal(verdicts.length, 2, 'no sync offer when the roads differ');
    assert.match(verdicts[0], /^✓ Yes — Suunto D5, Suunto EON Core, Suunto Vyper and 1 more\. Connects over Bluetooth, USB or its cable\./);
    assert.equal(verdicts[1], '⇄ Suunto watches take different roads — check which is yours: ' +
      'D5, EON Core, Ocean sync automatically once your Suunto account is connected on quorvale — no cable, no this app. ' +
      'Vyper are read by this app — plug in or wake the watch and scan.');
  });
  await t.test('a file-only model', async () => {
    const [verdict] = await search(d, 'dsx');
    assert.equal(verdict, '→ Apeks DSX <2> — supported, but not through this app. Export from the Apeks app.');
    assert.equal(await d.page.locator('#catalogue .model-chip.file').count(), 1);
    assert.equal(await d.text('#catalogue .model-chip .badge'), 'Via file');
  });
  await t.test('notes are placed as they are, other texts escaped', async () => {
    await search(d, 'vyper');
    assert.equal(await d.page.locator('#verdict .vnote b').textContent(), 'Suunto USB cable');
    assert.equal(await d.page.getAttribute('#catalogue .model-chip', 'title'), 'Needs the <b>Suunto USB cable</b>.');
    assert.equal(await d.text('#catalogue .model-chip .badge'), 'Cable');
    assert.equal(await d.page.locator('#catalogue mark').textContent(), 'Vyper');
  });
  await t.test('an empty query shows no verdict', async () => {
    assert.deepEqual(await search(d, '   '), []);
    assert.equal(await d.page.locator('#catalogue .model-chip').count(), CATALOGUE.length);
  });
  await d.close();
});

test('the Suunto sync offer in a verdict', async (t) => {
  for (const connected of [false, true]) {
    await t.test('connected ' + connected, async () => {
      const d = await watches({ answers: { suunto_status: { value: { available: true, connected } } } });
      await d.page.waitForSelector('#catalogue .vendor');
      const verdicts = await search(d, 'eon');
      assert.equal(verdicts.length, 2);
      assert.match(verdicts[1], /This one can skip the cable entirely\. It syncs to the Suunto app on your phone/);
      const asked = (await d.calls('suunto_status')).length;
      await d.page.click('#suunto-sync-btn');
      await d.waitForCalls('open_suunto_connect');
      await d.waitForCalls('suunto_status', asked + 1);
      await d.settle();
      const text = await d.text('#suunto-sync-text');
      if (connected) {
        assert.match(text, /^Your Suunto account is already connected/);
        assert.equal(await d.text('#suunto-sync-btn'), 'Open quorvale');
      } else {
        assert.match(text, /^It syncs to the Suunto app/);
        assert.equal(await d.text('#suunto-sync-btn'), 'Set up Suunto sync');
      }
      await d.close();
    });
  }
});

test('log tools: show the log and send a report', async (t) => {
  await t.test('show and hide the log', async () => {
    const d = await openPage(browser, { answers: { diagnostics: { value: '12:00:01 <connector> started' } } });
    await d.page.click('#tab-help');
    await d.page.click('#log-show');
    await d.page.waitForSelector('#log-box:visible');
    assert.equal(await d.text('#log-box'), '12:00:01 <connector> started');
    await d.page.click('#log-show');
    assert.equal(await d.visible('#log-box'), false);
    assert.equal((await d.calls('diagnostics')).length, 1);
    await d.close();
  });
  const cases = [
    { name: 'sent', note: 'D5 never appears', answer: { value: null }, expect: '✓ Sent — thank you' },
    { name: 'blank note', note: '   ', answer: { value: null }, sent: '', expect: '✓ Sent — thank you' },
    { name: 'failed', note: '', answer: { error: 'sign in first — reports are attached to your account' }, expect: 'sign in first — reports are attached to your account' },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const d = await openPage(browser, { answers: { send_diagnostics: { hold: true } } });
      await d.page.click('#tab-help');
      await d.page.fill('#report-note', c.note);
      await d.page.click('#report-send');
      assert.equal(await d.page.isDisabled('#report-send'), true);
      assert.equal(await d.text('#report-status'), 'Sending…');
      await d.release('send_diagnostics', c.answer);
      await d.page.waitForFunction(() => !document.getElementById('report-send').disabled);
      assert.ok((await d.text('#report-status')).startsWith(c.expect));
      assert.deepEqual((await d.calls('send_diagnostics'))[0].args, { note: c.sent ?? c.note });
      await d.close();
    });
  }
});

test('the crash note at start', async (t) => {
  const cases = [
    { name: 'nothing to report', pending: '', shown: false },
    { name: 'a failed check', pending: { error: 'x' }, shown: false },
    { name: 'a panic line', pending: 'PANIC on thread engine: index out of range', shown: true, text: 'PANIC on thread engine: index out of range' },
    { name: 'no panic recorded', pending: 'The app closed unexpectedly.', shown: true, text: 'Sending the details tells us what went wrong — no dive data, just the app\'s own log.' },
    { name: 'sent automatically', pending: 'PANIC x', auto: true, send: { value: null }, shown: true, text: 'Details of it were sent automatically, as you asked. Thank you.', dismiss: 'OK', sendVisible: false },
    { name: 'automatic send failed', pending: 'PANIC x', auto: true, send: { error: 'offline' }, shown: true, text: 'The app closed unexpectedly. Sending the report did not work this time — it will be offered again next time you open the app.', dismiss: 'Not now', sendVisible: true },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const answers = { crash_pending: typeof c.pending === 'string' ? { value: c.pending } : c.pending };
      if (c.send) answers.send_crash_report = c.send;
      const d = await openPage(browser, { answers, storage: c.auto ? { autoCrashReports: true } : {} });
      await d.waitForCalls('crash_pending');
      if (c.auto) await d.waitForCalls('send_crash_report');
      await d.settle();
      assert.equal(await d.visible('#crash-note'), c.shown);
      if (c.text) assert.equal(await d.text('#crash-text'), c.text);
      if (c.auto) assert.deepEqual((await d.calls('send_crash_report'))[0].args, { auto: true });
      if (c.dismiss) assert.equal(await d.text('#crash-dismiss'), c.dismiss);
      if (c.sendVisible !== undefined) assert.equal(await d.visible('#crash-send'), c.sendVisible);
      await d.close();
    });
  }
});

test('sending crash details', async (t) => {
  await t.test('success with the automatic box ticked', async () => {
    const d = await openPage(browser, { answers: { crash_pending: { value: 'PANIC x' }, send_crash_report: { hold: true } } });
    await d.page.waitForSelector('#crash-note:visible');
    await d.page.check('#crash-auto');
    await d.page.click('#crash-send');
    assert.equal(await d.text('#crash-send'), 'Sending…');
    assert.equal(await d.pref('autoCrashReports'), true, 'stored before the send');
    await d.release('send_crash_report', { value: null });
    await d.page.waitForSelector('#crash-note.good');
    assert.equal(await d.text('#crash-text'), 'Sent — thank you. That is exactly what we need to find it.');
    assert.equal(await d.visible('#crash-send'), false);
    assert.equal(await d.text('#crash-dismiss'), 'Close');
    assert.deepEqual((await d.calls('send_crash_report'))[0].args, { auto: false });
    await d.close();
  });
  await t.test('signed out, then sign in and send', async () => {
    const d = await openPage(browser, {
      answers: {
        crash_pending: { value: 'PANIC x' },
        send_crash_report: [{ error: 'sign in first — reports are attached to your account' }, { value: null }],
      },
    });
    await d.page.waitForSelector('#crash-note:visible');
    await d.page.click('#crash-send');
    await d.page.waitForSelector('#crash-note.amber');
    assert.equal(await d.text('#crash-text'), 'Not sent — you are signed out. Sign in and it will go, or press Not now and it will be offered again next time.');
    assert.equal(await d.text('#crash-send'), 'Sign in and send');
    assert.equal(await d.pref('autoCrashReports'), undefined);
    await d.page.click('#crash-send');
    await d.waitForCalls('send_crash_report', 2);
    assert.deepEqual((await d.calls('sign_in')).map((c) => c.args), [{ provider: null }]);
    await d.page.waitForSelector('#crash-note.good');
    await d.close();
  });
  await t.test('another failure offers to try again', async () => {
    const d = await openPage(browser, { answers: { crash_pending: { value: 'PANIC x' }, send_crash_report: { error: 'report failed: 500' } } });
    await d.page.waitForSelector('#crash-note:visible');
    await d.page.click('#crash-send');
    await d.page.waitForSelector('#crash-note.amber');
    assert.equal(await d.text('#crash-text'), 'Not sent. report failed: 500 — it will be offered again next time.');
    assert.equal(await d.text('#crash-send'), 'Try again');
    assert.equal(await d.page.isEnabled('#crash-send'), true);
    await d.page.click('#crash-dismiss');
    await d.waitForCalls('dismiss_crash_report');
    assert.equal(await d.visible('#crash-note'), false);
    await d.close();
  });
});

test('the quiet update check', async (t) => {
  const cases = [
    { name: 'a new version', answer: { value: '0.3.0' }, banner: true },
    { name: 'up to date', answer: { value: '' }, banner: false },
    { name: 'offline', answer: { error: 'feed unreachable' }, banner: false },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const d = await openPage(browser, { answers: { check_update: c.answer } });
      await d.waitForCalls('check_update');
      await d.settle();
      assert.equal(await d.visible('#update-banner'), c.banner);
      if (c.banner) assert.equal(await d.text('#update-text'), 'A new version (0.3.0) is ready.');
      await d.page.click('#tab-help');
      assert.equal(await d.text('#update-status'), '', 'the quiet check says nothing');
      await d.close();
    });
  }
  await t.test('again every four hours', async () => {
    const d = await openPage(browser, { clock: Date.now() });
    await d.waitForCalls('check_update');
    await d.page.clock.runFor(4 * 3600 * 1000);
    await d.waitForCalls('check_update', 2);
    await d.close();
  });
});

test('the manual update check always reports', async (t) => {
  const cases = [
    { name: 'newer', answer: { value: '0.3.0' }, status: '0.3.0 available', banner: true },
    { name: 'up to date', answer: { value: '' }, status: '✓ You’re up to date', banner: false },
    { name: 'failed', answer: { error: 'HTTP 503' }, status: 'Couldn’t reach the update server — try again later.', banner: false },
    { name: 'a newer release for other systems only', answer: { error: 'no update is available for this system' }, status: 'No update is available for this system.', banner: false },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const d = await openPage(browser, { answers: { check_update: [{ value: '' }, { hold: true }] } });
      await d.waitForCalls('check_update');
      await d.page.click('#tab-help');
      await d.page.click('#check-update');
      assert.equal(await d.page.isDisabled('#check-update'), true);
      assert.equal(await d.text('#update-status'), 'Checking…');
      await d.release('check_update', c.answer);
      await d.page.waitForFunction(() => !document.getElementById('check-update').disabled);
      assert.equal(await d.text('#update-status'), c.status);
      assert.equal(await d.visible('#update-banner'), c.banner);
      await d.close();
    });
  }
});

test('installing an update that fails', async () => {
  const d = await openPage(browser, { answers: { check_update: { value: '0.3.0' }, install_update: { hold: true } } });
  await d.page.waitForSelector('#update-banner:visible');
  await d.page.click('#update-now');
  assert.equal(await d.text('#update-now'), 'Updating…');
  assert.equal(await d.page.isDisabled('#update-now'), true);
  assert.equal(await d.text('#update-note'), 'Downloading — the app will close and reopen by itself.');
  await d.release('install_update', { error: 'signature does not verify' });
  await d.page.waitForFunction(() => !document.getElementById('update-now').disabled);
  assert.equal(await d.text('#update-now'), 'Try again');
  assert.equal(await d.text('#update-note'), 'That didn\'t work: signature does not verify');
  await d.close();
});
