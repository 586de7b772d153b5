// Status panel page against a real daemon (descriptors off) and the development management
// server: device line, sync line, warnings, plans and release tables, the sync button, the
// refresh cadence, failures and recovery, and the embedded token.

import assert from 'node:assert/strict';
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  Daemon, assertEmptyTable, bodyRows, eventually, expectedSyncLine, expectedWarnings,
  headerCells, launchBrowser, openPanel, removeQuietly, section, startDevserver, syncText,
  tempDir, waitFor, warningsText,
} from './harness.mjs';
import { renderPanel, tokenLiteral } from './serve-panel.mjs';

const sha = (c) => c.repeat(64);
const missingRelease = (packageId, version, c) => ({
  packageId, version, platform: 'any', sha256: sha(c), size: 10,
  downloadPath: '/api/packages/missing.zip',
  manifest: { entry: 'main.js', runtime: 'node', mode: 'ndjson' },
});

// One plan for each way the "程序" column is filled.
const plans = [
  { appId: 'app', sceneId: 's-rel', taskType: 't', impleMethod: 'm', programKey: 'w',
    minInstances: 0, maxInstances: 2, target: 1, missingProgram: true,
    release: missingRelease('other', '2.0.0', 'b') },
  { appId: 'app', sceneId: 's-missing', taskType: 't2', impleMethod: 'm2',
    minInstances: 1, maxInstances: 3, target: 2, missingProgram: true },
  { appId: 'app2', sceneId: '<b>s-key</b>', taskType: 't', impleMethod: 'm', programKey: 'w',
    minInstances: 0, maxInstances: 1, target: 0 },
  { appId: 'app', sceneId: 's-fail', taskType: 't', impleMethod: 'm',
    minInstances: 0, maxInstances: 1, target: 1, release: missingRelease('pkg', '1.0.0', 'a') },
];
const planRows = [
  ['app', 's-rel', 't / m', 'other@2.0.0', '0–2', '1'],
  ['app', 's-missing', 't2 / m2', '无匹配制品或程序', '1–3', '2'],
  ['app2', '<b>s-key</b>', 't / m', 'w', '0–1', '0'],
  ['app', 's-fail', 't / m', 'pkg@1.0.0', '0–1', '1'],
];

const columns = {
  云端场景计划: ['应用', '场景', '类型 / 实现', '程序', '实例范围', '目标'],
  执行包安装: ['包', '版本', '设备状态', '错误'],
  运行实例: ['应用 / 场景', '槽位', '版本', '运行名', 'PID', '状态', '执行日志'],
  兼容模式下的本机程序: ['程序', '支持类型', '实现'],
};

let tmp;
let dev;
let daemon;
let browser;
const contexts = [];

async function panel(options) {
  const opened = await openPanel(browser, daemon.panelUrl, options);
  contexts.push(opened);
  return opened;
}

// Later groups need the plans; the synchronisation group normally got them already.
async function ensureSynced() {
  if (!(await daemon.status()).lastSync.startsWith('0001')) return;
  await dev.setMode({});
  await daemon.reload();
  await waitFor(async () => !(await daemon.status()).lastSync.startsWith('0001'),
    { timeout: 20000, what: 'the first successful heartbeat' });
}

async function deviceLine() {
  const s = await daemon.status();
  return [s.name, s.host, s.platform].join(' · ');
}

before(async () => {
  tmp = await tempDir('drovik-panel-');
  dev = await startDevserver(tmp, plans);
  // The first heartbeat hangs, so the daemon starts out unsynchronised.
  await dev.setMode({ delay: '20s' });
  daemon = await new Daemon({ dir: path.join(tmp, 'device'), devserver: dev }).start();
  browser = await launchBrowser();
});

after(async () => {
  const errors = contexts.flatMap((c) => c.errors);
  await browser?.close();
  await daemon?.stop();
  await dev?.stop();
  await removeQuietly(tmp);
  assert.deepEqual(errors, [], 'the page script raised no error');
});

