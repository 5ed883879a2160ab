// Review and import: the table, date window, skip rules, units, counts,
// selection, the bookmark commit, the upload and the done screen.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openPage, dive, DEVICE_BLE, SIGNED_IN } from './harness.mjs';

let browser;
before(async () => {
  browser = await launch();
});
after(() => browser.close());

const NOW = Date.UTC(2026, 7, 20, 12);
const at = (day, hour, minute = 0) => Date.UTC(2026, 7, day, hour, minute) / 1000;
const daysAgo = (days) => NOW / 1000 - days * 86400;

// Opens a signed-in page, reads DEVICE_BLE and waits for the review.
async function review(list, options = {}) {
  const answers = Object.assign({ discover: { value: [DEVICE_BLE] }, download_dives: { value: list } }, options.answers);
  const d = await openPage(browser, { clock: NOW, ...options, answers });
  await d.page.click('.device');
  await d.page.waitForSelector('#stage-review:visible');
  return d;
}

const rowTexts = (d) => d.page.locator('#dive-rows tr').evaluateAll((rows) => rows.map((r) =>
  Array.from(r.cells).slice(1).map((c) => c.textContent.trim()).join(' | ')));
const counts = (d) => d.text('#counts');
const importLabel = (d) => d.text('#import-btn');

test('rows show the local start, depth, duration, type and status', async () => {
  const d = await review([
    dive(1, { start_ts: at(3, 8, 5), utc_offset_s: 7200, max_depth_m: 27.4, duration_s: 95, discipline: 'CWT' }),
    dive(2, { start_ts: at(4, 9), max_depth_m: 12, duration_s: 8, existing: true }),
    dive(3, { start_ts: at(5, 9), max_depth_m: null, duration_s: 3600 }),
  ]);
  assert.deepEqual(await rowTexts(d), [
    '03 Aug 202610:05 | 27.4 m | 1:35 | CWT | new',
    '04 Aug 202609:00 | 12.0 m | 0:08 | — | in logbook',
    '05 Aug 202609:00 | — | 60:00 | — | new',
  ]);
  assert.deepEqual(await d.page.locator('#dive-rows input').evaluateAll((b) => b.map((x) => [x.value, x.checked, x.disabled])),
    [['1', true, false], ['2', false, false], ['3', true, false]]);
  assert.equal(await counts(d), '3 on the watch · 2 new · 1 already in your logbook');
  assert.equal(await importLabel(d), 'Import 2');

  await d.page.click('#unit-switch');
  assert.equal(await d.text('#unit-switch'), 'ft / m');
  assert.equal(await d.text('#rule-depth-unit'), 'ft');
  assert.equal(await d.pref('imperial'), true);
  assert.equal((await rowTexts(d))[0], '03 Aug 202610:05 | 90 ft | 1:35 | CWT | new');
  await d.close();
});

test('skip rules filter, persist and count as accounted', async () => {
  const d = await review([
    dive(1, { max_depth_m: 27.4, duration_s: 90 }),
    dive(2, { max_depth_m: 12, duration_s: 90 }),
    dive(3, { max_depth_m: 30, duration_s: 40 }),
  ]);
  await d.page.fill('#rule-depth-v', '20');
  assert.equal(await d.page.isChecked('#rule-depth-on'), true, 'typing a number turns the rule on');
  assert.equal(await d.pref('ruleDepthOn'), true);
  assert.equal(await d.pref('ruleDepthV'), 20);
  let pills = await d.page.locator('#dive-rows .pill').allTextContents();
  assert.deepEqual(pills, ['new', 'filtered', 'new']);
  assert.equal(await d.page.isDisabled('#dive-rows tr:nth-child(2) input'), true);

  await d.page.check('#rule-dur-on');
  await d.page.fill('#rule-dur-v', '60');
  pills = await d.page.locator('#dive-rows .pill').allTextContents();
  assert.deepEqual(pills, ['new', 'filtered', 'filtered']);
  assert.equal(await d.pref('ruleDurV'), 60);
  assert.equal(await importLabel(d), 'Import 1');

  await d.page.fill('#rule-dur-v', '');
  assert.equal(await d.pref('ruleDurV'), 0, 'an empty field stores 0');

  await d.page.uncheck('#rule-depth-on');
  await d.page.uncheck('#rule-dur-on');
  assert.deepEqual(await d.page.locator('#dive-rows .pill').allTextContents(), ['new', 'new', 'new']);
  assert.equal(await d.pref('ruleDepthOn'), false);
  await d.close();
});

