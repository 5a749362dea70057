// End-to-end test: the real program (ps5x) and the demo world on loopback,
// driven through Debian's Chromium, headless, with Playwright. ./dev e2e runs
// it (see harness.mjs for the environment it needs).
//
// Its parts, in order, each in a world (program folder, demo world, ps5x) of
// its own:
//   update.e2e.mjs  the signed update on a first run
//   pages.e2e.mjs   every shipped page in the browser: loading, styles,
//                   accessibility, the keyboard, a screenshot at a desktop
//                   and a phone width
//   search.e2e.mjs  a user's way through searching, with the search time
//   results.e2e.mjs the one result list: date order while rows stream in,
//                   folded duplicates, filters, the CSV download, a board's
//                   category, removing a source
//   security.e2e.mjs  only the keyed session is served: no key, a frame of
//                   another origin and an attack from another origin that
//                   probes the ports and sends changes all get nothing
// A new part is a module whose run(browser) checks through harness.check,
// added to PARTS. E2E_ONLY (names joined by commas, such as "pages") runs
// only those parts, for a developer at work on one. Everything runs in
// temporary folders but the screenshots; every process started here is
// ended here, by its id.
import { rmSync } from 'node:fs';
import { fail, killAll, launchBrowser, SCREENSHOTS, stopAll, tally } from './harness.mjs';
import * as update from './update.e2e.mjs';
import * as pages from './pages.e2e.mjs';
import * as search from './search.e2e.mjs';
import * as results from './results.e2e.mjs';
import * as security from './security.e2e.mjs';

const PARTS = [['update', update], ['pages', pages], ['search', search], ['results', results], ['security', security]];
const TOTAL_LIMIT_MS = 12 * 60 * 1000;

async function main() {
  rmSync(SCREENSHOTS, { recursive: true, force: true });
  let browser;
  try {
    browser = await launchBrowser();
    const only = process.env.E2E_ONLY ? process.env.E2E_ONLY.split(',') : null;
    for (const [name, part] of PARTS.filter(([name]) => !only || only.includes(name))) {
      console.log(`== ${name}`);
      try {
        await part.run(browser);
      } catch (e) {
        fail(`${name}: ${e.stack || e}`);
      }
    }
  } catch (e) {
    fail(`${e.stack || e}`);
  } finally {
    if (browser) await browser.close().catch(() => {});
    await stopAll();
  }
  const { passed, failed } = tally();
  console.log(`screenshots of every page: ${SCREENSHOTS}`);
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed === 0 ? 0 : 1);
}

// The whole run is bounded: past TOTAL_LIMIT_MS every process started here
// is killed and the test fails.
const watchdog = setTimeout(() => {
  console.log(`FAILED: the test did not end within ${TOTAL_LIMIT_MS} ms`);
  killAll();
  process.exit(1);
}, TOTAL_LIMIT_MS);
watchdog.unref();
main();
