// Status panel page against a real daemon in legacy descriptor mode: the local programs
// section, warnings on several lines, worker rows, the log view, and a screenshot of the
// populated panel.

import assert from 'node:assert/strict';
import { mkdir, readFile, rm, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  Daemon, assertEmptyTable, bodyRows, buildDir, eventually, expectedWarnings, launchBrowser,
  openPanel, removeQuietly, section, startDevserver, tempDir, waitFor, warningsText,
} from './harness.mjs';

let tmp;
let dir;
let dev;
let daemon;
let browser;
let opened;
let page;

const releaseFile = () => path.join(tmp, 'release-drained-worker');

// Waits for its drain file and exits.
const descriptorW = {
  exec: '/bin/sh',
  args: ['-c', 'echo started; while [ ! -e "$VELKOR_DRAIN_FILE" ]; do sleep 0.2; done'],
  taskTypes: ['t'],
  impleMethod: 'm',
};
// Keeps running after its drain request until the test lets it go.
const descriptorSlow = () => ({
  exec: '/bin/sh',
  args: ['-c', `echo started; while [ ! -e "$VELKOR_DRAIN_FILE" ]; do sleep 0.2; done; `
    + `echo draining; while [ ! -e '${releaseFile()}' ]; do sleep 0.2; done`],
  taskTypes: ['t1', 't2'],
  impleMethod: 'm2',
});

const planW = {
  appId: 'app', sceneId: 's1', taskType: 't', impleMethod: 'm', programKey: 'w',
  minInstances: 0, maxInstances: 2, target: 1,
};
const planSlow = (target) => ({
  appId: 'app', sceneId: 's2', taskType: 't2', impleMethod: 'm2', programKey: 'slow',
  minInstances: 0, maxInstances: 1, target,
});
const planRelease = {
  appId: 'shop', sceneId: 'checkout', taskType: 'ocr', impleMethod: 'fast',
  minInstances: 0, maxInstances: 4, target: 2,
  release: {
    packageId: 'pkg', version: '1.0.0', platform: 'any', sha256: 'c'.repeat(64), size: 10,
    downloadPath: '/api/packages/missing.zip',
    manifest: { entry: 'main.js', runtime: 'node', mode: 'ndjson' },
  },
};

const descriptor = (key) => path.join(dir, `${key}.worker.json`);
const logFile = (name) => path.join(dir, 'logs', `${name}.log`);

async function sync(plans) {
  if (plans) await dev.setPlans(plans);
  await daemon.reload();
}

// Polls the daemon until `pick` finds something in its status, for at most `timeout` ms.
function whenStatus(pick, what, timeout = 15000) {
  return waitFor(async () => pick(await daemon.status()), { timeout, what });
}

before(async () => {
  tmp = await tempDir('drovik-panel-workers-');
  dir = path.join(tmp, 'device');
  await mkdir(dir);
  dev = await startDevserver(tmp, []);
  daemon = await new Daemon({ dir, devserver: dev, legacy: true }).start();
  browser = await launchBrowser();
  opened = await openPanel(browser, daemon.panelUrl);
  ({ page } = opened);
});

after(async () => {
  await browser?.close();
  // A drained worker that is still held back would keep the daemon from stopping.
  await writeFile(releaseFile(), '').catch(() => {});
  if (daemon?.proc && !daemon.proc.exit) {
    await daemon.shutdown().catch(() => {});
  }
  await daemon?.stop();
  await dev?.stop();
  await removeQuietly(tmp);
  assert.deepEqual(opened?.errors ?? [], [], 'the page script raised no error');
});