test('feet mode compares the depth rule in feet', async () => {
  const d = await review([dive(1, { max_depth_m: 20 }), dive(2, { max_depth_m: 15 })],
    { storage: { imperial: true, ruleDepthOn: true, ruleDepthV: 60 } });
  assert.deepEqual(await d.page.locator('#dive-rows .pill').allTextContents(), ['new', 'filtered']);
  await d.close();
});

test('date windows choose the rows shown', async () => {
  const list = [
    dive(1, { start_ts: 3600 }),
    dive(2, { start_ts: daysAgo(2) }),
    dive(3, { start_ts: daysAgo(20) }),
    dive(4, { start_ts: daysAgo(30) }),
    dive(5, { start_ts: at(3, 10) }),
    dive(6, { start_ts: at(5, 22) }),
    dive(7, { start_ts: at(7, 9) }),
  ];
  const d = await review(list);
  const shown = async () => (await d.page.locator('#dive-rows input').evaluateAll((b) => b.map((x) => Number(x.value))));
  assert.deepEqual(await shown(), [1, 2, 3, 4, 5, 6, 7]);
  await d.page.click('[data-range="week"]');
  assert.deepEqual(await shown(), [2]);
  assert.equal(await counts(d), '1 of 7 on the watch · 1 new · 6 outside the dates');
  await d.page.click('[data-range="month"]');
  assert.deepEqual(await shown(), [2, 3, 5, 6, 7]);
  await d.page.click('[data-range="custom"]');
  assert.equal(await d.visible('#dates'), true);
  assert.deepEqual(await shown(), [1, 2, 3, 4, 5, 6, 7], 'both dates empty keep everything');
  await d.page.fill('#date-from', '2026-08-01');
  await d.page.fill('#date-to', '2026-08-05');
  assert.deepEqual(await shown(), [5, 6]);
  assert.equal(await d.page.getAttribute('[data-range="custom"]', 'aria-pressed'), 'true');
  await d.page.click('[data-range="all"]');
  assert.equal(await d.visible('#dates'), false);
  assert.deepEqual(await shown(), [1, 2, 3, 4, 5, 6, 7]);
  await d.close();
});

test('an empty date field is drawn empty; a picked date gives the focus back, a typed one keeps it', async () => {
  const d = await review([dive(1)]);
  await d.page.click('[data-range="custom"]');
  const state = (id) => d.page.evaluate((i) => {
    const f = document.getElementById(i);
    return { empty: f.classList.contains('empty'), focused: document.activeElement === f };
  }, id);
  assert.deepEqual(await state('date-from'), { empty: true, focused: false });
  assert.deepEqual(await state('date-to'), { empty: true, focused: false });
  // A value set without keys, as the calendar sets it.
  await d.page.fill('#date-from', '2026-08-01');
  assert.deepEqual(await state('date-from'), { empty: false, focused: false });
  await d.page.focus('#date-to');
  await d.page.keyboard.type('08052026');
  assert.equal(await d.page.inputValue('#date-to'), '2026-08-05');
  assert.deepEqual(await state('date-to'), { empty: false, focused: true });
  await d.page.fill('#date-from', '');
  assert.deepEqual(await state('date-from'), { empty: true, focused: false });
  await d.close();
});

