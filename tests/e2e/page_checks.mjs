// The checks every page of the program must pass in a real browser, and the
// keyboard helpers the tests drive forms with.
//
// A page passes when, in the window size it is looked at in:
//   - its document and everything it loads answer 2xx, with the content type
//     their name calls for and a body, from the program's own origin;
//   - no request fails, nothing is written to the console as an error and no
//     script throws;
//   - every style sheet it links is applied (checked through computed styles
//     that only the sheet sets);
//   - axe-core finds no serious or critical accessibility violation;
//   - on a phone, it is laid out at the phone's width and nothing sticks out
//     sideways;
// and a screenshot of it is written into SCREENSHOTS for a person to look at.
import AxeBuilder from '@axe-core/playwright';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { check, PAGE_TIMEOUT_MS, SCREENSHOTS } from './harness.mjs';

// The content type a resource must be served with, by the end of its name
// (compared without parameters such as "; charset=..."). A resource whose
// name is not here fails: a page that starts loading a new kind of file
// needs its type here and in the server.
const CONTENT_TYPES = [
  ['.html', 'text/html'], ['.htm', 'text/html'], ['.css', 'text/css'], ['.js', 'text/javascript'],
  ['.svg', 'image/svg+xml'], ['.png', 'image/png'], ['.ico', 'image/x-icon'], ['.jpg', 'image/jpeg'],
  ['.gif', 'image/gif'], ['.woff2', 'font/woff2'], ['.txt', 'text/plain'], ['.xml', 'text/xml'],
  ['.csv', 'text/csv'],
];

function expectedType(url) {
  const path = new URL(url).pathname.toLowerCase();
  const row = CONTENT_TYPES.find(([end]) => path.endsWith(end));
  return row ? row[1] : null;
}

// What is wrong with one answer (status, type, body), or null.
function answerProblem(url, origin, status, contentType, bodySize) {
  if (new URL(url).origin !== origin) return `${url}: loaded from another origin than ${origin}`;
  if (status < 200 || status > 299) return `${url}: status ${status}`;
  const want = expectedType(url);
  if (!want) return `${url}: no content type is known for such a name`;
  const got = (contentType ?? '').split(';')[0].trim().toLowerCase();
  if (got !== want) return `${url}: served as "${got || '(no type)'}", not "${want}"`;
  if (bodySize === 0) return `${url}: an empty body`;
  return null;
}

// Watches `page` from now on: every request it makes (judged as in
// answerProblem), every failed request (but those the test stopped itself:
// isStopped(request)), console error and uncaught exception. problems()
// waits for the answers seen so far to be judged and gives what was wrong,
// as lines; stop() ends the watch.
export function watch(page, origin, isStopped = () => false) {
  const problems = [];
  const judged = [];
  const seen = new Set();
  const onFinished = (request) => {
    if (request.url().startsWith('data:')) return;
    seen.add(request.url());
    // The body is asked for at once, before a later navigation can drop it.
    judged.push((async () => {
      const response = await request.response();
      if (!response) return `${request.url()}: no answer`;
      const body = await response.body().catch((e) => {
        problems.push(`${request.url()}: its body could not be read (${e.message.split('\n')[0]})`);
        return null;
      });
      return answerProblem(request.url(), origin, response.status(), response.headers()['content-type'],
                           body ? body.length : undefined);
    })());
  };
  const onFailed = (request) => {
    seen.add(request.url());
    if (isStopped(request)) return;
    problems.push(`${request.url()}: the request failed (${request.failure()?.errorText ?? 'no reason given'})`);
  };
  const onConsole = (message) => {
    if (message.type() !== 'error') return;
    const at = message.location()?.url;
    problems.push(`console error: ${message.text()}${at ? ` (${at})` : ''}`);
  };
  const onPageError = (error) => problems.push(`uncaught exception: ${error.message}`);
  page.on('requestfinished', onFinished);
  page.on('requestfailed', onFailed);
  page.on('console', onConsole);
  page.on('pageerror', onPageError);
  return {
    seen,
    async problems() {
      for (const p of await Promise.all(judged)) if (p) problems.push(p);
      judged.length = 0;
      return problems.splice(0);
    },
    stop() {
      page.off('requestfinished', onFinished);
      page.off('requestfailed', onFailed);
      page.off('console', onConsole);
      page.off('pageerror', onPageError);
    },
  };
}