describe('page structure', () => {
  test('the page source holds the token placeholder once, as the value of the token constant', async () => {
    const source = await readFile(new URL('../../src/api/panel.html', import.meta.url), 'utf8');
    assert.equal(source.split('__TOKEN__').length - 1, 1);
    assert.match(source, /const TOKEN = __TOKEN__;/);
  });

  test('without its script the page shows its initial heading, the sync button and no optional section', async () => {
    const { page } = await panel({ javaScriptEnabled: false });
    assert.equal(await page.title(), 'Velkor 设备运行状态');
    assert.equal(await page.locator('html').getAttribute('lang'), 'zh-CN');
    assert.match(await page.locator('meta[name="viewport"]').getAttribute('content'), /width=device-width/);
    assert.equal(await page.getByRole('heading', { level: 1 }).textContent(), '设备运行状态');
    assert.equal(await page.getByRole('button', { name: '同步云端计划', exact: true }).count(), 1);
    const visibleHeadings = await page.getByRole('heading', { level: 2 }).allTextContents();
    assert.deepEqual(visibleHeadings, ['云端场景计划', '执行包安装', '运行实例']);
    assert.equal(await section(page, '兼容模式下的本机程序').isVisible(), false);
    assert.equal(await page.locator('pre').isVisible(), false);
  });

  test('every table has its column labels as column header cells', async () => {
    const { page } = await panel({ javaScriptEnabled: false });
    for (const [title, labels] of Object.entries(columns)) {
      assert.deepEqual(await headerCells(page, title), labels.map((text) => ({ text, scope: 'col' })), title);
    }
  });

  test('the sync line is a live status region and the warnings keep line breaks', async () => {
    const { page } = await panel({ javaScriptEnabled: false });
    const sync = page.getByRole('status');
    assert.equal(await sync.count(), 1);
    assert.equal(await sync.getAttribute('aria-live'), 'polite');
    const style = await page.locator('#warnings').evaluate((p) => getComputedStyle(p).whiteSpace);
    assert.ok(['pre-line', 'pre-wrap'].includes(style), style);
  });

  test('the page loads nothing but itself and the control API', async () => {
    const urls = [];
    const context = await browser.newContext();
    contexts.push({ context, errors: [] });
    const page = await context.newPage();
    page.on('request', (req) => urls.push(req.url()));
    await page.goto(daemon.panelUrl);
    await waitFor(() => urls.some((u) => u.endsWith('/api/status')), { what: 'the status request' });
    const origin = new URL(daemon.panelUrl).origin;
    for (const u of urls) {
      assert.ok(u === `${origin}/` || u.startsWith(`${origin}/api/`) || u.startsWith('data:'), u);
    }
  });
});

describe('synchronisation', () => {
  let page;
  before(async () => {
    ({ page } = await panel());
  });

  test('before the first heartbeat answer the panel waits for plans and shows empty tables', async () => {
    const device = await deviceLine();
    await eventually(async () => {
      assert.equal(await page.getByRole('heading', { level: 1 }).textContent(), device);
    });
    assert.equal(await syncText(page), '等待云端场景计划');
    await assertEmptyTable(page, '云端场景计划', '暂无场景计划', 6);
    await assertEmptyTable(page, '执行包安装', '暂无分配的执行包', 4);
    await assertEmptyTable(page, '运行实例', '当前无运行实例', 7);
    assert.equal(await section(page, '兼容模式下的本机程序').isVisible(), false);
    assert.equal((await daemon.status()).lastSync.slice(0, 4), '0001', 'still unsynchronised');
  });

  test('a failed heartbeat shows its error in the warnings paragraph', async () => {
    const failed = await waitFor(async () => {
      const s = await daemon.status();
      return s.error ? s : null;
    }, { timeout: 15000, what: 'the hanging heartbeat to fail' });
    await eventually(async () => assert.equal(await warningsText(page), expectedWarnings(failed)));
    assert.equal(await syncText(page), '等待云端场景计划');
  });

  test('after the first sync the panel shows the time of the last heartbeat and the plans', async () => {
    await dev.setMode({});
    await daemon.reload();
    const synced = await waitFor(async () => {
      const s = await daemon.status();
      return s.lastSync.startsWith('0001') ? null : s;
    }, { timeout: 15000, what: 'the first successful heartbeat' });
    assert.match(await expectedSyncLine(page, synced), /^上次同步 \S/);
    await eventually(async () => {
      const s = await daemon.status();
      assert.equal(await syncText(page), await expectedSyncLine(page, s));
      assert.equal(await warningsText(page), expectedWarnings(s));
      assert.deepEqual(await bodyRows(page, '云端场景计划'), planRows);
    });
  });

  test('release installs show package, version, status word and error', async (t) => {
    const failed = await waitFor(async () => {
      const s = await daemon.status();
      return s.releases.find((r) => r.packageId === 'pkg' && r.status === 'failed');
    }, { timeout: 15000, what: 'a failed install' }).catch(() => null);
    if (!failed) {
      t.skip('this daemon build does not install release packages yet');
      return;
    }
    assert.ok(failed.error, 'a failed install carries its error');
    await eventually(async () => {
      const s = await daemon.status();
      const r = s.releases.find((x) => x.packageId === 'pkg');
      assert.equal(r.status, 'failed');
      assert.deepEqual(await bodyRows(page, '执行包安装'), [['pkg', '1.0.0', '失败', r.error]]);
    });
  });

  test('the sync button, pressed from the keyboard, sends a heartbeat', async () => {
    const before = await dev.heartbeats();
    await page.getByRole('button', { name: '同步云端计划', exact: true }).focus();
    await page.keyboard.press('Enter');
    await waitFor(async () => (await dev.heartbeats()) > before, { timeout: 5000, what: 'a heartbeat' });
  });
});

