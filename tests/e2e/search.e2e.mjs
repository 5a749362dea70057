// End-to-end test: the real program (ps5x) and the demo world on loopback,
// driven through Debian's Chromium, headless, with Playwright.
//
// Environment (./dev test sets it):
//   PS5X        the program             DEMO_WORLD  ps5x-demo-world
//   PS5X_PAK    ps5x-pak                CONTENT     the packed archives (build/*/content)
//   SOURCES     the shipped source list (content/res/resource)
//   CHROMIUM    the browser (default /usr/bin/chromium)
//
// What a user does, in order: open the launch address, search, see rows of
// all five demo sources arrive while the page is still loading, page on, save
// the search, find it in the history and run it again, switch a source off and
// see its rows go; then the same search with the demo world stopped must show
// each source's error and end. The time of a search over the five sources is
// printed. Everything runs in temporary folders; every process started here is
// ended here, by its id.
import { spawn } from 'node:child_process';
import { mkdtempSync, writeFileSync, readFileSync, copyFileSync, mkdirSync, rmSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const env = (name, fallback) => {
  const v = process.env[name] ?? fallback;
  if (!v) throw new Error(`${name} is not set`);
  return v;
};
const PS5X = env('PS5X');
const DEMO_WORLD = env('DEMO_WORLD');
const PS5X_PAK = env('PS5X_PAK');
const CONTENT = env('CONTENT');
const SOURCES = env('SOURCES');
const CHROMIUM = env('CHROMIUM', '/usr/bin/chromium');
const DEMO_SOURCES = ['demoa', 'demob', 'democ', 'demorss', 'demoatom'];
// Limits that keep a broken build from hanging the test run.
const START_TIMEOUT_MS = 60000;
const PAGE_TIMEOUT_MS = 30000;
const DEAD_SEARCH_LIMIT_MS = 25000;

const children = [];
let passed = 0;
let failed = 0;

function check(condition, what) {
  if (condition) {
    passed++;
    console.log(`ok: ${what}`);
  } else {
    failed++;
    console.log(`FAILED: ${what}`);
  }
}

// Starts a program and resolves with the first line of its standard output
// that matches `pattern`.
function start(file, args, options, pattern) {
  const child = spawn(file, args, { ...options, stdio: ['ignore', 'pipe', 'pipe'] });
  children.push(child);
  let errors = '';
  child.stderr.on('data', (d) => { errors = (errors + d).slice(-4000); });
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`${file} printed no line matching ${pattern}:\n${out}\n${errors}`)),
                             START_TIMEOUT_MS);
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(pattern);
      if (m) {
        clearTimeout(timer);
        resolve({ child, match: m[0] });
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`${file} ended (${code}) before printing its address:\n${out}\n${errors}`));
    });
  });
}

function stop(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(() => { child.kill('SIGKILL'); }, 10000);
    child.on('exit', () => { clearTimeout(timer); resolve(); });
    child.kill('SIGTERM');
  });
}

// A fresh program folder: the shipped archives, and a source list with the
// five demo sources switched on (the user's list, as ./dev demo makes it).
function programFolder(root) {
  const folder = join(root, 'program');
  mkdirSync(folder);
  for (const f of readdirSync(CONTENT)) if (f.endsWith('.pak')) copyFileSync(join(CONTENT, f), join(folder, f));
  const user = join(root, 'user-src');
  mkdirSync(user);
  writeFileSync(join(user, 'sources'), readFileSync(SOURCES, 'latin1').replace(/\.on=0/g, '.on=1'), 'latin1');
  return new Promise((resolve, reject) => {
    const p = spawn(PS5X_PAK, ['pack', user, join(folder, 'user.pak')], { stdio: 'ignore' });
    p.on('exit', (code) => (code === 0 ? resolve(folder) : reject(new Error('ps5x-pak failed'))));
  });
}

async function search(page, launchUrl, what) {
  await page.goto(new URL('/html/search.htm', launchUrl).href);
  await page.fill('#what', what);
  await page.fill('#where', '');
  const began = Date.now();
  await Promise.all([page.waitForURL(/results\.htm/, { waitUntil: 'commit' }), page.click('#go')]);
  return began;
}