test('selection buttons, the head box and row presses', async () => {
  const d = await review([dive(1), dive(2, { existing: true }), dive(3), dive(4, { max_depth_m: 1 })],
    { storage: { ruleDepthOn: true, ruleDepthV: 3 } });
  const ticked = () => d.page.locator('#dive-rows input').evaluateAll((b) => b.filter((x) => x.checked).map((x) => Number(x.value)));
  assert.deepEqual(await ticked(), [1, 3]);
  await d.page.click('#sel-none');
  assert.deepEqual(await ticked(), []);
  assert.equal(await importLabel(d), 'Import');
  assert.equal(await d.page.isDisabled('#import-btn'), true);
  await d.page.click('#sel-all');
  assert.deepEqual(await ticked(), [1, 2, 3]);
  assert.equal(await importLabel(d), 'Import 3');
  await d.page.click('#sel-new');
  assert.deepEqual(await ticked(), [1, 3]);
  await d.page.click('#dive-rows tr:nth-child(1) td.when');
  assert.deepEqual(await ticked(), [3]);
  assert.equal(await d.page.getAttribute('#dive-rows tr:nth-child(1)', 'class'), '');
  await d.page.click('#dive-rows tr:nth-child(1) input');
  assert.deepEqual(await ticked(), [1, 3], 'a press on the box flips it once');
  await d.page.click('#dive-rows tr:nth-child(4) td.when');
  assert.deepEqual(await ticked(), [1, 3], 'a filtered row cannot be ticked');
  await d.page.click('#head-box');
  assert.deepEqual(await ticked(), [1, 2, 3]);
  await d.page.click('#head-box');
  assert.deepEqual(await ticked(), []);
  await d.page.click('#sel-new');
  await d.page.click('#rule-dur-on');
  await d.page.click('#rule-dur-on');
  assert.deepEqual(await ticked(), [1, 3], 'a redraw starts again from the defaults');
  await d.close();
});

test('the bookmark is committed only when every dive is accounted for', async (t) => {
  const cases = [
    { name: 'all in the logbook or filtered', list: [dive(1, { existing: true }), dive(2, { max_depth_m: 1 })], accounted: [1, 2] },
    { name: 'one new dive prevents it', list: [dive(1, { existing: true }), dive(2)], accounted: null },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const d = await review(c.list, { storage: { ruleDepthOn: true, ruleDepthV: 3 } });
      await d.settle();
      const calls = await d.calls('commit_bookmark');
      if (c.accounted) assert.deepEqual(calls.map((x) => x.args), [{ accounted: c.accounted }]);
      else assert.equal(calls.length, 0);
      await d.close();
    });
  }
});

test('importing sends the chosen dives, rules, site and accounted list', async () => {
  const recent = { start_ts: daysAgo(1) };
  const list = [dive(1, recent), dive(2, { ...recent, existing: true }), dive(3, { ...recent, max_depth_m: 5 }),
    dive(4, { start_ts: 3600, existing: true }), dive(5, { start_ts: 3600 })];
  const d = await review(list, {
    storage: { imperial: true, ruleDepthOn: true, ruleDepthV: 30, ruleDurOn: true, ruleDurV: 45 },
    answers: { upload_selected: { hold: true } },
  });
  await d.page.click('[data-range="week"]');
  await d.page.fill('#site', '  Blue Hole ');
  await d.page.click('#import-btn');
  const [call] = await d.waitForCalls('upload_selected');
  assert.deepEqual(Object.keys(call.args), ['numbers', 'minDepthM', 'minDurationS', 'location', 'accounted']);
  assert.deepEqual(call.args.numbers, [1]);
  assert.ok(Math.abs(call.args.minDepthM - 30 / 3.28084) < 1e-9);
  assert.equal(call.args.minDurationS, 45);
  assert.equal(call.args.location, 'Blue Hole');
  assert.deepEqual(call.args.accounted, [2, 3, 4], 'a dive outside the dates still counts');
  assert.equal(await d.page.isDisabled('#import-btn'), true, 'disabled while the upload runs');
  await d.emit('upload-progress', [25, 50]);
  assert.equal(await d.text('#upload-status'), 'Uploading 25 of 50…');
  await d.release('upload_selected', { value: { imported: 2, duplicates: 0, filtered: 0, errors: 0, session_id: 's' } });
  await d.page.waitForSelector('#stage-done:visible');
  assert.equal(await d.text('#upload-status'), '');
  await d.close();
});

test('a second press on Import while the session is checked starts no second upload', async () => {
  const d = await review([dive(1)], { answers: { ensure_session: [{ value: true }, { hold: true }] } });
  await d.page.click('#import-btn');
  await d.waitForHeld('ensure_session');
  await d.page.click('#import-btn', { force: true });
  assert.equal((await d.calls('ensure_session')).length, 2, 'one check before the read, one for the upload');
  await d.release('ensure_session', { value: true });
  await d.page.waitForSelector('#stage-done:visible');
  await d.settle();
  assert.equal((await d.calls('upload_selected')).length, 1);
  await d.close();
});

