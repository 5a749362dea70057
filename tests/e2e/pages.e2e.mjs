// Every shipped page in a real browser: the forms used with the keyboard
// alone, then each page of the table below checked at a desktop and at a
// phone width (page_checks.mjs) with a screenshot of each.
import { spawnSync } from 'node:child_process';
import { join } from 'node:path';
import { check, CONTENT, PS5X_PAK, openSession, startWorld } from './harness.mjs';
import { checkNone, checkPage, tabTo, typeInto, watch } from './page_checks.mjs';

// Computed styles that only style.css gives, looked for on every page: the
// page's background and the bar at its top.
const SHEET_MARKS = [
  ['body', 'background-color', 'rgb(244, 246, 248)'],
  ['body > header', 'display', 'flex'],
];

// The pages, in the states a user meets them in. name: the screenshots'
// name; ready: what is on the page once it is complete; marks: further
// computed styles from the sheet; title: the page's title, where something
// depends on it; movesTo: where the page goes by itself.
export const PAGES = [
  { name: 'launch', path: '/html/launch.html', ready: '#start', title: 'Pellar Scout Launcher',
    movesTo: /\/html\/search\.htm$/ },
  { name: 'search', path: '/html/search.htm', ready: '#go',
    marks: [['form.search', 'border-top-left-radius', '8px']] },
  { name: 'results', path: '/html/results.htm?what=clerk&where=Leeds', ready: '#done',
    marks: [['.job', 'border-top-left-radius', '6px']] },
  { name: 'results-next', path: '/html/results.htm?what=clerk&where=&page=2', ready: '#done' },
  { name: 'history', path: '/html/history.htm', ready: '#history' },
  { name: 'history-save', path: '/html/history.htm?save=1&what=clerk&where=York&src=demoa&src=demorss',
    ready: '#confirm' },
  { name: 'sources', path: '/html/sources.htm', ready: '#sources',
    marks: [['table.list', 'border-top-left-radius', '8px']] },
  { name: 'sources-remove', path: '/html/sources.htm?remove=demob', ready: '#confirmremove' },
  { name: 'help', path: '/html/help.html', ready: '#trouble' },
];

// The pages html.pak holds (its .htm and .html entries), as ps5x-pak lists them.
function shippedPages() {
  const list = spawnSync(PS5X_PAK, ['list', join(CONTENT, 'html.pak')], { encoding: 'latin1' });
  if (list.status !== 0) throw new Error(`ps5x-pak list failed: ${list.stderr}`);
  return [...list.stdout.matchAll(/\S+\.html?\b/gi)].map((m) => m[0].toLowerCase());
}

// The search form by keyboard alone: the job typed, a place picked from the
// suggestions with an arrow key, Enter in the place field sends the form.
// Then "Save this search" (a link: Tab, Enter) and the confirming form's
// button (Space).
async function searchAndSaveByKeyboard(context) {
  const world = context.world;
  const page = await context.newPage();
  const watched = watch(page, new URL(world.launchUrl).origin);
  try {
    await page.goto(world.url('/html/search.htm'));
    await page.waitForSelector('#go');
    await typeInto(page, '#what', 'clerk');
    await tabTo(page, 'select[data-list="regions|places"]');
    await page.keyboard.press('ArrowDown');
    check((await page.inputValue('#where')) === 'Leeds', 'keyboard: an arrow key in the place suggestions fills the place');
    await tabTo(page, '#where', { back: true });
    await Promise.all([page.waitForURL(/\/html\/results\.htm\?/), page.keyboard.press('Enter')]);
    await page.waitForSelector('#done', { state: 'attached' });
    const heading = await page.textContent('h1');
    const rows = await page.locator('.job').count();
    check(heading === 'Jobs: clerk in Leeds' && rows > 0,
          `keyboard: Enter in the search form brings the results ("${heading}", ${rows} rows)`);

    await tabTo(page, '#save');
    await Promise.all([page.waitForURL(/\/html\/history\.htm\?save=1/), page.keyboard.press('Enter')]);
    await page.waitForSelector('#confirm');
    await tabTo(page, '#confirm');
    // A POST: the token travels in the body, never in the address.
    await page.keyboard.press('Space');
    await page.waitForSelector('#saved');
    check(!page.url().includes('token'), 'keyboard: the confirmed save leaves no token in the address');
    check((await page.locator('tr.saved', { hasText: 'clerk' }).count()) === 1,
          'keyboard: the search saved with Tab, Enter and Space is in the history');
    checkNone(await watched.problems(), 'keyboard: searching and saving load everything, no console error');
  } finally {
    watched.stop();
    await page.close();
  }
}

