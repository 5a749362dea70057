// What every part of the end-to-end test shares: the programs under test and
// their environment, the tally of checks, starting and stopping processes
// (every one started here is ended here, by its id), a "world" (a fresh
// program folder, the demo world and ps5x on loopback) and the browser.
//
// Environment (./dev sets it):
//   PS5X        the program             DEMO_WORLD  ps5x-demo-world
//   PS5X_PAK    ps5x-pak                CONTENT     the packed archives (build/*/content)
//   SOURCES     the shipped source list (content/res/resource)
//   CHROMIUM    the browser (default /usr/bin/chromium)
//   DEMO_UPDATE the demo update source (build/*/demo-update)
//   DEMO_KEY    the file with the public half of the demo update key
//   SCREENSHOTS the folder the page screenshots go to (build/e2e/screenshots)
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
export const PS5X = env('PS5X');
export const DEMO_WORLD = env('DEMO_WORLD');
export const PS5X_PAK = env('PS5X_PAK');
export const CONTENT = env('CONTENT');
export const SOURCES = env('SOURCES');
export const CHROMIUM = env('CHROMIUM', '/usr/bin/chromium');
export const DEMO_UPDATE = env('DEMO_UPDATE');
export const DEMO_KEY = env('DEMO_KEY');
export const SCREENSHOTS = env('SCREENSHOTS');
export const DEMO_SOURCES = ['demoa', 'demob', 'democ', 'demorss', 'demoatom'];

// Limits that keep a broken build from hanging the test run.
// The launch address the program prints: its pages, with the run's key.
export const LAUNCH_PATTERN = /http:\/\/localhost:\d+\/html\/launch\.html\?key=[0-9a-f]+/;
export const START_TIMEOUT_MS = 60000;
export const PAGE_TIMEOUT_MS = 30000;
export const STOP_TIMEOUT_MS = 15000;

// ---- The tally -------------------------------------------------------------

let passed = 0;
let failed = 0;

export function check(condition, what) {
  if (condition) {
    passed++;
    console.log(`ok: ${what}`);
  } else {
    failed++;
    console.log(`FAILED: ${what}`);
  }
  return condition;
}

export function fail(what) {
  return check(false, what);
}

export function tally() {
  return { passed, failed };
}

// ---- Processes ---------------------------------------------------------------

const children = [];