// One check with the list of what was wrong printed below it when it fails.
export function checkNone(problems, what) {
  const ok = check(problems.length === 0, what);
  if (!ok) for (const p of problems) console.log(`    - ${p}`);
  return ok;
}

// The resources the page's markup names (style sheets, icons, scripts,
// pictures) that the browser did not ask for while watched (an icon, for
// one, is fetched when the browser likes): each is fetched from inside the
// page and judged like the rest.
async function unrequestedResources(page, seen, origin) {
  const answers = await page.evaluate(async (seenUrls) => {
    const urls = new Set();
    for (const el of document.querySelectorAll('link[href][rel~="stylesheet"], link[href][rel~="icon"]'))
      urls.add(el.href);
    for (const el of document.querySelectorAll('script[src], img[src]')) urls.add(el.src);
    const out = [];
    for (const url of urls) {
      if (seenUrls.includes(url)) continue;
      try {
        const r = await fetch(url, { cache: 'no-store' });
        out.push({ url, status: r.status, type: r.headers.get('content-type'),
                   size: (await r.arrayBuffer()).byteLength });
      } catch (e) {
        out.push({ url, status: 0, type: null, size: 0, error: String(e) });
      }
    }
    return out;
  }, [...seen]);
  return answers.map((a) => (a.error ? `${a.url}: ${a.error}` : answerProblem(a.url, origin, a.status, a.type, a.size)))
    .filter(Boolean);
}

// Style sheets linked but not applied, and `marks` ([selector, property,
// value] that only the style sheet gives) whose computed value differs.
async function styleProblems(page, marks) {
  return page.evaluate((marks) => {
    const out = [];
    for (const link of document.querySelectorAll('link[rel~="stylesheet"]')) {
      let rules = 0;
      try { rules = link.sheet ? link.sheet.cssRules.length : 0; } catch (e) { /* not readable: not ours */ }
      if (rules === 0) out.push(`the style sheet ${link.href} is not applied`);
    }
    for (const [selector, property, value] of marks) {
      const el = document.querySelector(selector);
      if (!el) {
        out.push(`no element ${selector} to check the style of`);
        continue;
      }
      const got = getComputedStyle(el).getPropertyValue(property);
      if (got !== value) out.push(`${selector} { ${property}: ${got} } where the style sheet says ${value}`);
    }
    return out;
  }, marks);
}

// Serious and critical accessibility violations as lines; the lesser ones
// are printed as notes. axe-core runs in the page itself ("legacy mode"):
// the program's pages have no frames, for which the other mode opens a
// further page, at twice the time.
async function accessibilityProblems(page, where) {
  const results = await new AxeBuilder({ page }).setLegacyMode(true).analyze();
  const lines = (v) => `${v.id} (${v.impact}): ${v.help}: ${v.nodes.slice(0, 6).map((n) => n.target.join(' ')).join(', ')}` +
                       (v.nodes.length > 6 ? ` and ${v.nodes.length - 6} more` : '');
  for (const v of results.violations.filter((v) => !['serious', 'critical'].includes(v.impact)))
    console.log(`note: ${where}: ${lines(v)}`);
  return results.violations.filter((v) => ['serious', 'critical'].includes(v.impact)).map(lines);
}

// On a phone: the page is laid out at the phone's width (it asks for the
// device's width, and nothing in it is so wide that the browser zooms out),
// and nothing is wider than the screen.
async function phoneProblems(page, width) {
  const got = await page.evaluate((width) => ({
    inner: window.innerWidth,
    scroll: document.documentElement.scrollWidth,
    wide: [...document.querySelectorAll('body *')]
      .filter((el) => el.getBoundingClientRect().right > width + 1)
      .slice(0, 5).map((el) => el.tagName.toLowerCase() + (el.id ? `#${el.id}` : '') +
                                (el.className && typeof el.className === 'string' ? `.${el.className.split(' ').join('.')}` : '') +
                                ` (${Math.round(el.getBoundingClientRect().right)})`),
  }), width);
  const out = [];
  if (got.inner !== width || got.scroll > got.inner)
    out.push(`laid out ${got.inner} pixels wide (${got.scroll} with what sticks out) on a screen of ${width}` +
             (got.wide.length ? `; wider than the screen: ${got.wide.join(', ')}` : ''));
  return out;
}