test('an empty site and rules that are off send nulls', async () => {
  const d = await review([dive(1)]);
  await d.page.click('#import-btn');
  const [call] = await d.waitForCalls('upload_selected');
  assert.deepEqual(call.args, { numbers: [1], minDepthM: null, minDurationS: null, location: null, accounted: [] });
  await d.close();
});

test('upload failures', async (t) => {
  await t.test('a dead session opens the dialog before any upload', async () => {
    const d = await review([dive(1)], { answers: { ensure_session: [{ value: true }, { value: false }] } });
    await d.page.click('#import-btn');
    await d.page.waitForSelector('#expired-dialog:visible');
    assert.equal((await d.calls('upload_selected')).length, 0);
    await d.close();
  });
  await t.test('AUTH: opens the dialog, not an error box', async () => {
    const d = await review([dive(1)], { answers: { upload_selected: { error: 'AUTH: session expired' } } });
    await d.page.click('#import-btn');
    await d.page.waitForSelector('#expired-dialog:visible');
    assert.equal(await d.visible('#upload-error'), false);
    assert.equal(await d.page.isEnabled('#import-btn'), true);
    assert.equal(await d.page.evaluate(() => document.activeElement.id), 'expired-google');
    await d.close();
  });
  await t.test('another error shows under the Import button and keeps the selection', async () => {
    const d = await review([dive(1), dive(2)], { answers: { upload_selected: { error: 'upload failed: 502' } } });
    await d.page.click('#dive-rows tr:nth-child(2) td.when');
    await d.page.click('#import-btn');
    await d.page.waitForSelector('#upload-error:visible');
    assert.equal(await d.text('#upload-error'), 'upload failed: 502');
    assert.equal(await importLabel(d), 'Import 1');
    assert.equal(await d.page.isEnabled('#import-btn'), true);
    await d.close();
  });
});

test('signing in again from the dialog brings back the same list, re-flagged', async () => {
  const list = [dive(1), dive(2)];
  const d = await review(list, {
    answers: {
      upload_selected: { hold: true },
      cached_dives: { value: [dive(1, { existing: true }), dive(2)] },
    },
  });
  await d.page.click('#import-btn');
  // The button is disabled while the upload runs and so loses the focus before the answer comes.
  await d.page.waitForFunction(() => document.activeElement !== document.getElementById('import-btn'));
  await d.release('upload_selected', { error: 'AUTH: refresh failed' });
  await d.page.waitForSelector('#expired-dialog:visible');
  await d.page.keyboard.press('Tab');
  await d.page.keyboard.press('Tab');
  assert.equal(await d.page.evaluate(() => document.activeElement.id), 'expired-google', 'focus stays in the dialog');
  await d.set('auth_status', { value: SIGNED_IN });
  await d.page.click('#expired-apple');
  await d.waitForCalls('cached_dives');
  await d.page.waitForSelector('#expired-dialog', { state: 'hidden' });
  assert.deepEqual((await d.calls('sign_in')).map((c) => c.args), [{ provider: 'apple' }]);
  await d.page.waitForFunction(() => document.querySelector('#dive-rows .pill')?.textContent === 'in logbook');
  assert.equal((await d.calls('download_dives')).length, 1, 'the watch is not read again');
  assert.equal(await d.page.evaluate(() => document.activeElement.id), 'import-btn', 'focus goes back');
  await d.close();
});

test('a failed sign-in from the dialog keeps it open with the error', async () => {
  const d = await review([dive(1)], { answers: { ensure_session: [{ value: true }, { value: false }] } });
  await d.set('auth_status', { value: { signed_in: false, email: '', avatar_url: '', name: '' } });
  await d.set('sign_in', { error: 'sign-in timed out' });
  await d.page.click('#import-btn');
  await d.page.click('#expired-google');
  await d.page.waitForFunction(() => document.getElementById('expired-status').textContent === 'sign-in timed out');
  assert.equal(await d.visible('#expired-dialog'), true);
  await d.close();
});