async function main() {
  const root = mkdtempSync(join(tmpdir(), 'ps5x-e2e-'));
  let context;
  try {
    const folder = await programFolder(root);
    const demo = await start(DEMO_WORLD, ['--port', '0', '--delay', '100'], {}, /http:\/\/127\.0\.0\.1:\d+/);
    const demoUrl = demo.match;
    // The program's settings, instance lock and runtime files stay in the
    // temporary folder; no display, so no browser of its own.
    const programEnv = { ...process.env, XDG_CONFIG_HOME: join(root, 'config'), XDG_RUNTIME_DIR: join(root, 'run'),
                         HOME: root, BROWSER: 'true' };
    delete programEnv.DISPLAY;
    delete programEnv.WAYLAND_DISPLAY;
    mkdirSync(programEnv.XDG_RUNTIME_DIR, { mode: 0o700 });
    const program = await start(PS5X, ['--folder', folder, '--vendor', demoUrl], { env: programEnv },
                                /http:\/\/localhost:\d+\/html\/launch\.html/);
    const launchUrl = program.match;
    console.log(`demo world ${demoUrl}, program ${launchUrl}`);

    context = await chromium.launchPersistentContext(join(root, 'profile'), {
      executablePath: CHROMIUM,
      headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
             '--disable-component-update', '--disable-sync'],
    });
    context.setDefaultTimeout(PAGE_TIMEOUT_MS);
    const page = await context.newPage();

    // Launch page, then the search page.
    await page.goto(launchUrl);
    check((await page.title()) === 'Pellar Scout Launcher', 'the launch page has the title "Pellar Scout Launcher"');
    await page.click('#start');
    await page.waitForSelector('#what');
    check((await page.locator('input[name=src]').count()) === 5, 'the search page offers the five demo sources');
    check((await page.locator('select[data-list="regions|places"] option').count()) > 1,
          'the place suggestions are filled from the option list');

    // Search: rows arrive while the page is still loading.
    const began = await search(page, launchUrl, 'clerk');
    await page.waitForSelector('li.job');
    const stateAtFirstRow = await page.evaluate(() => ({
      loading: document.readyState === 'loading',
      done: !!document.getElementById('done'),
    }));
    check(stateAtFirstRow.loading && !stateAtFirstRow.done, 'the first rows show while the page is still loading');
    await page.waitForSelector('#done');
    const searchMs = Date.now() - began;
    for (const id of DEMO_SOURCES) {
      const rows = await page.locator(`li.job[data-source="${id}"]`).count();
      check(rows > 0, `rows from ${id} (${rows})`);
      check((await page.locator(`li.status.ok[data-source="${id}"]`).count()) === 1, `a status line for ${id}`);
    }
    console.log(`search over the five demo sources: ${searchMs} ms (target: within 2000 ms)`);

    // Page on: board C has more than 20.
    await Promise.all([page.waitForURL(/page=2/, { waitUntil: 'commit' }), page.click('#next')]);
    await page.waitForSelector('#done');
    check((await page.locator('li.job[data-source="democ"]').count()) > 0, 'the next page brings further rows of board C');
    check((await page.locator('li.job:not([data-source="democ"])').count()) === 0,
          'the next page holds only the source that pages');

    // Save the search, find it in the history, run it again.
    await search(page, launchUrl, 'clerk');
    await page.waitForSelector('#done');
    await page.click('#save');
    await page.click('#confirm');
    await page.waitForSelector('#saved');
    await page.goto(new URL('/html/history.htm', launchUrl).href);
    const saved = page.locator('tr.saved', { hasText: 'clerk' });
    check((await saved.count()) === 1, 'the saved search is in the history');
    await saved.locator('a.run').click();
    await page.waitForSelector('#done');
    check((await page.locator('li.job').count()) > 0, 'running it again from the history gives rows');

    // Switch board A off: its rows go.
    await page.goto(new URL('/html/sources.htm', launchUrl).href);
    await page.click('tr[data-source="demoa"] a.toggle');
    await page.waitForSelector('tr.source.off[data-source="demoa"]');
    await search(page, launchUrl, 'clerk');
    await page.waitForSelector('#done');
    check((await page.locator('li[data-source="demoa"]').count()) === 0, 'a source switched off gives no rows');
    check((await page.locator('li.job').count()) > 0, 'the other sources still give rows');
    await page.goto(new URL('/html/sources.htm', launchUrl).href);
    await page.click('tr[data-source="demoa"] a.toggle');
    await page.waitForSelector('tr.source.on[data-source="demoa"]');

    // The demo world stopped: every source reports its error, and the page ends.
    await stop(demo.child);
    const deadBegan = await search(page, launchUrl, 'clerk');
    await page.waitForSelector('#done', { timeout: DEAD_SEARCH_LIMIT_MS });
    const deadMs = Date.now() - deadBegan;
    for (const id of DEMO_SOURCES)
      check((await page.locator(`li.status.error[data-source="${id}"]`).count()) === 1, `${id} shows its error`);
    check((await page.locator('li.job').count()) === 0, 'no rows without the demo world');
    console.log(`search with the demo world stopped ended after ${deadMs} ms`);
  } catch (e) {
    failed++;
    console.log(`FAILED: ${e.stack || e}`);
  } finally {
    if (context) await context.close().catch(() => {});
    for (const child of children.reverse()) await stop(child);
    rmSync(root, { recursive: true, force: true });
  }
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed === 0 ? 0 : 1);
}

main();
