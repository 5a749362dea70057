// What a user does, in order: open the launch address, search, see rows of
// all five demo sources arrive while the page is still loading, page on, save
// the search, find it in the history and run it again, switch a source off and
// see its rows go; then the same search with the demo world stopped must show
// each source's error and end. The time of a search over the five sources is
// printed.
import { readFileSync } from 'node:fs';
import { check, DEMO_SOURCES, openSession, startWorld, stop } from './harness.mjs';

const DEAD_SEARCH_LIMIT_MS = 25000;
// The kernel's clock ticks per second in /proc/PID/stat (USER_HZ, 100 on Linux).
const CLOCK_TICKS = 100;
// Least time between the first source's status line and the page's last
// line in a streamed page (see the check).
const STREAM_GAP_MS = 100;
// Searches timed after the first one.
const TIMED_SEARCHES = 4;

// Processor time (user + system) a process has used so far, in ms.
function cpuMs(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'latin1');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return ((Number(fields[11]) + Number(fields[12])) * 1000) / CLOCK_TICKS;
}

async function search(page, world, what) {
  await page.goto(world.url('/html/search.htm'));
  await page.fill('#what', what);
  await page.fill('#where', '');
  const began = Date.now();
  await Promise.all([page.waitForURL(/results\.htm/, { waitUntil: 'commit' }), page.click('#go')]);
  return began;
}

// The arrival notes of the page shown (see noteArrivals), with the times
// counted from the moment the browser sent its request.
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

// In every page of `context`, before its own scripts: note when each
// source's first row and its status line arrive and when the last line
// (#done) came, on the clock of the page's navigation (performance.now()),
// and in which batch of the parser's additions (one batch per piece of the
// response the browser parsed).
function noteArrivals(context) {
  return context.addInitScript(() => {
    const seen = { rows: {}, status: {}, done: null };
    window.__arrivals = seen;
    let batch = 0;
    const note = (el) => {
      if (el.nodeType !== 1) return;
      const at = { ms: performance.now(), batch };
      const source = el.getAttribute('data-source');
      if (el.matches('.job') && source && !seen.rows[source]) seen.rows[source] = at;
      if (el.matches('.status') && source && !seen.status[source]) seen.status[source] = at;
      if (el.id === 'done' && !seen.done) seen.done = at;
    };
    new MutationObserver((records) => {
      batch++;
      for (const r of records) for (const n of r.addedNodes) note(n);
    }).observe(document, { childList: true, subtree: true });
  });
}

// Runs the user's way through the program in a world of its own on `browser`.
export async function run(browser) {
  const world = await startWorld({ demoDelay: 100 });
  let context;
  try {
    context = await openSession(browser, world);
    await noteArrivals(context);
    const page = await context.newPage();

    // The launch page moves on to the search page by itself.
    await page.goto(world.launchUrl, { waitUntil: 'commit' });
    await page.waitForURL(/\/html\/search\.htm/);
    await page.waitForSelector('#what');
    check((await page.locator('input[name=src]').count()) === 5, 'the search page offers the five demo sources');
    check((await page.locator('select[data-list="regions|places"] option').count()) > 1,
          'the place suggestions are filled from the option list');

    // Search: rows and a status line from each of the five sources.
    await search(page, world, 'clerk');
    await page.waitForSelector('#done');
    for (const id of DEMO_SOURCES) {
      const rows = await page.locator(`.job[data-sources~="${id}"]`).count();
      check(rows > 0, `rows from ${id} (${rows})`);
      check((await page.locator(`.status.ok[data-source="${id}"]`).count()) === 1, `a status line for ${id}`);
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
    const cpuBefore = cpuMs(world.program.child.pid);
    for (let i = 0; i < TIMED_SEARCHES; i++) {
      await search(page, world, 'clerk');
      await page.waitForSelector('#done');
      const t = await timeline(page);
      times.push(t.searchMs);
      if (i === TIMED_SEARCHES - 1) printTimeline('last timed search', t);
    }
    const cpuPerSearch = (cpuMs(world.program.child.pid) - cpuBefore) / TIMED_SEARCHES;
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
    check((await page.locator('.job[data-sources~="democ"]').count()) > 0, 'the next page brings further rows of board C');
    check((await page.locator('.job:not([data-sources~="democ"])').count()) === 0,
          'the next page holds only the source that pages');

    // Save the search, find it in the history, run it again.
    await search(page, world, 'clerk');
    await page.waitForSelector('#done');
    await page.click('#save');
    await page.click('#confirm');
    await page.waitForSelector('#saved');
    await page.goto(world.url('/html/history.htm'));
    const saved = page.locator('tr.saved', { hasText: 'clerk' });
    check((await saved.count()) === 1, 'the saved search is in the history');
    await saved.locator('a.run').click();
    await page.waitForSelector('#done');
    check((await page.locator('.job').count()) > 0, 'running it again from the history gives rows');

    // Switch board A off: its rows go.
    await page.goto(world.url('/html/sources.htm'));
    await page.click('tr[data-source="demoa"] button.toggle');
    await page.waitForSelector('tr.source.off[data-source="demoa"]');
    await search(page, world, 'clerk');
    await page.waitForSelector('#done');
    check((await page.locator('[data-source="demoa"]').count()) === 0, 'a source switched off gives no rows');
    check((await page.locator('.job').count()) > 0, 'the other sources still give rows');
    await page.goto(world.url('/html/sources.htm'));
    await page.click('tr[data-source="demoa"] button.toggle');
    await page.waitForSelector('tr.source.on[data-source="demoa"]');

    // The demo world stopped: every source reports its error, and the page ends.
    check((await stop(world.demo.child)) === 0, 'the demo world ended cleanly on SIGTERM');
    await search(page, world, 'clerk');
    await page.waitForSelector('#done', { timeout: DEAD_SEARCH_LIMIT_MS });
    const deadMs = (await timeline(page)).searchMs;
    for (const id of DEMO_SOURCES)
      check((await page.locator(`.status.error[data-source="${id}"]`).count()) === 1, `${id} shows its error`);
    check((await page.locator('.job').count()) === 0, 'no rows without the demo world');
    console.log(`search with the demo world stopped: request to last line ${deadMs.toFixed(0)} ms`);

    await context.close();
    context = undefined;
    check((await stop(world.program.child)) === 0, 'the program ended cleanly on SIGTERM');
  } finally {
    if (context) await context.close().catch(() => {});
    await world.stop();
  }
}