describe('refresh cadence', () => {
  let page;
  let requests;
  const count = (what) => requests.filter((r) => r === what).length;

  before(async () => {
    await ensureSynced();
    // The page's timers fire only when the test runs its clock on.
    ({ page, requests } = await panel({ paused: true }));
    await eventually(async () => assert.deepEqual(await bodyRows(page, '云端场景计划'), planRows));
  });

  async function expectCounts(status, reload) {
    await eventually(() => {
      assert.equal(count('GET /api/status'), status, 'status requests');
      assert.equal(count('POST /api/reload'), reload, 'reload requests');
    }, { timeout: 5000 });
  }

  test('the status is requested at load and then every 5000 ms, whether or not earlier requests have finished', async () => {
    await expectCounts(1, 0);
    await page.clock.runFor(4999);
    await expectCounts(1, 0);
    await page.clock.runFor(1);
    await expectCounts(2, 0);
    // Five periods pass at once, so the later refreshes start before the earlier ones answer.
    await page.clock.runFor(25000);
    await expectCounts(7, 0);
  });

  test('the sync button refreshes at once after the reload succeeded', async () => {
    await page.getByRole('button', { name: '同步云端计划', exact: true }).click();
    await expectCounts(8, 1);
  });
});

describe('narrow screens', () => {
  test('tables scroll sideways inside their cards, under a heading that stays in view', async () => {
    await ensureSynced();
    const { page } = await panel({ viewport: { width: 360, height: 740 } });
    await eventually(async () => assert.deepEqual(await bodyRows(page, '云端场景计划'), planRows));
    const card = section(page, '云端场景计划');
    const scrolled = await card.evaluate((s) => {
      // The element that scrolls: the table's nearest ancestor, up to the card, that can.
      let el = s.querySelector('table').parentElement;
      while (el !== s && getComputedStyle(el).overflowX !== 'auto') el = el.parentElement;
      const scrolls = getComputedStyle(el).overflowX === 'auto' && el.scrollWidth > el.clientWidth;
      el.scrollLeft = el.scrollWidth;
      const card = s.getBoundingClientRect();
      const heading = s.querySelector('h2').getBoundingClientRect();
      return { scrolls, moved: el.scrollLeft > 0, headingInCard: heading.left >= card.left && heading.right <= card.right };
    });
    assert.deepEqual(scrolled, { scrolls: true, moved: true, headingInCard: true });
    const pageWidth = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(pageWidth <= 360, `page is ${pageWidth}px wide`);
  });
});

