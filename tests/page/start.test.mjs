// The page's frame: start sequence, sign-in state, sign-in, account menu,
// preferences, escaping and the Windows welcome.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openPage, dive, DEVICE_BLE, DEVICE_SERIAL, PICTURES, SIGNED_IN, SIGNED_OUT } from './harness.mjs';

let browser;
before(async () => {
  browser = await launch();
});
after(() => browser.close());

test('start sequence sends its commands in order and subscribes to the four events', async () => {
  const d = await openPage(browser);
  await d.waitForCalls('session_state');
  const names = await d.callNames();
  assert.deepEqual(names.slice(0, 5), ['app_version', 'crash_pending', 'supported_models', 'check_update', 'auth_status']);
  assert.ok(names.indexOf('session_state') > names.indexOf('auth_status'));
  const listens = await d.page.evaluate(() => window.__fake.listens);
  assert.deepEqual(listens, ['import-progress', 'download-note', 'upload-progress', 'device-arrived']);
  assert.equal(await d.text('#version'), '0.2.4');
  assert.deepEqual(d.errors, []);
  assert.deepEqual(d.outside, []);
  await d.close();
});

test('sign-in state at start', async (t) => {
  const cases = [
    { name: 'signed out', auth: SIGNED_OUT, session: 'signed_out', welcome: true, flow: false, avatar: false, reason: false },
    { name: 'signed in', auth: SIGNED_IN, session: 'valid', welcome: false, flow: true, avatar: true, reason: false },
    { name: 'offline keeps the user in', auth: SIGNED_IN, session: 'offline', welcome: false, flow: true, avatar: true, reason: false },
    { name: 'expired drops to the welcome card', auth: SIGNED_IN, session: 'expired', welcome: true, flow: false, avatar: false, reason: true },
    { name: 'a failed session check changes nothing', auth: SIGNED_IN, session: { error: 'boom' }, welcome: false, flow: true, avatar: true, reason: false },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const session = typeof c.session === 'string' ? { value: c.session } : c.session;
      const d = await openPage(browser, { answers: { auth_status: { value: c.auth }, session_state: session } });
      await d.waitForCalls('session_state');
      await d.settle();
      assert.equal(await d.visible('#welcome'), c.welcome);
      assert.equal(await d.visible('#flow'), c.flow);
      assert.equal(await d.visible('#avatar'), c.avatar);
      assert.equal(await d.visible('#welcome-reason'), c.reason);
      if (c.reason) {
        assert.equal(await d.text('#welcome-reason'), 'Your session ended — sign in again to carry on importing.');
      }
      if (c.flow) assert.deepEqual((await d.waitForCalls('discover'))[0].args, { scanSecs: 8 });
      await d.close();
    });
  }
});

test('auth_status failing at start leaves the page as loaded and makes no session check', async () => {
  const d = await openPage(browser, { answers: { auth_status: { error: 'keychain locked' } } });
  await d.waitForCalls('auth_status');
  await d.settle();
  assert.equal(await d.visible('#welcome'), false);
  assert.equal(await d.visible('#flow'), false);
  assert.equal(await d.visible('#avatar'), false);
  assert.equal((await d.calls('session_state')).length, 0);
  await d.close();
});

test('the avatar shows the picture or the first letter', async (t) => {
  const cases = [
    { status: { name: '  maya reef', email: 'x@y.z', avatar_url: '' }, letter: 'M', menuName: 'maya reef' },
    { status: { name: '', email: 'zed@example.org', avatar_url: '' }, letter: 'Z', menuName: 'Signed in' },
    { status: { name: '', email: '', avatar_url: '' }, letter: '?', menuName: 'Signed in' },
  ];
  for (const c of cases) {
    await t.test(c.letter, async () => {
      const d = await openPage(browser, { answers: { auth_status: { value: { signed_in: true, ...c.status } } } });
      await d.page.waitForSelector('#avatar:visible');
      assert.equal(await d.text('#avatar'), c.letter);
      await d.page.click('#avatar');
      assert.equal(await d.text('#menu-name'), c.menuName);
      await d.close();
    });
  }
  await t.test('picture without a referrer', async () => {
    const status = { ...SIGNED_IN, avatar_url: PICTURES + '/me.png' };
    const d = await openPage(browser, { answers: { auth_status: { value: status } } });
    const img = d.page.locator('#avatar img');
    await d.page.waitForFunction(() => document.querySelector('#avatar img')?.complete);
    assert.equal(await img.getAttribute('src'), status.avatar_url);
    assert.equal(d.outside.length, 1);
    assert.equal(d.outside[0].url, status.avatar_url);
    assert.equal(d.outside[0].headers.referer, undefined);
    await d.close();
  });
});