test('the done screen', async (t) => {
  const cases = [
    { summary: { imported: 1, duplicates: 0, filtered: 0, errors: 0 }, title: '1 dive imported', line: /^They are in your logbook now/, chips: [] },
    { summary: { imported: 3, duplicates: 2, filtered: 1, errors: 4 }, title: '3 dives imported', line: /^They are in your logbook now/,
      chips: ['2 already in your logbook', '1 skipped by your filters', '4 could not be read'] },
    { summary: { imported: 0, duplicates: 1, filtered: 0, errors: 0 }, title: '0 dives imported',
      line: /^Nothing new to add: every dive selected was already in your logbook\.$/, chips: ['1 already in your logbook'] },
  ];
  for (const c of cases) {
    await t.test(c.title, async () => {
      const d = await review([dive(1)], { answers: { upload_selected: { value: { ...c.summary, session_id: null } } } });
      await d.page.click('#import-btn');
      await d.page.waitForSelector('#stage-done:visible');
      assert.equal(await d.text('#done-title'), c.title);
      assert.match(await d.text('#done-line'), c.line);
      assert.deepEqual(await d.page.locator('#done-chips .chip').allTextContents(), c.chips);
      await d.close();
    });
  }
  await t.test('Open quorvale and Import more', async () => {
    const d = await review([dive(1), dive(2)], {
      answers: { cached_dives: { value: [dive(1, { existing: true }), dive(2, { existing: true })] } },
    });
    await d.page.click('#import-btn');
    await d.page.waitForSelector('#stage-done:visible');
    await d.page.click('#done-open');
    await d.waitForCalls('open_webapp');
    await d.page.click('#done-more');
    await d.page.waitForSelector('#stage-review:visible');
    assert.deepEqual(await d.page.locator('#dive-rows .pill').allTextContents(), ['in logbook', 'in logbook']);
    assert.equal(await importLabel(d), 'Import');
    await d.close();
  });
});

test('under the update banner the review header stays in view and the list does not show through', async () => {
  const list = Array.from({ length: 40 }, (_, i) => dive(i + 1));
  const d = await review(list, { answers: { check_update: { value: '0.3.0' } } });
  await d.page.waitForSelector('#update-banner:visible');
  const banner = await d.page.locator('#update-banner').boundingBox();
  const spot = { x: 740, y: banner.y + banner.height - 6, width: 1, height: 1 };
  const before = await d.pixels(spot);
  await d.page.mouse.wheel(0, 900);
  await d.page.waitForFunction(() => window.scrollY > 800);
  await d.page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  const button = await d.page.locator('#import-btn').boundingBox();
  assert.ok(button.y >= banner.y + banner.height - 1, 'the header sticks below the banner');
  const hit = await d.page.evaluate(([x, y]) => document.elementFromPoint(x, y)?.id,
    [button.x + button.width / 2, button.y + button.height / 2]);
  assert.equal(hit, 'import-btn');
  assert.deepEqual((await d.pixels(spot)).data, before.data, 'the banner is opaque');
  await d.close();
});

// Whether the element is wholly inside the 680-pixel viewport and on top at its centre.
async function inSight(d, selector) {
  return d.page.evaluate((sel) => {
    const el = document.querySelector(sel);
    const box = el.getBoundingClientRect();
    if (box.height === 0 || box.top < 0 || box.bottom > window.innerHeight) return false;
    const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
    return el.contains(hit);
  }, selector);
}

test('the upload\'s progress and error show beside the Import button wherever the list is scrolled', async (t) => {
  const list = Array.from({ length: 40 }, (_, i) => dive(i + 1));
  for (const scroll of [0, 900]) {
    await t.test('scrolled ' + scroll + ' px', async () => {
      const d = await review(list, { answers: { upload_selected: { hold: true } } });
      await d.page.evaluate((y) => window.scrollTo(0, y), scroll);
      await d.page.waitForFunction((y) => window.scrollY >= y, scroll);
      await d.page.click('#import-btn');
      await d.waitForHeld('upload_selected');
      await d.emit('upload-progress', [3, 40]);
      assert.equal(await d.text('#upload-status'), 'Uploading 3 of 40…');
      assert.equal(await inSight(d, '#upload-status'), true, 'the progress is in sight');
      await d.release('upload_selected', { error: 'upload failed: 502' });
      await d.page.waitForSelector('#upload-error:visible');
      assert.equal(await d.text('#upload-error'), 'upload failed: 502');
      assert.equal(await inSight(d, '#upload-error'), true, 'the error is in sight');
      assert.equal(await inSight(d, '#import-btn'), true);
      const statusFirst = await d.page.evaluate(() => Boolean(document.getElementById('upload-status')
        .compareDocumentPosition(document.getElementById('upload-error')) & Node.DOCUMENT_POSITION_FOLLOWING));
      assert.equal(statusFirst, true, 'the progress line stays before the error');
      await d.close();
    });
  }
});