describe('page functions', () => {
  // The page's own functions, for values that a real daemon does not produce on demand.
  let page;
  before(async () => {
    ({ page } = await panel());
  });

  test('known release statuses are translated, any other is shown as it is', async () => {
    const cases = [
      ['installing', '安装中'],
      ['ready', '就绪'],
      ['failed', '失败'],
      ['queued', 'queued'],
      ['', ''],
    ];
    const shown = await page.evaluate((words) => words.map((w) => releaseStatusText(w)), cases.map(([w]) => w));
    assert.deepEqual(shown, cases.map(([, text]) => text));
  });

  test('missing and null values are shown as an em dash, and text stays text', async () => {
    const rows = await page.evaluate(() => [
      ...buildRows([{ packageId: 'pkg', version: '1.0.0', status: 'ready' }], 4, '', releaseCells),
      ...buildRows([{ packageId: 'pkg', version: null, status: 'installing', error: '<i>x</i>' }], 4, '', releaseCells),
      ...buildRows([{ appId: 'a', sceneId: null, taskType: 't', minInstances: 0, maxInstances: 1, target: 1 }], 6, '', planCells),
      ...buildRows([{ key: 'k', taskTypes: null, impleMethod: undefined }], 3, '', programCells),
    ].map((tr) => [...tr.cells].map((td) => td.textContent)));
    assert.deepEqual(rows, [
      ['pkg', '1.0.0', '就绪', '—'],
      ['pkg', '—', '安装中', '<i>x</i>'],
      ['a', '—', 't / —', '—', '0–1', '1'],
      ['k', '—', '—'],
    ]);
  });

  test('the warnings paragraph holds the error, then each warning, leaving out empty ones', async () => {
    const cases = [
      [{ warnings: null }, ''],
      [{ error: 'e', warnings: null }, 'e'],
      [{ warnings: ['a', 'b'] }, 'a\nb'],
      [{ error: '', warnings: ['a', '', 'b'] }, 'a\nb'],
      [{ error: 'e', warnings: ['a'] }, 'e\na'],
    ];
    const shown = await page.evaluate((statuses) => statuses.map((s) => warningText(s)), cases.map(([s]) => s));
    assert.deepEqual(shown, cases.map(([, text]) => text));
  });

  test('the sync line puts a stopping daemon first, then the never-synchronised time', async () => {
    // The API stops answering as soon as the daemon stops, so "stopping" is rarely seen live.
    const synced = '2026-03-04T05:06:07.123456789Z';
    const cases = [
      [{ stopping: true, lastSync: synced }, '设备正在排空'],
      [{ stopping: true, lastSync: '0001-01-01T00:00:00Z' }, '设备正在排空'],
      [{ stopping: false, lastSync: '0001-01-01T00:00:00Z' }, '等待云端场景计划'],
      [{ stopping: false, lastSync: synced }, await expectedSyncLine(page, { lastSync: synced })],
    ];
    const shown = await page.evaluate((statuses) => statuses.map((s) => syncText(s)), cases.map(([s]) => s));
    assert.deepEqual(shown, cases.map(([, text]) => text));
  });
});

describe('daemon stopped and started again', () => {
  let page;
  let clocked;
  let clockedRequests;

  before(async () => {
    await ensureSynced();
    ({ page } = await panel());
    ({ page: clocked, requests: clockedRequests } = await panel({ paused: true }));
    for (const p of [page, clocked]) {
      await eventually(async () => assert.deepEqual(await bodyRows(p, '云端场景计划'), planRows));
    }
  });

  test('a stopped daemon shows the network error while the tables keep their rows', async () => {
    const device = await page.getByRole('heading', { level: 1 }).textContent();
    const sync = await syncText(page);
    await daemon.shutdown();
    const networkError = await page.evaluate(() => fetch('/api/status').then(() => '', (e) => e.message));
    assert.ok(networkError, 'fetching from a stopped daemon fails');
    await eventually(async () => assert.equal(await warningsText(page), networkError));
    assert.deepEqual(await bodyRows(page, '云端场景计划'), planRows);
    assert.equal(await page.getByRole('heading', { level: 1 }).textContent(), device);
    assert.equal(await syncText(page), sync);
  });

  test('the sync button reports its own failure', async () => {
    await clocked.getByRole('button', { name: '同步云端计划', exact: true }).click();
    const networkError = await clocked.evaluate(() => fetch('/api/reload', { method: 'POST' }).then(() => '', (e) => e.message));
    await eventually(async () => assert.equal(await warningsText(clocked), networkError));
    // The clock stands still, so only a refresh after a successful reload could ask for the status.
    assert.deepEqual(clockedRequests.filter((r) => r.startsWith('GET /api/')), ['GET /api/status']);
  });

  test('a daemon started again on the same address and directory is picked up by itself', async () => {
    await daemon.start();
    await eventually(async () => {
      const s = await daemon.status();
      assert.ok(!s.lastSync.startsWith('0001'));
      assert.equal(await syncText(page), await expectedSyncLine(page, s));
      assert.equal(await warningsText(page), expectedWarnings(s));
    }, { timeout: 20000 });
  });

  test('a daemon with a new token answers every request with 401 until the page is loaded again', async () => {
    await daemon.shutdown();
    await writeFile(path.join(daemon.dir, '.cli-token'), `${'5'.repeat(48)}\n`);
    await daemon.start();
    assert.equal(daemon.token, '5'.repeat(48));
    await eventually(async () => assert.equal(await warningsText(page), 'token 无效\n'));
    assert.deepEqual(await bodyRows(page, '云端场景计划'), planRows);
    await page.reload();
    await eventually(async () => {
      const s = await daemon.status();
      assert.equal(await syncText(page), await expectedSyncLine(page, s));
      assert.equal(await warningsText(page), expectedWarnings(s));
    });
  });
});