test('signing in from the welcome card', async (t) => {
  const cases = [
    { name: 'success', answer: { value: SIGNED_IN }, after: SIGNED_IN, status: '', signedIn: true },
    { name: 'cancelled', answer: { error: 'sign-in cancelled' }, after: SIGNED_OUT, status: '', signedIn: false },
    { name: 'failed', answer: { error: 'PKCE token exchange failed' }, after: SIGNED_OUT, status: 'PKCE token exchange failed', signedIn: false },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const d = await openPage(browser, {
        answers: { auth_status: [{ value: SIGNED_OUT }, { value: c.after }], sign_in: { hold: true } },
      });
      await d.page.waitForSelector('#welcome:visible');
      await d.page.click('#welcome-apple');
      await d.waitForHeld('sign_in');
      const names = await d.callNames();
      assert.ok(names.lastIndexOf('cancel_sign_in') < names.lastIndexOf('sign_in'));
      assert.deepEqual((await d.calls('sign_in'))[0].args, { provider: 'apple' });
      assert.equal(await d.text('#welcome-status'), 'Finish signing in in your browser… Cancel');
      assert.equal(await d.page.locator('#welcome-google').isDisabled(), true);
      await d.release('sign_in', c.answer);
      await d.page.waitForFunction(() => !document.getElementById('welcome-google').disabled);
      await d.waitForCalls('auth_status', 2);
      await d.settle();
      assert.equal(await d.text('#welcome-status'), c.status);
      assert.equal(await d.visible('#flow'), c.signedIn);
      await d.close();
    });
  }
});

test('the status line\'s Cancel link cancels the sign-in', async () => {
  const d = await openPage(browser, { answers: { auth_status: { value: SIGNED_OUT }, sign_in: { hold: true } } });
  await d.page.waitForSelector('#welcome:visible');
  await d.page.click('#welcome-google');
  await d.waitForHeld('sign_in');
  await d.page.click('#welcome-status [data-cancel-sign-in]');
  assert.equal((await d.calls('cancel_sign_in')).length, 2);
  await d.release('sign_in', { error: 'sign-in cancelled' });
  await d.page.waitForFunction(() => document.getElementById('welcome-status').textContent === '');
  await d.close();
});

test('account menu opens, closes and signs out', async () => {
  const d = await openPage(browser, { answers: { auth_status: [{ value: SIGNED_IN }, { value: SIGNED_OUT }] } });
  await d.page.waitForSelector('#avatar:visible');
  const avatar = d.page.locator('#avatar');
  assert.equal(await avatar.getAttribute('aria-expanded'), 'false');
  await avatar.click();
  assert.equal(await avatar.getAttribute('aria-expanded'), 'true');
  assert.equal(await d.text('#menu-email'), SIGNED_IN.email);
  await d.page.click('#menu-name');
  assert.equal(await d.visible('#account-menu'), true, 'a press inside keeps it open');
  await d.page.mouse.click(400, 600);
  assert.equal(await d.visible('#account-menu'), false);
  assert.equal(await avatar.getAttribute('aria-expanded'), 'false');

  await avatar.click();
  await d.page.click('#menu-open');
  await d.waitForCalls('open_webapp');
  await d.page.waitForSelector('#account-menu', { state: 'hidden' });

  await avatar.click();
  await d.page.click('#menu-signout');
  await d.waitForCalls('sign_out');
  await d.page.waitForSelector('#welcome:visible');
  assert.equal(await d.visible('#avatar'), false);
  assert.equal(await d.visible('#flow'), false);
  await d.close();
});

test('preferences: stored values apply and broken ones read as defaults', async (t) => {
  await t.test('stored values', async () => {
    const d = await openPage(browser, {
      storage: { imperial: true, ruleDepthOn: true, ruleDepthV: 60, ruleDurOn: false, ruleDurV: 45, lastDevice: { id: 'ble:1', transport: 'ble', label: 'x', shown: 'Suunto D5', model: null } },
    });
    await d.waitForCalls('auth_status');
    assert.equal(await d.text('#unit-switch'), 'ft / m');
    assert.equal(await d.text('#rule-depth-unit'), 'ft');
    assert.equal(await d.page.isChecked('#rule-depth-on'), true);
    assert.equal(await d.page.inputValue('#rule-depth-v'), '60');
    assert.equal(await d.page.inputValue('#rule-dur-v'), '45');
    assert.equal(await d.text('#last-import'), 'Last import: Suunto D5');
    await d.close();
  });
  await t.test('not valid JSON', async () => {
    const d = await openPage(browser, { rawStorage: true, storage: { imperial: '{nope', ruleDepthV: 'abc', lastDevice: '[' } });
    await d.waitForCalls('auth_status');
    assert.equal(await d.text('#unit-switch'), 'm / ft');
    assert.equal(await d.page.inputValue('#rule-depth-v'), '3');
    assert.equal(await d.page.inputValue('#rule-dur-v'), '20');
    assert.equal(await d.visible('#last-import'), false);
    await d.close();
  });
});

