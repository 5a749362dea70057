// End-to-end test: the real program (ps5x) and the demo world on loopback,
// driven through Debian's Chromium, headless, with Playwright.
//
// Environment (./dev test sets it):
//   PS5X        the program             DEMO_WORLD  ps5x-demo-world
//   PS5X_PAK    ps5x-pak                CONTENT     the packed archives (build/*/content)
//   SOURCES     the shipped source list (content/res/resource)
//   CHROMIUM    the browser (default /usr/bin/chromium)
//   DEMO_UPDATE the demo update source (build/*/demo-update)
//   DEMO_KEY    the file with the public half of the demo update key
//
// First the update source: a first run (no html.pak) of ps5x installs the
// demo world's signed html.pak when its settings trust the demo key, and
// rejects it with the built-in key.
//
// Then what a user does, in order: open the launch address, search, see rows of
// all five demo sources arrive while the page is still loading, page on, save
// the search, find it in the history and run it again, switch a source off and
// see its rows go; then the same search with the demo world stopped must show
// each source's error and end. The time of a search over the five sources is
// printed. Everything runs in temporary folders; every process started here is
// ended here, by its id.
import { spawn } from 'node:child_process';
import { mkdtempSync, writeFileSync, readFileSync, copyFileSync, mkdirSync, rmSync, readdirSync } from 'node:fs';
import { get as httpGet } from 'node:http';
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
const DEMO_UPDATE = env('DEMO_UPDATE');
const DEMO_KEY = env('DEMO_KEY');
const DEMO_SOURCES = ['demoa', 'demob', 'democ', 'demorss', 'demoatom'];
// Limits that keep a broken build from hanging the test run.
const START_TIMEOUT_MS = 60000;
const PAGE_TIMEOUT_MS = 30000;
const DEAD_SEARCH_LIMIT_MS = 25000;
const STOP_TIMEOUT_MS = 15000;
const TOTAL_LIMIT_MS = 10 * 60 * 1000;
// The kernel's clock ticks per second in /proc/PID/stat (USER_HZ, 100 on Linux).
const CLOCK_TICKS = 100;
// Least time between the first source's status line and the page's last
// line in a streamed page (see the check).
const STREAM_GAP_MS = 100;
// Searches timed after the first one.
const TIMED_SEARCHES = 4;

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

// Asks a program to stop with SIGTERM (SIGKILL after STOP_TIMEOUT_MS) and
// resolves with how it ended: its exit code, or the signal's name.
function stop(child) {
  if (child.exitCode !== null || child.signalCode !== null)
    return Promise.resolve(child.exitCode !== null ? child.exitCode : child.signalCode);
  return new Promise((resolve) => {
    const timer = setTimeout(() => { child.kill('SIGKILL'); }, STOP_TIMEOUT_MS);
    child.on('exit', (code, signal) => { clearTimeout(timer); resolve(code !== null ? code : signal); });
    child.kill('SIGTERM');
  });
}

// Processor time (user + system) a process has used so far, in ms.
function cpuMs(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'latin1');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return ((Number(fields[11]) + Number(fields[12])) * 1000) / CLOCK_TICKS;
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

// The arrival notes of the page shown (see addInitScript in main), with the
// times counted from the moment the browser sent its request.
async function timeline(page) {
  return page.evaluate(() => {
    const nav = performance.getEntriesByType('navigation')[0];
    const origin = nav ? nav.requestStart : 0;
    const a = window.__arrivals;
    const shift = (at) => (at ? { ms: at.ms - origin, batch: at.batch } : null);
    const out = { rows: {}, status: {}, done: shift(a.done) };
    for (const k of Object.keys(a.rows)) out.rows[k] = shift(a.rows[k]);
    for (const k of Object.keys(a.status)) out.status[k] = shift(a.status[k]);
    out.searchMs = out.done ? out.done.ms : NaN;
    // When the first source had finished (its status line).
    out.firstDone = Math.min(...Object.values(out.status).map((s) => s.ms));
    return out;
  });
}

function printTimeline(label, t) {
  const parts = Object.keys(t.rows).sort((a, b) => t.rows[a].ms - t.rows[b].ms)
    .map((id) => `${id} ${t.rows[id].ms.toFixed(0)}-${t.status[id] ? t.status[id].ms.toFixed(0) : '?'}`);
  console.log(`${label}: first row-status line per source (ms after the request): ${parts.join(', ')}; ` +
              `last line ${t.done ? t.done.ms.toFixed(0) : '?'}`);
}

// The body of a GET of `url` as text. The program listens on 127.0.0.1 only,
// so "localhost" is looked up as IPv4 (as a browser falls back to it); its
// header lines end with a bare line feed, which browsers take and Node's
// strict parser does not.
function getText(url) {
  return new Promise((resolve, reject) => {
    const options = { family: 4, timeout: PAGE_TIMEOUT_MS, insecureHTTPParser: true };
    const request = httpGet(url, options, (response) => {
      let body = '';
      response.setEncoding('latin1');
      response.on('data', (d) => { body += d; });
      response.on('end', () => resolve(body));
      response.on('error', reject);
    });
    request.on('timeout', () => request.destroy(new Error(`no answer from ${url}`)));
    request.on('error', reject);
  });
}