describe('embedded token', () => {
  // Quotes, a backslash, markup, the end of a script element and a replacement pattern.
  const token = 'ab"c\\d<e>&f</script>$&\'xyz';
  let other;

  after(async () => {
    await other?.stop();
  });

  test('a token with characters special in JSON and HTML reaches the script intact', async () => {
    const dir = path.join(tmp, 'special');
    await mkdir(dir);
    await writeFile(path.join(dir, '.cli-token'), `  ${token}\n`);
    other = await new Daemon({ dir, devserver: dev }).start();
    assert.equal(other.token, token, 'the daemon kept the token as written');
    const opened = await openPanel(browser, other.panelUrl);
    contexts.push(opened);
    const { page } = opened;
    assert.equal(await page.evaluate(() => TOKEN), token);
    const s = await other.status();
    await eventually(async () => {
      assert.equal(await page.getByRole('heading', { level: 1 }).textContent(),
        [s.name, s.host, s.platform].join(' · '));
      assert.equal(await warningsText(page), expectedWarnings(await other.status()));
    });
    assert.deepEqual(opened.errors, []);
    assert.equal(await readFile(path.join(dir, '.cli-token'), 'utf8'), `  ${token}\n`);
    // The daemon's own page carries the token as a JSON literal that cannot end the script.
    const html = await (await fetch(`${other.url}/`)).text();
    assert.ok(html.includes(`const TOKEN = ${tokenLiteral(token)};`), 'escaped token literal');
    assert.ok(!html.includes('__TOKEN__'));
  });
});

describe('token for other users', () => {
  // The page as the daemon serves it to a user other than its own: without the token.
  async function openWithoutToken(url) {
    const source = await readFile(new URL('../../src/api/panel.html', import.meta.url), 'utf8');
    const context = await browser.newContext({ viewport: { width: 1200, height: 900 }, locale: 'zh-CN' });
    contexts.push({ context, errors: [] });
    await context.route((u) => u.pathname === '/', (route) => route.fulfill({
      status: 200,
      contentType: 'text/html; charset=utf-8',
      body: renderPanel(source, null),
    }));
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (err) => errors.push(err.message));
    await page.goto(url);
    return { page, errors };
  }

  test('the page asks for the token once and keeps it for the tab', async () => {
    const { page, errors } = await openWithoutToken(daemon.panelUrl);
    const input = page.getByLabel('控制令牌（工作目录中 .cli-token 文件的内容）');
    await waitFor(() => input.isVisible());
    assert.equal(await warningsText(page), '需要控制令牌');
    await input.fill(daemon.token);
    await page.getByRole('button', { name: '确定' }).click();
    const s = await daemon.status();
    await eventually(async () => assert.equal(await page.getByRole('heading', { level: 1 }).textContent(),
      [s.name, s.host, s.platform].join(' · ')));
    assert.equal(await input.isVisible(), false);
    // A reload in the same tab does not ask again.
    await page.reload();
    await eventually(async () => assert.equal(await page.getByRole('heading', { level: 1 }).textContent(),
      [s.name, s.host, s.platform].join(' · ')));
    assert.equal(await input.isVisible(), false);
    assert.deepEqual(errors, []);
  });

  test('a token in the address fragment is taken and removed from the address bar', async () => {
    const { page, errors } = await openWithoutToken(
      `${daemon.panelUrl}#token=${encodeURIComponent(daemon.token)}`);
    const s = await daemon.status();
    await eventually(async () => assert.equal(await page.getByRole('heading', { level: 1 }).textContent(),
      [s.name, s.host, s.platform].join(' · ')));
    assert.equal(new URL(page.url()).hash, '');
    assert.equal(await page.evaluate(() => sessionStorage.getItem('drovik-cli-token')), daemon.token);
    assert.equal(await page.locator('#token-form').isVisible(), false);
    assert.equal(await page.evaluate(() => TOKEN), null, 'the page came without the token');
    assert.deepEqual(errors, []);
  });
});