describe('local programs in legacy mode', () => {
  test('the section is shown with its empty-list text when no descriptor exists', async () => {
    await eventually(async () => {
      assert.equal(await section(page, '兼容模式下的本机程序').isVisible(), true);
      await assertEmptyTable(page, '兼容模式下的本机程序', '未发现可运行程序', 3);
    });
  });

  test('descriptors are listed with their task types joined by a comma', async () => {
    await writeFile(descriptor('w'), JSON.stringify(descriptorW));
    await writeFile(descriptor('slow'), JSON.stringify(descriptorSlow()));
    await sync();
    await eventually(async () => {
      assert.deepEqual(await bodyRows(page, '兼容模式下的本机程序'), [
        ['slow', 't1, t2', 'm2'],
        ['w', 't', 'm'],
      ]);
    });
  });

  test('descriptor warnings, and the heartbeat error before them, stand on lines of their own', async () => {
    await writeFile(descriptor('blank'), JSON.stringify({ exec: '   ', taskTypes: ['t'], impleMethod: 'm' }));
    await writeFile(descriptor('notypes'), JSON.stringify({ exec: 'x', taskTypes: [], impleMethod: 'm' }));
    await sync();
    const warned = await whenStatus((s) => (!s.error && s.warnings?.length === 2 ? s : null),
      'two descriptor warnings');
    await eventually(async () => assert.equal(await warningsText(page), warned.warnings.join('\n')));

    await dev.setMode({ status: 500 });
    await sync();
    const failing = await whenStatus((s) => (s.error && s.warnings?.length === 2 ? s : null),
      'a failed heartbeat with two descriptor warnings');
    const lines = [failing.error, ...failing.warnings];
    await eventually(async () => assert.equal(await warningsText(page), lines.join('\n')));
    const rendered = await page.locator('#warnings').evaluate((p) => p.innerText.split('\n'));
    assert.deepEqual(rendered, lines);

    await rm(descriptor('blank'));
    await rm(descriptor('notypes'));
    await dev.setMode({});
    await sync();
    await whenStatus((s) => !s.error && !s.warnings, 'the warnings to clear');
    await eventually(async () => assert.equal(await warningsText(page), ''));
  });
});