// While a page is checked it stays where it is: a navigation of its own (a
// refresh, say) after the first one is answered with "204 No Content", which
// leaves a browser on the page it shows. wanted() tells where the page
// wanted to go; someWanted() waits for the first such navigation.
async function stayOnPage(page) {
  const wanted = [];
  let first = true;
  let noteWanted;
  const firstWanted = new Promise((resolve) => { noteWanted = resolve; });
  const handler = (route) => {
    const request = route.request();
    if (request.isNavigationRequest() && request.frame() === page.mainFrame()) {
      if (!first) {
        wanted.push(request);
        noteWanted();
        route.fulfill({ status: 204 }).catch(() => {});
        return;
      }
      first = false;
    }
    route.continue().catch(() => {});
  };
  await page.route('**/*', handler);
  return {
    wanted: () => wanted.map((r) => r.url()),
    someWanted: (ms) => {
      let timer;
      return Promise.race([firstWanted, new Promise((resolve) => { timer = setTimeout(resolve, ms); })])
        .finally(() => clearTimeout(timer));
    },
    isStopped: (request) => wanted.includes(request),
    end: () => page.unroute('**/*', handler),
  };
}

// Opens `entry` (a row of a page table: name, path, ready, marks, and
// optionally title and movesTo) in `context` (a session opened in the window
// size `viewport`, one of harness.VIEWPORTS), runs every check above on it
// and writes its screenshot. Gives the screenshot's path.
export async function checkPage(context, entry, viewport) {
  const where = `${entry.name} (${viewport})`;
  const url = context.world.url(entry.path);
  const origin = new URL(url).origin;
  const page = await context.newPage();
  const stay = await stayOnPage(page);
  const watched = watch(page, origin, stay.isStopped);
  try {
    const response = await page.goto(url);
    check(response && response.ok(), `${where}: ${entry.path} opens`);
    await page.waitForSelector(entry.ready, { state: 'attached' });
    await page.waitForLoadState('load');
    if (entry.title) check((await page.title()) === entry.title, `${where}: the title is "${entry.title}"`);

    checkNone(await styleProblems(page, entry.marks), `${where}: its style sheet is applied`);
    if (viewport === 'phone') {
      const width = page.viewportSize().width;
      checkNone(await phoneProblems(page, width), `${where}: laid out for a phone ${width} pixels wide`);
    }
    checkNone(await accessibilityProblems(page, where), `${where}: no serious or critical accessibility violation`);

    mkdirSync(SCREENSHOTS, { recursive: true });
    const shot = join(SCREENSHOTS, `${entry.name}-${viewport}.png`);
    await page.screenshot({ path: shot, fullPage: true });

    const problems = await unrequestedResources(page, watched.seen, origin);
    problems.push(...await watched.problems());
    checkNone(problems, `${where}: everything loads (2xx, its content type, a body), no failed request, ` +
                        'no console error');

    // Where the page went by itself: nowhere, or where its row says.
    if (entry.movesTo) {
      await stay.someWanted(PAGE_TIMEOUT_MS);
      const went = stay.wanted().map((u) => new URL(u).pathname);
      check(went.length > 0 && went.every((p) => entry.movesTo.test(p)),
            `${where}: moves on by itself to ${entry.movesTo} (${went.join(', ') || 'nowhere'})`);
    } else {
      checkNone(stay.wanted().map((u) => `went on to ${u}`), `${where}: stays where it is`);
    }
    return shot;
  } finally {
    watched.stop();
    await stay.end().catch(() => {});
    await page.close();
  }
}

// ---- The keyboard ----------------------------------------------------------------

// Presses Tab (or Shift+Tab with `back`) until the element matching
// `selector` has the focus; fails after `limit` presses.
export async function tabTo(page, selector, { back = false, limit = 60 } = {}) {
  for (let i = 0; i <= limit; i++) {
    if (await page.evaluate((s) => document.activeElement?.matches(s) ?? false, selector)) return;
    await page.keyboard.press(back ? 'Shift+Tab' : 'Tab');
  }
  throw new Error(`${limit} presses of ${back ? 'Shift+Tab' : 'Tab'} did not reach ${selector}`);
}

// Tabs to the text field `selector`, empties it and types `text` there;
// fails when the field does not then hold `text`.
export async function typeInto(page, selector, text) {
  await tabTo(page, selector);
  await page.keyboard.press('Control+A');
  await page.keyboard.press('Delete');
  await page.keyboard.type(text);
  const got = await page.evaluate(() => document.activeElement.value);
  if (got !== text) throw new Error(`typed "${text}" into ${selector}, which holds "${got}"`);
}
