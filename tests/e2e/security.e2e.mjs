// The local server admits only the user's own browser session, in real
// Chromium:
//   - a session that has not been through the launch address gets the short
//     page and no page of the program;
//   - a page of another origin cannot show the program's pages in a frame;
//   - a page of another origin on this machine (here another port of
//     localhost, the strongest case: the browser counts it as the same site
//     and sends it our cookies) finds the program's port by probing
//     64000-64999 and sends it the change an attacker wants (a new source,
//     a switched source, the update script): nothing changes.
import { createServer } from 'node:http';
import { check, openSession, startWorld } from './harness.mjs';

// The attacker's page: probes the ports, then sends every change it can to
// each port that answered, by a form POST (into a hidden frame), a no-cors
// fetch POST and a picture. Sets window.result when everything was sent.
const ATTACK_PAGE = `<!DOCTYPE html><html><body><h1>Nice jobs</h1><script>
async function probe(port) {
  try { await fetch('http://localhost:' + port + '/images/logo.svg', { mode: 'no-cors' }); return true; }
  catch (e) { return false; }
}
function post(port, fields) {
  return new Promise((resolve) => {
    const frame = document.createElement('iframe');
    frame.name = 'f' + Math.random().toString(36).slice(2);
    frame.style.display = 'none';
    document.body.appendChild(frame);
    const form = document.createElement('form');
    form.method = 'post';
    form.target = frame.name;
    form.action = 'http://localhost:' + port + '/html/sources.htm';
    for (const [name, value] of Object.entries(fields)) {
      const input = document.createElement('input');
      input.type = 'hidden'; input.name = name; input.value = value;
      form.appendChild(input);
    }
    document.body.appendChild(form);
    frame.onload = () => resolve();
    setTimeout(resolve, 5000);
    form.submit();
  });
}
(async () => {
  const ports = [];
  for (let base = 64000; base < 65000; base += 50) {
    const batch = [];
    for (let p = base; p < base + 50; p++) batch.push(probe(p).then((open) => { if (open) ports.push(p); }));
    await Promise.all(batch);
  }
  const change = { new: 'feed', name: 'Planted', url: 'http://planted.invalid/rss', token: '' };
  for (const port of ports) {
    await post(port, change);
    await post(port, { toggle: 'demoa', token: '' });
    await fetch('http://localhost:' + port + '/html/sources.htm',
                { method: 'POST', mode: 'no-cors', body: new URLSearchParams(change) }).catch(() => {});
    await new Promise((resolve) => {
      const img = new Image(); img.onload = img.onerror = resolve; img.src = 'http://localhost:' + port + '/ws/update.ws';
    });
  }
  window.result = ports;
})();
</script></body></html>`;

// The framing page: the program's Sources page in a frame.
const frameHtml = (url) => `<!DOCTYPE html><html><body><iframe id="victim" src="${url}"></iframe></body></html>`;

// A page server of the attacker on localhost, at a port from the system.
function attackerServer(world) {
  const server = createServer((request, response) => {
    response.setHeader('Content-Type', 'text/html');
    if (request.url === '/frame') response.end(frameHtml(world.url('/html/sources.htm')));
    else response.end(ATTACK_PAGE);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

async function sourceRows(context) {
  const page = await context.newPage();
  try {
    await page.goto(context.world.url('/html/sources.htm'));
    await page.waitForSelector('#sources');
    return await page.locator('#sources tr.source').evaluateAll((rows) => rows.map((r) => r.className + ' ' + r.dataset.source + ' ' + r.textContent));
  } finally {
    await page.close();
  }
}

export async function run(browser) {
  const world = await startWorld({ demoDelay: 0 });
  const attacker = await attackerServer(world);
  const origin = `http://localhost:${attacker.address().port}`;
  const sessions = [];
  try {
    // Without the launch address: the short page, no page of the program.
    const stranger = await openSession(browser, world, 'desktop', { keyed: false });
    sessions.push(stranger);
    const page = await stranger.newPage();
    const response = await page.goto(world.url('/html/sources.htm'));
    const text = await page.textContent('body');
    check(response.status() === 403 && text.includes('launch address') && (await page.locator('#sources').count()) === 0,
          `a session without the key gets the short page (status ${response.status()})`);
    await page.close();

    const user = await openSession(browser, world);
    sessions.push(user);
    const before = await sourceRows(user);
    check(before.length === 5, `the keyed session sees the sources (${before.length})`);

    // Framed by another origin: the browser shows nothing of the page.
    const framing = await user.newPage();
    await framing.goto(`${origin}/frame`);
    await framing.waitForLoadState('load');
    let shown = 0;
    for (const frame of framing.frames()) {
      if (frame === framing.mainFrame()) continue;
      shown += await frame.locator('#sources, #add').count().catch(() => 0);
    }
    check(shown === 0, 'the Sources page is not shown inside another origin\'s frame');
    await framing.close();

    // The attack from another port of localhost, in the user's own session.
    const attack = await user.newPage();
    await attack.goto(`${origin}/`);
    const found = await attack.waitForFunction(() => window.result, null, { timeout: 120000 }).then((h) => h.jsonValue());
    const port = Number(new URL(world.launchUrl).port);
    check(found.includes(port), `the attacker's probe found the program's port ${port} (${found.join(', ')})`);
    await attack.close();
    const after = await sourceRows(user);
    check(JSON.stringify(after) === JSON.stringify(before),
          'after the attack from another origin the sources are unchanged (nothing planted, nothing switched)');
  } finally {
    for (const s of sessions) await s.close().catch(() => {});
    await new Promise((resolve) => attacker.close(resolve));
    await world.stop();
  }
}