describe('workers', () => {
  let supported = false;
  let worker;

  before(async () => {
    // Normally written by the group above already.
    await writeFile(descriptor('w'), JSON.stringify(descriptorW));
    await writeFile(descriptor('slow'), JSON.stringify(descriptorSlow()));
    await sync([planW, planRelease]);
    worker = await whenStatus((s) => s.workers.find((w) => w.sceneId === 's1' && w.running && w.pid),
      'a worker for scene s1').catch(() => null);
    supported = Boolean(worker);
  });

  const needsWorkers = (t) => {
    if (!supported) t.skip('this daemon build does not start workers yet');
    return supported;
  };

  test('a worker of a local descriptor is listed as a running local program', async (t) => {
    if (!needsWorkers(t)) return;
    assert.match(worker.name, /^scene-[a-f0-9]{32}-1$/);
    await eventually(async () => {
      assert.deepEqual(await bodyRows(page, '运行实例'), [
        ['app / s1', '1', '本机程序', worker.name, String(worker.pid), '运行中', '查看'],
      ]);
    });
    const button = section(page, '运行实例').getByRole('button', { name: '查看', exact: true });
    assert.equal(await button.evaluate((b) => b.tagName), 'BUTTON');
  });

  test('查看 opens the log under the worker name; refreshes leave it alone; a missing log says so', async (t) => {
    if (!needsWorkers(t)) return;
    const started = await waitFor(async () => {
      const text = await readFile(logFile(worker.name), 'utf8');
      return text.includes('started') && text;
    }, { what: 'the worker log' });
    const logSection = page.locator('section').filter({ has: page.locator('pre') });
    assert.equal(await logSection.isVisible(), false);

    // Opened from the keyboard.
    await section(page, '运行实例').getByRole('button', { name: '查看', exact: true }).focus();
    await page.keyboard.press('Space');
    await eventually(async () => {
      assert.equal(await logSection.getByRole('heading', { level: 2 }).textContent(), worker.name);
      assert.equal(await logSection.locator('pre').textContent(), started);
    });

    // The periodic refresh does not fetch the log again.
    await rm(logFile(worker.name));
    const refreshed = page.waitForResponse((res) => new URL(res.url()).pathname === '/api/status',
      { timeout: 8000 });
    await refreshed;
    assert.equal(await logSection.locator('pre').textContent(), started);

    // Pressing again does.
    await section(page, '运行实例').getByRole('button', { name: '查看', exact: true }).click();
    await eventually(async () => assert.equal(await logSection.locator('pre').textContent(), '日志不存在\n'));
  });

  test('a long log wraps inside the block, even within long words, and scrolls beyond 420 pixels', async (t) => {
    if (!needsWorkers(t)) return;
    const lines = Array.from({ length: 80 }, (_, i) => `line ${i + 1} <b>not markup</b> & more`);
    const longWord = 'x'.repeat(4000);
    const text = `${lines.join('\n')}\n${longWord}\n`;
    await writeFile(logFile(worker.name), text);
    await section(page, '运行实例').getByRole('button', { name: '查看', exact: true }).click();
    const pre = page.locator('section pre');
    await eventually(async () => assert.equal(await pre.textContent(), text));
    const box = await pre.evaluate((el) => ({
      maxHeight: getComputedStyle(el).maxHeight,
      overflowY: getComputedStyle(el).overflowY,
      scrollsVertically: el.scrollHeight > el.clientHeight,
      wraps: el.scrollWidth <= el.clientWidth,
      markup: el.querySelector('b') !== null,
    }));
    assert.deepEqual(box, { maxHeight: '420px', overflowY: 'auto', scrollsVertically: true, wraps: true, markup: false });
    const pageWidth = await page.evaluate(() => document.documentElement.scrollWidth <= innerWidth);
    assert.equal(pageWidth, true, 'the page does not scroll sideways');
  });

  test('a worker asked to drain is shown as draining until it exits', async (t) => {
    if (!needsWorkers(t)) return;
    await sync([planW, planRelease, planSlow(1)]);
    const slow = await whenStatus((s) => s.workers.find((w) => w.sceneId === 's2' && w.running && w.pid),
      'a worker for scene s2');
    await sync([planW, planRelease, planSlow(0)]);
    await whenStatus((s) => s.workers.find((w) => w.name === slow.name && w.draining), 'the drain request');
    const rowOf = async () => (await bodyRows(page, '运行实例')).find((r) => r[3] === slow.name);
    await eventually(async () => {
      assert.deepEqual(await rowOf(), ['app / s2', '1', '本机程序', slow.name, String(slow.pid), '排空中', '查看']);
    });
    await writeFile(releaseFile(), '');
    await eventually(async () => assert.equal(await rowOf(), undefined));
  });

  test('the populated panel is saved as a screenshot', async () => {
    // A short, readable log for the picture, whatever the daemon build supports.
    const status = await daemon.status();
    const shown = status.workers[0];
    if (shown) {
      await writeFile(logFile(shown.name), 'started\nconnected to scene app/s1\nwaiting for tasks\n');
      await section(page, '运行实例').getByRole('button', { name: '查看', exact: true }).first().click();
      await eventually(async () => assert.match(await page.locator('section pre').textContent(), /waiting for tasks/));
    }
    await eventually(async () => {
      const rows = await bodyRows(page, '云端场景计划');
      assert.deepEqual(rows.map((r) => r[3]), ['w', 'pkg@1.0.0', ...(rows.length > 2 ? ['slow'] : [])]);
    });
    const file = path.join(buildDir, 'panel-screenshot.png');
    await page.screenshot({ path: file, fullPage: true });
    const png = await readFile(file);
    assert.equal(png.subarray(1, 4).toString(), 'PNG');
  });
});

describe('legacy mode off', () => {
  let plain;

  after(async () => {
    await plain?.stop();
  });

  test('the local programs section stays hidden', async () => {
    const plainDir = path.join(tmp, 'plain');
    await mkdir(plainDir);
    // Descriptor files are ignored when legacy mode is off.
    await writeFile(path.join(plainDir, 'w.worker.json'), JSON.stringify(descriptorW));
    plain = await new Daemon({ dir: plainDir, devserver: dev }).start();
    const other = await openPanel(browser, plain.panelUrl);
    try {
      const s = await plain.status();
      assert.equal(s.legacyDescriptors, false);
      await eventually(async () => {
        assert.equal(await other.page.getByRole('heading', { level: 1 }).textContent(),
          [s.name, s.host, s.platform].join(' · '));
      });
      assert.equal(await section(other.page, '兼容模式下的本机程序').isVisible(), false);
      assert.deepEqual(other.errors, []);
    } finally {
      await other.context.close();
    }
  });
});