// The environment of a ps5x run in `root`: its settings, instance lock and
// runtime files stay in the temporary folder; no display, so no dialog waits
// (questions take No) and no browser of its own starts.
function programEnvironment(root) {
  const e = { ...process.env, XDG_CONFIG_HOME: join(root, 'config'), XDG_RUNTIME_DIR: join(root, 'run'),
              HOME: root, BROWSER: 'true' };
  delete e.DISPLAY;
  delete e.WAYLAND_DISPLAY;
  mkdirSync(e.XDG_RUNTIME_DIR, { mode: 0o700, recursive: true });
  return e;
}

// A first run against the demo update source: the program folder has every
// shipped archive but html.pak, so the update runs without asking. With the
// demo key trusted through the settings file, the newer signed html.pak
// (its launch page says "(updated)") is installed; with the built-in key it
// is rejected and nothing takes its place.
async function firstRunUpdate(trustDemoKey) {
  const what = trustDemoKey ? 'with the demo key trusted' : 'with the built-in key';
  const root = mkdtempSync(join(tmpdir(), 'ps5x-e2e-update-'));
  const mine = [];
  try {
    const folder = join(root, 'program');
    mkdirSync(folder);
    for (const f of readdirSync(CONTENT))
      if (f.endsWith('.pak') && f !== 'html.pak') copyFileSync(join(CONTENT, f), join(folder, f));
    const programEnv = programEnvironment(root);
    if (trustDemoKey) {
      const settings = join(programEnv.XDG_CONFIG_HOME, 'pellar-scout');
      mkdirSync(settings, { recursive: true, mode: 0o700 });
      const key = readFileSync(DEMO_KEY, 'latin1').trim();
      writeFileSync(join(settings, 'settings.json'),
                    JSON.stringify({ 'Software\\Pellar Labs\\Pellar Scout': { updateKey: key } }), { mode: 0o600 });
    }
    const demo = await start(DEMO_WORLD, ['--port', '0', '--update', DEMO_UPDATE], {}, /http:\/\/127\.0\.0\.1:\d+/);
    mine.push(demo.child);
    const program = await start(PS5X, ['--folder', folder, '--vendor', demo.match], { env: programEnv },
                                /http:\/\/localhost:\d+\/html\/launch\.html/);
    mine.push(program.child);
    const launch = await getText(program.match);
    const installed = readdirSync(folder);
    if (trustDemoKey) {
      check(launch.includes('Pellar Scout is running (updated)') && installed.includes('html.pak'),
            `first run ${what}: the signed html.pak from the update source is installed and served`);
    } else {
      check(launch === '' && !installed.some((f) => f.startsWith('html.pak')),
            `first run ${what}: the update signed with the demo key is rejected, nothing installed`);
    }
    check((await stop(program.child)) === 0, `first run ${what}: the program ended cleanly on SIGTERM`);
    await stop(demo.child);
  } finally {
    for (const child of mine) await stop(child);
    rmSync(root, { recursive: true, force: true });
  }
}