test('a long list keeps only rows near the viewport in the document but acts on every dive', async () => {
  const list = Array.from({ length: 600 }, (_, i) => dive(i + 1, { start_ts: at(1, 0) - (600 - i) * 3600, existing: i % 10 === 0 }));
  const d = await review(list);
  const inDocument = () => d.page.locator('#dive-rows tr[data-i]').count();
  assert.ok((await inDocument()) < 60);
  assert.equal(await counts(d), '600 on the watch · 540 new · 60 already in your logbook');
  assert.equal(await importLabel(d), 'Import 540');
  assert.equal(await d.page.getAttribute('#dive-table', 'aria-rowcount'), '601');

  await d.page.keyboard.press('End');
  await d.page.waitForSelector('#dive-rows input[value="600"]');
  await d.page.click('#dive-rows tr[data-i="599"] td.when');
  assert.equal(await importLabel(d), 'Import 539');

  await d.page.focus('#dive-rows input[value="595"]');
  const before = await d.page.evaluate(() => drawnRange[0]);
  await d.page.mouse.wheel(0, -200);
  await d.page.waitForFunction((first) => drawnRange[0] !== first, before);
  assert.equal(await d.page.evaluate(() => document.activeElement.value), '595', 'focus survives a redraw of the window');

  // Another view can move the page while the list is out of sight; coming back draws
  // the rows that are then in view.
  await d.page.click('#tab-help');
  await d.page.evaluate(() => {
    document.getElementById('view-help').style.minHeight = '20000px';
    window.scrollTo(0, 12000);
  });
  await d.page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  await d.page.click('#tab-import');
  await d.page.evaluate(() => { document.getElementById('view-help').style.minHeight = ''; });
  await d.page.waitForFunction(() => document.elementFromPoint(400, 400)?.closest('tr[data-i]') != null);

  await d.page.keyboard.press('Home');
  await d.page.click('#sel-all');
  await d.page.click('#import-btn');
  const [call] = await d.waitForCalls('upload_selected');
  assert.equal(call.args.numbers.length, 600);
  assert.deepEqual(call.args.numbers.slice(0, 3), [1, 2, 3]);
  await d.close();
});

test('only a failure keeps the previous list', async (t) => {
  const OTHER = { ...DEVICE_BLE, id: 'ble:AA:BB:CC:DD:EE:02', label: 'Teric 11', product: 'Teric' };
  const cases = [
    {
      name: 'another device reads no dives, then a sign-in from the dialog',
      answers: { download_dives: [{ value: [dive(1), dive(2)] }, { value: [] }], ensure_session: [{ value: true }, { value: true }, { value: false }] },
      arrives: OTHER,
      clicks: ['#no-new-again', '#expired-google'],
      stage: 'read',
    },
    {
      name: 'cached_dives answers [] after a sign-in from the dialog',
      answers: { upload_selected: { error: 'AUTH: session expired' }, cached_dives: { value: [] } },
      clicks: ['#import-btn', '#expired-google'],
      stage: 'find',
    },
    { name: 'cached_dives answers [] on Import more', answers: { cached_dives: { value: [] } }, clicks: ['#import-btn', '#done-more'], stage: 'find' },
    { name: 'cached_dives fails on Import more', answers: { cached_dives: { error: 'offline' } }, clicks: ['#import-btn', '#done-more'], stage: 'review', rows: 2 },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const d = await review([dive(1), dive(2)], { answers: c.answers });
      if (c.arrives) {
        await d.emit('device-arrived', c.arrives);
        await d.page.waitForSelector('#no-new:visible');
      }
      for (const selector of c.clicks) await d.page.click(selector);
      await d.page.waitForSelector('#expired-dialog', { state: 'hidden' });
      await d.settle();
      assert.equal(await d.visible('#stage-' + c.stage), true, c.stage);
      if (c.rows) assert.equal(await d.page.locator('#dive-rows tr[data-i]').count(), c.rows);
      else assert.equal(await d.page.getAttribute('#rail [data-step="2"]', 'aria-disabled'), 'true');
      await d.close();
    });
  }
});