// The form that adds a source, by keyboard alone: a second feed of the demo
// world's RSS jobs, sent with Space on its button; its rows then come with
// a search. Then a source is switched off with Enter on its button, so that
// the page checks see the list with one off.
async function addSourceByKeyboard(context) {
  const world = context.world;
  const page = await context.newPage();
  const watched = watch(page, new URL(world.launchUrl).origin);
  try {
    await page.goto(world.url('/html/sources.htm'));
    await page.waitForSelector('#add');
    await typeInto(page, '#add input[name=name]', 'More RSS jobs');
    await typeInto(page, '#add input[name=url]', `${world.demoUrl}/feeds/rss?q={what}&l={where}`);
    await typeInto(page, '#add input[name=company]', 'job:company');
    await typeInto(page, '#add input[name=place]', 'job:location');
    await tabTo(page, '#addsource');
    await page.keyboard.press('Space');
    const added = page.locator('tr.source.on', { hasText: 'More RSS jobs' });
    await added.waitFor();
    check((await added.count()) === 1, 'keyboard: the source added with the keyboard is listed, switched on');
    const id = await added.getAttribute('data-source');
    await page.goto(world.url('/html/results.htm?what=clerk&where='));
    await page.waitForSelector('#done', { state: 'attached' });
    check((await page.locator(`.job[data-sources~="${id}"]`).count()) > 0, `keyboard: the added source ${id} gives rows`);

    await page.goto(world.url('/html/sources.htm'));
    await page.waitForSelector('#add');
    await tabTo(page, 'tr[data-source="demob"] button.toggle');
    await page.keyboard.press('Enter');
    await page.waitForSelector('tr.source.off[data-source="demob"]');
    check((await page.locator('tr.source.off[data-source="demob"]').count()) === 1,
          'keyboard: Enter on a source\'s "Switch off" switches it off');
    checkNone(await watched.problems(), 'keyboard: adding and switching sources load everything, no console error');
  } finally {
    watched.stop();
    await page.close();
  }
}

// Runs the page checks in a world of its own on `browser`.
export async function run(browser) {
  const pages = PAGES.map((p) => new URL(p.path, 'http://x').pathname.replace(/^\/html\//, ''));
  const shipped = shippedPages();
  const missing = shipped.filter((name) => !pages.includes(name)).map((name) => `${name} is not in the table of pages`);
  if (shipped.length === 0) missing.push('html.pak lists no page');
  checkNone(missing, `every shipped page (${shipped.join(', ')}) is in the table of pages`);

  const world = await startWorld({ demoDelay: 0 });
  const sessions = [];
  try {
    const desktop = await openSession(browser, world, 'desktop');
    sessions.push(desktop);
    await searchAndSaveByKeyboard(desktop);
    await addSourceByKeyboard(desktop);
    const phone = await openSession(browser, world, 'phone');
    sessions.push(phone);
    for (const entry of PAGES) {
      const full = { ...entry, marks: [...SHEET_MARKS, ...(entry.marks ?? [])] };
      await checkPage(desktop, full, 'desktop');
      await checkPage(phone, full, 'phone');
    }
  } finally {
    for (const s of sessions) await s.close().catch(() => {});
    await world.stop();
  }
}