async function main() {
  const root = mkdtempSync(join(tmpdir(), 'ps5x-e2e-'));
  let context;
  try {
    await firstRunUpdate(true);
    await firstRunUpdate(false);

    const folder = await programFolder(root);
    const demo = await start(DEMO_WORLD, ['--port', '0', '--delay', '100'], {}, /http:\/\/127\.0\.0\.1:\d+/);
    const demoUrl = demo.match;
    const programEnv = programEnvironment(root);
    const program = await start(PS5X, ['--folder', folder, '--vendor', demoUrl], { env: programEnv },
                                /http:\/\/localhost:\d+\/html\/launch\.html/);
    const launchUrl = program.match;
    console.log(`demo world ${demoUrl}, program ${launchUrl}`);

    // A new profile folder (--user-data-dir) each run; Playwright adds
    // --headless and its own automation switches to these.
    context = await chromium.launchPersistentContext(join(root, 'profile'), {
      executablePath: CHROMIUM,
      headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
             '--disable-component-update', '--disable-sync'],
    });
    context.setDefaultTimeout(PAGE_TIMEOUT_MS);
    // In every page, before its own scripts: note when each source's first
    // row and its status line arrive and when the last line (#done) came, on
    // the clock of the page's navigation (performance.now()), and in which
    // batch of the parser's additions (one batch per piece of the response
    // the browser parsed).
    await context.addInitScript(() => {
      const seen = { rows: {}, status: {}, done: null };
      window.__arrivals = seen;
      let batch = 0;
      const note = (el) => {
        if (el.nodeType !== 1) return;
        const at = { ms: performance.now(), batch };
        const source = el.getAttribute('data-source');
        if (el.matches('li.job') && source && !seen.rows[source]) seen.rows[source] = at;
        if (el.matches('li.status') && source && !seen.status[source]) seen.status[source] = at;
        if (el.id === 'done' && !seen.done) seen.done = at;
      };
      new MutationObserver((records) => {
        batch++;
        for (const r of records) for (const n of r.addedNodes) note(n);
      }).observe(document, { childList: true, subtree: true });
    });
    const page = await context.newPage();

    // Launch page, then the search page.
    await page.goto(launchUrl);
    check((await page.title()) === 'Pellar Scout Launcher', 'the launch page has the title "Pellar Scout Launcher"');
    // The launch page moves on to the search page by itself (a refresh after
    // a second); clicking its link at the same time would race the refresh.
    await page.waitForURL(/\/html\/search\.htm/);
    await page.waitForSelector('#what');
    check((await page.locator('input[name=src]').count()) === 5, 'the search page offers the five demo sources');
    check((await page.locator('select[data-list="regions|places"] option').count()) > 1,
          'the place suggestions are filled from the option list');

    // Search: rows and a status line from each of the five sources.
    await search(page, launchUrl, 'clerk');
    await page.waitForSelector('#done');
    for (const id of DEMO_SOURCES) {
      const rows = await page.locator(`li.job[data-source="${id}"]`).count();
      check(rows > 0, `rows from ${id} (${rows})`);
      check((await page.locator(`li.status.ok[data-source="${id}"]`).count()) === 1, `a status line for ${id}`);
    }
    // Every source but the one that finished last has its rows on the page
    // before the page has its end; the last one's come with the end.
    const first = await timeline(page);
    const lastSource = DEMO_SOURCES.reduce((a, b) => ((first.status[a]?.ms ?? Infinity) >= (first.status[b]?.ms ?? Infinity) ? a : b));
    for (const id of DEMO_SOURCES) {
      if (id === lastSource) continue;
      const row = first.rows[id];
      check(row && row.batch < first.done.batch, `the rows of ${id} showed while the page was still loading`);
    }
    // The Atom feed alone waits 400 ms before it answers, after the others
    // have started: a page that streams shows the first finished source well
    // before its last line; one that held its output back would not.
    check(first.firstDone + STREAM_GAP_MS < first.done.ms,
          `the first source finished ${(first.done.ms - first.firstDone).toFixed(0)} ms before the last line ` +
          '(rows are streamed, not sent at the end)');
    printTimeline('first search', first);

    // The search time, from the browser's request to the page's last line,
    // over a few more searches (the first one warms the program's caches).
    const times = [first.searchMs];
    const cpuBefore = cpuMs(program.child.pid);
    for (let i = 0; i < TIMED_SEARCHES; i++) {
      await search(page, launchUrl, 'clerk');
      await page.waitForSelector('#done');
      const t = await timeline(page);
      times.push(t.searchMs);
      if (i === TIMED_SEARCHES - 1) printTimeline('last timed search', t);
    }
    const cpuPerSearch = (cpuMs(program.child.pid) - cpuBefore) / TIMED_SEARCHES;
    const sorted = [...times].sort((a, b) => a - b);
    const median = sorted[Math.floor(sorted.length / 2)];
    console.log(`search over the five demo sources, request to last line: ${times.map((t) => t.toFixed(0)).join(', ')} ms; ` +
                `median ${median.toFixed(0)} ms, best ${sorted[0].toFixed(0)} ms ` +
                `(target: within 2000 ms; ${median <= 2000 ? 'met' : 'MISSED'} by the median; ` +
                `build under test: ${process.env.PS5X_BUILD || 'unknown'}); ` +
                `ps5x used ${cpuPerSearch.toFixed(0)} ms of processor time per search`);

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
    check((await stop(demo.child)) === 0, 'the demo world ended cleanly on SIGTERM');
    await search(page, launchUrl, 'clerk');
    await page.waitForSelector('#done', { timeout: DEAD_SEARCH_LIMIT_MS });
    const deadMs = (await timeline(page)).searchMs;
    for (const id of DEMO_SOURCES)
      check((await page.locator(`li.status.error[data-source="${id}"]`).count()) === 1, `${id} shows its error`);
    check((await page.locator('li.job').count()) === 0, 'no rows without the demo world');
    console.log(`search with the demo world stopped: request to last line ${deadMs.toFixed(0)} ms`);

    await context.close();
    context = undefined;
    check((await stop(program.child)) === 0, 'the program ended cleanly on SIGTERM');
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

// The whole run is bounded: past TOTAL_LIMIT_MS every process started here
// is killed and the test fails.
const watchdog = setTimeout(() => {
  console.log(`FAILED: the test did not end within ${TOTAL_LIMIT_MS} ms`);
  for (const child of children) if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  process.exit(1);
}, TOTAL_LIMIT_MS);
watchdog.unref();
main();
