// The results page as one list: rows of every source in date order while
// they stream in, one row for a posting that several sources carry, the
// filters, the CSV download, a board's category and removing a source.
import { readFileSync } from 'node:fs';
import { check, openSession, startWorld } from './harness.mjs';

// The demo world's newest posting day; the browser's clock is set to noon
// of it, so that the age filters have rows on both sides.
const DEMO_TODAY = '2024-06-28';

// Before the page's own script: after each batch of the parser's additions
// (and after the page's script has placed them), note the list as it is:
// the sources and dates of its placed rows, and whether the page had its
// last line yet.
function noteListStates(context) {
  return context.addInitScript(() => {
    const states = [];
    window.__listStates = states;
    new MutationObserver(() => {
      setTimeout(() => {
        const rows = [...document.querySelectorAll('#results > .job[data-sources]')];
        states.push({
          done: document.getElementById('done') !== null,
          rows: rows.map((r) => ({ source: r.getAttribute('data-source'), date: r.getAttribute('data-date') })),
        });
      }, 0);
    }).observe(document, { childList: true, subtree: true });
  });
}

// Whether dates run newest first, rows without a date last.
function inOrder(rows) {
  for (let i = 1; i < rows.length; i++) {
    const a = rows[i - 1].date;
    const b = rows[i].date;
    if (a === '' && b !== '') return false;
    if (b !== '' && a < b) return false;
  }
  return true;
}

// The rows on the page with what the filters decide by.
function rowsOf(page) {
  return page.$$eval('#results > .job', (rows) => rows.map((r) => ({
    sources: r.getAttribute('data-sources').split(' '),
    place: r.querySelector('.place').textContent,
    date: r.getAttribute('data-date'),
    shown: !r.hidden && r.offsetParent !== null,
  })));
}

function daysBefore(today, date) {
  const [y, m, d] = date.split('-').map(Number);
  const [ty, tm, td] = today.split('-').map(Number);
  return (Date.UTC(ty, tm - 1, td) - Date.UTC(y, m - 1, d)) / 86400000;
}

// RFC 4180: fields separated by commas, records by CR LF; a quoted field may
// hold commas, line breaks and doubled quotes.
function parseCsv(text) {
  const records = [];
  let record = [];
  let fieldText = '';
  let quoted = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quoted) {
      if (c === '"' && text[i + 1] === '"') { fieldText += '"'; i++; }
      else if (c === '"') quoted = false;
      else fieldText += c;
    } else if (c === '"') quoted = true;
    else if (c === ',') { record.push(fieldText); fieldText = ''; }
    else if (c === '\r' && text[i + 1] === '\n') { record.push(fieldText); records.push(record); record = []; fieldText = ''; i++; }
    else fieldText += c;
  }
  if (fieldText !== '' || record.length) { record.push(fieldText); records.push(record); }
  return records;
}

async function search(page, world, query) {
  await page.goto(world.url(`/html/results.htm?${query}`));
  await page.waitForSelector('#done');
}