test('texts from the native side are escaped', async () => {
  const evil = '<img src=x onerror="window.__pwned=1">';
  const device = { id: 'ble:1', label: evil, vendor: '', product: '', transport: 'ble' };
  const d = await openPage(browser, {
    answers: { discover: { value: [device] }, auth_status: { value: { ...SIGNED_IN, name: evil } } },
  });
  await d.page.waitForSelector('.device');
  assert.equal(await d.text('.device strong'), evil);
  assert.equal(await d.page.locator('.device img').count(), 0);
  assert.equal(await d.page.evaluate(() => window.__pwned), undefined);
  await d.close();
});

test('texts from commands and events are escaped wherever they meet markup', async (t) => {
  const evil = '<img src=x onerror="window.__pwned=1">';
  const readOne = async (d) => {
    await d.page.click('.device');
    await d.page.waitForSelector('#stage-read:visible');
  };
  const review = async (d) => {
    await d.page.click('.device');
    await d.page.waitForSelector('#stage-review:visible');
  };
  const ble = { id: 'ble:1', label: 'Perdix', vendor: 'Shearwater', product: 'Perdix', transport: 'ble' };
  const cases = [
    { name: 'catalogue error', where: '#catalogue', answers: { supported_models: { error: evil } },
      act: (d) => d.page.click('#tab-watches') },
    { name: 'catalogue names in the verdict and card', where: '#view-watches',
      answers: { supported_models: { value: [{ vendor: evil, product: evil, transports: ['ble'], route: 'direct', note: null }] } },
      act: async (d) => {
        await d.page.click('#tab-watches');
        await d.page.fill('#watch-search', 'img');
      } },
    { name: 'report failure', where: '#report-status', answers: { send_diagnostics: { error: evil } },
      act: async (d) => {
        await d.page.click('#tab-help');
        await d.page.click('#report-send');
      } },
    { name: 'crash report failure', where: '#crash-note', answers: { crash_pending: { value: 'PANIC x' }, send_crash_report: { error: evil } },
      act: async (d) => {
        await d.page.waitForSelector('#crash-note:visible');
        await d.page.click('#crash-send');
      } },
    { name: 'version from the manual update check', where: '#update-status', answers: { check_update: [{ value: '' }, { value: evil }] },
      act: async (d) => {
        await d.page.click('#tab-help');
        await d.page.click('#check-update');
      } },
    { name: 'cable model names', where: '#picker-list',
      answers: { discover: { value: [{ id: 'serial:/dev/ttyS0', label: 'port', vendor: '', product: '', transport: 'serial' }] }, serial_models: { value: [[evil, evil]] } },
      act: async (d) => {
        await d.page.click('.device');
        await d.page.fill('#picker-search', 'img');
      } },
    { name: 'progress phase', where: '#read-status', answers: { discover: { value: [ble] }, download_dives: { hold: true } },
      act: async (d) => {
        await readOne(d);
        await d.emit('import-progress', { phase: evil, current: 1, maximum: 2, dives: 1 });
      } },
    { name: 'dive type', where: '#dive-rows', answers: { discover: { value: [ble] }, download_dives: { value: [dive(1, { discipline: evil })] } },
      act: review },
    { name: 'upload progress', where: '#upload-status',
      answers: { discover: { value: [ble] }, download_dives: { value: [dive(1)] }, upload_selected: { hold: true } },
      act: async (d) => {
        await review(d);
        await d.page.click('#import-btn');
        await d.waitForHeld('upload_selected');
        await d.emit('upload-progress', [evil, evil]);
      } },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const d = await openPage(browser, { answers: c.answers });
      await c.act(d);
      await d.settle();
      await d.page.waitForFunction(([where, text]) => document.querySelector(where).textContent.includes(text), [c.where, evil]);
      assert.equal(await d.page.locator(c.where + ' img').count(), 0);
      assert.equal(await d.page.evaluate(() => window.__pwned), undefined);
      await d.close();
    });
  }
});

