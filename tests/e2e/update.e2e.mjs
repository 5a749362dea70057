// The update source: a first run (no html.pak) of ps5x installs the demo
// world's signed html.pak when its settings trust the demo key, and rejects
// it with the built-in key.
import { mkdtempSync, writeFileSync, readFileSync, mkdirSync, rmSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { check, copyArchives, LAUNCH_PATTERN, DEMO_KEY, DEMO_UPDATE, DEMO_WORLD, getText, programEnvironment, PS5X, start,
         stop } from './harness.mjs';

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
    copyArchives(folder, ['html.pak']);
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
                                LAUNCH_PATTERN);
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

export async function run() {
  await firstRunUpdate(true);
  await firstRunUpdate(false);
}