async function mergedWhileStreaming(page, world) {
  await search(page, world, 'what=clerk&where=');
  const states = await page.evaluate(() => window.__listStates);
  const unordered = states.filter((s) => !inOrder(s.rows));
  check(states.length > 1 && unordered.length === 0,
        `the list is in date order after each of the ${states.length} batches of rows (${unordered.length} were not)`);
  // Board B answers three times as late as board A: while the page still
  // loads, B's newer rows stand above A's older ones, B's older below A's
  // newer.
  const mixed = states.find((s) => {
    if (s.done) return false;
    const firstB = s.rows.findIndex((r) => r.source === 'demob');
    const lastB = s.rows.map((r) => r.source).lastIndexOf('demob');
    return firstB >= 0 && s.rows.slice(firstB + 1).some((r) => r.source === 'demoa') &&
           s.rows.slice(0, lastB).some((r) => r.source === 'demoa');
  });
  check(mixed !== undefined, 'a slow source\'s rows land among a fast source\'s, by date, while the page still loads');

  // The posting that board A and the RSS feed both carry is one row naming
  // both, with each one's link.
  const wexford = page.locator('#results > .job', { hasText: 'Wexford & Daughters' })
    .filter({ has: page.locator('.place', { hasText: /^York$/ }) })
    .filter({ has: page.locator('.date', { hasText: '2024-06-25' }) })
    .filter({ has: page.locator('.title', { hasText: /^Filing Clerk$/ }) });
  check((await wexford.count()) === 1, 'Filing Clerk, Wexford & Daughters, York, 2024-06-25 is one row');
  // Board A and the feed answer equally fast: either may come first.
  const links = (await wexford.locator('.source a').evaluateAll((as) => as.map((a) => `${a.textContent} ${new URL(a.href).pathname}`))).sort();
  check(links.length === 2 && /^Jobfinder A \(demo\) \/a\/job\/\d+$/.test(links[0]) &&
        /^RSS jobs \(demo\) \/feeds\/job\/\d+$/.test(links[1]),
        `the folded row names both sources, each with its link (${links.join(', ')})`);
  // The summary's figures are those of the list.
  const rows = await rowsOf(page);
  const folded = rows.reduce((n, r) => n + r.sources.length - 1, 0);
  const summary = await page.textContent('#summary');
  check(summary === `${rows.length} jobs shown · 5 sources searched · ${folded} duplicates folded` && folded > 0,
        `the summary line: "${summary}"`);
  // The status lines stand in their panel, none in the list.
  check((await page.locator('#statuses > .status').count()) === 5 &&
        (await page.locator('#results .status, #results .note').count()) === 0,
        'the five status lines are in the status panel, none among the jobs');
}

// Each case sets the filters and names which rows must show.
const FILTER_CASES = [
  { name: 'only the RSS feed', sources: ['demorss'], place: '', age: '',
    want: (r) => r.sources.includes('demorss') },
  { name: 'York', sources: null, place: 'york', age: '',
    want: (r) => r.place === 'York' },
  { name: 'today', sources: null, place: '', age: '0',
    want: (r) => r.date !== '' && daysBefore(DEMO_TODAY, r.date) <= 0 },
  { name: 'the last week from boards A and C', sources: ['demoa', 'democ'], place: '', age: '7',
    want: (r) => (r.sources.includes('demoa') || r.sources.includes('democ')) &&
                 r.date !== '' && daysBefore(DEMO_TODAY, r.date) <= 7 },
  { name: 'the last 3 days in Leeds', sources: null, place: 'leeds', age: '3',
    want: (r) => r.place === 'Leeds' && r.date !== '' && daysBefore(DEMO_TODAY, r.date) <= 3 },
  { name: 'the last month', sources: null, place: '', age: '31',
    want: (r) => r.date !== '' && daysBefore(DEMO_TODAY, r.date) <= 31 },
];

async function setFilters(page, { sources, place, age }) {
  for (const box of await page.locator('input[name=fsrc]').all()) {
    const on = !sources || sources.includes(await box.getAttribute('value'));
    if ((await box.isChecked()) !== on) await box.click();
  }
  await page.selectOption('#fplace', place);
  await page.selectOption('#fage', age);
}

async function filters(page) {
  const all = await rowsOf(page);
  for (const c of FILTER_CASES) {
    await setFilters(page, c);
    const rows = await rowsOf(page);
    const wrong = rows.filter((r) => r.shown !== c.want(r));
    const shown = rows.filter((r) => r.shown).length;
    const summary = await page.textContent('#summary');
    check(wrong.length === 0 && shown > 0 && (shown === all.length || shown < all.length && summary.startsWith(`${shown} of ${all.length} jobs shown`)),
          `filter ${c.name}: ${shown} of ${all.length} rows show, each as it should (${wrong.length} wrong; "${summary}")`);
  }
  // Only the RSS feed: as many rows as its status line counts.
  await setFilters(page, FILTER_CASES[0]);
  const status = await page.textContent('#statuses .status[data-source="demorss"]');
  const counted = Number((status.match(/(\d+) results?/) || [])[1]);
  check(counted === (await rowsOf(page)).filter((r) => r.shown).length,
        `only the RSS feed shows its ${counted} rows ("${status}")`);
  await setFilters(page, { sources: null, place: '', age: '' });
}