// Starts a program and resolves with the first line of its standard output
// that matches `pattern`.
export function start(file, args, options, pattern) {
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
export function stop(child) {
  if (child.exitCode !== null || child.signalCode !== null)
    return Promise.resolve(child.exitCode !== null ? child.exitCode : child.signalCode);
  return new Promise((resolve) => {
    const timer = setTimeout(() => { child.kill('SIGKILL'); }, STOP_TIMEOUT_MS);
    child.on('exit', (code, signal) => { clearTimeout(timer); resolve(code !== null ? code : signal); });
    child.kill('SIGTERM');
  });
}

// Stops every program started here that still runs, the last started first.
export async function stopAll() {
  for (const child of [...children].reverse()) await stop(child);
}

// Kills every program started here at once (the run's time is up).
export function killAll() {
  for (const child of children) if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
}

// ---- Program folders -----------------------------------------------------------

// The environment of a ps5x run in `root`: its settings, instance lock and
// runtime files stay in the temporary folder; no display, so no dialog waits
// (questions take No) and no browser of its own starts.
export function programEnvironment(root) {
  const e = { ...process.env, XDG_CONFIG_HOME: join(root, 'config'), XDG_RUNTIME_DIR: join(root, 'run'),
              HOME: root, BROWSER: 'true' };
  delete e.DISPLAY;
  delete e.WAYLAND_DISPLAY;
  mkdirSync(e.XDG_RUNTIME_DIR, { mode: 0o700, recursive: true });
  return e;
}

// Copies the shipped archives into `folder`, all but those `skip` names.
export function copyArchives(folder, skip = []) {
  mkdirSync(folder, { recursive: true });
  for (const f of readdirSync(CONTENT))
    if (f.endsWith('.pak') && !skip.includes(f)) copyFileSync(join(CONTENT, f), join(folder, f));
}

// A fresh program folder: the shipped archives, and a source list with the
// five demo sources switched on (the user's list, as ./dev demo makes it).
function programFolder(root) {
  const folder = join(root, 'program');
  copyArchives(folder);
  const user = join(root, 'user-src');
  mkdirSync(user);
  writeFileSync(join(user, 'sources'), readFileSync(SOURCES, 'latin1').replace(/\.on=0/g, '.on=1'), 'latin1');
  return new Promise((resolve, reject) => {
    const p = spawn(PS5X_PAK, ['pack', user, join(folder, 'user.pak')], { stdio: 'ignore' });
    p.on('exit', (code) => (code === 0 ? resolve(folder) : reject(new Error('ps5x-pak failed'))));
  });
}

// The body of a GET of `url` as text. The program listens on 127.0.0.1 only,
// so "localhost" is looked up as IPv4 (as a browser falls back to it); its
// header lines end with a bare line feed, which browsers take and Node's
// strict parser does not.
export function getText(url) {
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

// ---- A world: the demo world and ps5x on a fresh program folder ----------------

// Starts the demo world (`demoDelay`: its boards' delay unit in ms) and ps5x
// on a fresh program folder in a temporary folder of its own. The result:
//   demo, program       the two processes ({ child, match })
//   demoUrl, launchUrl  their addresses
//   url(path)           an address of the program's own pages
//   stop()              ends both (when still running) and removes the folder
export async function startWorld({ demoDelay }) {
  const root = mkdtempSync(join(tmpdir(), 'ps5x-e2e-'));
  const world = { root };
  world.stop = async () => {
    if (world.program) await stop(world.program.child);
    if (world.demo) await stop(world.demo.child);
    rmSync(root, { recursive: true, force: true });
  };
  try {
    const folder = await programFolder(root);
    world.demo = await start(DEMO_WORLD, ['--port', '0', '--delay', String(demoDelay)], {},
                             /http:\/\/127\.0\.0\.1:\d+/);
    world.demoUrl = world.demo.match;
    world.program = await start(PS5X, ['--folder', folder, '--vendor', world.demoUrl],
                                { env: programEnvironment(root) }, LAUNCH_PATTERN);
    // The launch address as the program printed it. Every page address is
    // made from it, so whatever the launch address comes to carry, the
    // pages are asked for on the same origin.
    world.launchUrl = world.program.match;
    world.url = (path) => new URL(path, world.launchUrl).href;
    console.log(`demo world ${world.demoUrl}, program ${world.launchUrl}`);
    return world;
  } catch (e) {
    await world.stop();
    throw e;
  }
}

// ---- The browser ---------------------------------------------------------------

// Debian's Chromium, headless. Playwright gives it a new profile folder in
// the temporary folder and removes it when the browser closes.
export function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
}

// The window sizes pages are looked at in: a desktop window and a phone
// (which, like a real one, lays a page out 980 pixels wide unless the page
// asks for the device's width).
export const VIEWPORTS = {
  desktop: { viewport: { width: 1280, height: 800 } },
  phone: { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true },
};

// A browser context (a user's browser session) in one of VIEWPORTS, on
// `world`'s program. Everything a test does in a browser starts here, so
// what a session needs before its first page is set here: it opens the
// launch address, as the user does, whose answer gives the browser the
// run's key as a cookie; the launch page moves on to the search page.
// With { keyed: false } the session has not been through the launch page.
export async function openSession(browser, world, viewport = 'desktop', { keyed = true } = {}) {
  const context = await browser.newContext({ ...VIEWPORTS[viewport] });
  context.setDefaultTimeout(PAGE_TIMEOUT_MS);
  context.world = world;
  if (keyed) {
    const page = await context.newPage();
    await page.goto(world.launchUrl, { waitUntil: 'commit' });
    await page.waitForURL(/\/html\/search\.htm/);
    await page.close();
  }
  return context;
}