test('the Windows welcome shows once, only on Windows', async (t) => {
  const windowsUA = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/120 Safari/537.36';
  await t.test('on Windows', async () => {
    const d = await openPage(browser, { userAgent: windowsUA });
    await d.page.waitForSelector('#win-welcome:visible');
    assert.match(await d.text('#win-title'), /^Welcome to the quorvale connector\u00a0👋$/);
    assert.equal(await d.page.evaluate(() => document.activeElement.closest('#win-welcome') !== null), true);
    await d.page.click('#feedback-link');
    await d.waitForCalls('open_feedback_email');
    await d.page.keyboard.press('Escape');
    assert.equal(await d.visible('#win-welcome'), true, 'only Got it closes it');
    await d.page.click('#win-ok');
    assert.equal(await d.visible('#win-welcome'), false);
    assert.equal(await d.pref('winWelcomed'), true);
    await d.page.reload();
    await d.waitForCalls('auth_status');
    assert.equal(await d.visible('#win-welcome'), false);
    await d.close();
  });
  await t.test('elsewhere', async () => {
    const d = await openPage(browser, { userAgent: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15' });
    await d.waitForCalls('auth_status');
    assert.equal(await d.visible('#win-welcome'), false);
    await d.close();
  });
});

test('tabs and view links switch views; Watches focuses its search', async () => {
  const d = await openPage(browser);
  await d.page.click('#tab-watches');
  assert.equal(await d.visible('#view-watches'), true);
  assert.equal(await d.visible('#view-import'), false);
  assert.equal(await d.page.getAttribute('#tab-watches', 'aria-current'), 'page');
  assert.equal(await d.page.evaluate(() => document.activeElement.id), 'watch-search');
  await d.page.click('#tab-import');
  await d.page.click('#stuck [data-goto="help"]');
  assert.equal(await d.visible('#view-help'), true);
  await d.close();
});

test('the page draws its text in its own two faces, loaded from beside it', async () => {
  const d = await openPage(browser, { answers: { discover: { value: [] } } });
  const faces = await d.page.evaluate(async () => {
    await document.fonts.ready;
    return Array.from(document.fonts, (f) => [f.family.replace(/['"]/g, ''), f.status, f.display]);
  });
  assert.deepEqual(faces.sort(), [['Hanken Grotesk', 'loaded', 'block'], ['JetBrains Mono', 'loaded', 'block']]);
  assert.deepEqual(d.outside, []);
  await d.close();
});

// Focuses a control as the keyboard would and answers whether its focus ring can be
// seen both along its top and along its bottom edge (accent pixels near each edge).
async function ringShows(d, selector) {
  const control = d.page.locator(selector).first();
  await d.page.keyboard.press('Shift');
  await control.evaluate((el) => el.focus());
  assert.equal(await control.evaluate((el) => el.matches(':focus-visible')), true);
  const box = await control.boundingBox();
  const { width, data } = await d.pixels({ x: box.x, y: box.y - 5, width: box.width, height: box.height + 10 });
  const accentIn = (top, bottom) => {
    for (let i = top * width * 4; i < bottom * width * 4; i += 4) {
      if (Math.abs(data[i] - 0x29) < 30 && Math.abs(data[i + 1] - 0xb6) < 30 && Math.abs(data[i + 2] - 0xd8) < 30) return true;
    }
    return false;
  };
  const rows = data.length / 4 / width;
  return accentIn(0, 8) && accentIn(rows - 8, rows);
}

test('the focus ring shows whole, also on controls inside clipping boxes', async () => {
  const d = await openPage(browser, {
    answers: {
      discover: { value: [DEVICE_BLE, DEVICE_SERIAL] },
      download_dives: { value: [dive(1)] },
      serial_models: { value: [['Suunto', 'D4i'], ['Mares', 'Smart Apnea']] },
    },
  });
  assert.equal(await ringShows(d, '#tab-watches'), true);
  await d.page.click('.device');
  await d.page.waitForSelector('#stage-review:visible');
  for (const range of ['all', 'week', 'custom']) {
    assert.equal(await ringShows(d, `[data-range="${range}"]`), true, range);
  }
  await d.page.click('#rail [data-step="0"]');
  await d.page.click('.device >> nth=1');
  await d.page.waitForSelector('#picker-list [data-model]');
  assert.equal(await ringShows(d, '#picker-list [data-model]'), true);
  await d.close();
});