async function csvDownload(page) {
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#csv')]);
  const bytes = readFileSync(await download.path());
  check(bytes[0] === 0xef && bytes[1] === 0xbb && bytes[2] === 0xbf, 'the CSV begins with the UTF-8 byte order mark');
  const text = new TextDecoder('utf-8', { fatal: true }).decode(bytes.subarray(3));
  const records = parseCsv(text);
  check(JSON.stringify(records[0]) === JSON.stringify(['Title', 'Employer', 'Place', 'Date', 'Source', 'Link']),
        `the CSV's header: ${records[0].join(', ')}`);
  const shown = (await rowsOf(page)).filter((r) => r.shown).length;
  check(records.length - 1 === shown && records.every((r) => r.length === 6),
        `the CSV has the ${shown} rows shown, six fields each (${records.length - 1} rows)`);
  // The posting with accents (one beyond Windows-1252), a comma and quotes
  // in its employer, which board A and the Atom feed both carry.
  const cafe = records.filter((r) => r[1] === 'Łódź Café, "Zoë" & Co');
  check(cafe.length === 1 && cafe[0][2] === 'York' && cafe[0][3] === DEMO_TODAY &&
        cafe[0][4] === 'Jobfinder A (demo); Atom jobs (demo)' && /^http:\/\/\S+\/a\/job\/1500 http:\/\/\S+\/feeds\/job\/1500$/.test(cafe[0][5]),
        `the employer with accents, a comma and quotes comes back intact (${JSON.stringify(cafe[0])})`);
  // The page's order: newest first.
  const dates = records.slice(1).map((r) => r[3]);
  check(dates.every((d, i) => i === 0 || d <= dates[i - 1]), 'the CSV rows are newest first');
}

async function category(page, world) {
  await page.goto(world.url('/html/search.htm'));
  await page.fill('#what', 'clerk');
  await page.selectOption('#cat', 'Office');
  for (const box of await page.locator('input[name=src]').all())
    if ((await box.getAttribute('value')) !== 'democ') await box.uncheck();
  await Promise.all([page.waitForURL(/results\.htm\?.*cat=Office/), page.click('#go')]);
  await page.waitForSelector('#done');
  const titles = await page.$$eval('#results > .job .title', (ts) => ts.map((t) => t.textContent));
  check(titles.length > 0 && titles.every((t) => ['Accounts Clerk', 'Filing Clerk', 'Office Clerk'].includes(t)),
        `board C searched in the category Office gives only office clerks (${[...new Set(titles)].join(', ')})`);
  await page.click('#change');
  check((await page.inputValue('#cat')) === 'Office', 'changing the search keeps the category');
}

async function removeSource(page, world) {
  await page.goto(world.url('/html/sources.htm'));
  await page.click('tr[data-source="demoatom"] a.remove');
  await page.waitForSelector('#confirmremove');
  check(!page.url().includes('token'), 'the confirmation\'s address carries no token');
  await page.click('#remove');
  await page.waitForSelector('#removed');
  check((await page.locator('tr[data-source="demoatom"]').count()) === 0, 'a removed source leaves the list of sources');
  await page.goto(world.url('/html/search.htm'));
  check((await page.locator('input[name=src]').count()) === 4, 'the search page offers the four sources left');
  await search(page, world, 'what=clerk&where=');
  check((await page.locator('[data-source="demoatom"], [data-sources~="demoatom"]').count()) === 0 &&
        (await page.locator('#results > .job').count()) > 0,
        'a search no longer asks the removed source');
}

export async function run(browser) {
  const world = await startWorld({ demoDelay: 100 });
  let context;
  try {
    context = await openSession(browser, world);
    await context.clock.setFixedTime(new Date(`${DEMO_TODAY}T12:00:00`));
    await noteListStates(context);
    const page = await context.newPage();
    await mergedWhileStreaming(page, world);
    await filters(page);
    await csvDownload(page);
    await category(page, world);
    await removeSource(page, world);
  } finally {
    if (context) await context.close().catch(() => {});
    await world.stop();
  }
}
