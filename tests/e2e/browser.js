// Drives the page of a staged system in headless Chromium, as a user would:
// signs in in the terminal, connects to a target host with the one-time
// password, uploads a file and fetches it there with the curl command the
// page shows, then checks the recordings on disk and that a second terminal
// of the same browser needs no sign-in; the operator's page finds the
// recording and plays it. The network drops twice: briefly while connected
// (the page comes back to the same SSH session), and last for longer than
// the terminals wait (their escorts end). Anything the pages' content
// security policy refuses fails the run.
//
// usage: node browser.js PARAMS.json   (written by ./run: url, host, login,
//        password, log, store, fetch, operator, config, grace)
'use strict';

const { chromium } = require('playwright-core');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const STEP_MS = 90 * 1000; // each wait; generous for a loaded machine
const FILE_SIZE = 2500000;
const CHUNK_SIZE = 1048576;
const PLAIN_TITLE = 'Velmora云平台 - 堡垒机';
const SIGN_IN = '用户名';
const BROWSER_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
  '--disable-component-update', '--disable-sync'];
const MENU = '请输入命令';

// Terminal output without control sequences, line ends as "\n".
function plain(text) {
  return text
    .replace(/\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)/g, '') // OSC
    .replace(/\x1b\[[0-?]*[ -/]*[@-~]/g, '') // CSI
    .replace(/\x1b[()*+][0-9A-Za-z]/g, '') // character sets
    .replace(/\x1b[@-Z\\-_=>78]/g, '') // other escapes
    .replace(/\r+\n/g, '\n')
    .replace(/\r/g, '');
}

// One browser terminal: everything ttyd sent to the page's frame (read from
// its WebSocket, so nothing is lost to scrolling), and the keyboard.
class Terminal {
  constructor(page, name) {
    this.page = page;
    this.name = name;
    this.raw = '';
    this.decoder = new TextDecoder();
    page.on('websocket', (ws) => {
      if (!new URL(ws.url()).pathname.endsWith('/tty/ws')) return;
      ws.on('framereceived', ({ payload }) => {
        if (typeof payload !== 'string') this.raw += this.decoder.decode(payload, { stream: true });
      });
    });
  }

  // The output from a mark on (all of it by default) as plain text.
  text(from = 0) {
    return plain(this.raw.slice(from));
  }

  // Where a later wait starts to look for new output.
  mark() {
    return this.raw.length;
  }

  async waitFor(pattern, what, from = 0) {
    const deadline = Date.now() + STEP_MS;
    for (;;) {
      const m = this.text(from).match(pattern);
      if (m) return m;
      if (Date.now() > deadline) throw new Error(`${this.name}: timed out waiting for ${what}`);
      await this.page.waitForTimeout(100);
    }
  }

  // What the terminal draws now (the visible rows).
  async screen() {
    return this.page.frameLocator('#ttyd').locator('.xterm-rows').innerText({ timeout: 5000 });
  }

  async waitForScreen(text, what) {
    const rows = this.page.frameLocator('#ttyd').locator('.xterm-rows');
    await rows.filter({ hasText: text }).waitFor({ timeout: STEP_MS }).catch(() => {
      throw new Error(`${this.name}: the screen never showed ${what}`);
    });
  }

  async focus() {
    await this.page.frameLocator('#ttyd').locator('textarea.xterm-helper-textarea').focus({ timeout: STEP_MS });
  }

  async enter(line) {
    await this.focus();
    await this.page.keyboard.type(line);
    await this.page.keyboard.press('Enter');
  }

  // What it received, and what the page shows: the screen and its status line.
  async dump() {
    const text = this.text();
    const frame = this.page.frameLocator('#ttyd');
    const shown = async (selector) => frame.locator(selector).innerText({ timeout: 2000 }).catch((e) => `(${e.message.split('\n')[0]})`);
    return `--- ${this.name}: terminal output (last 4000 characters) ---\n${text.slice(-4000)}\n` +
      `--- ${this.name}: screen ---\n${await shown('.xterm-rows')}\n` +
      `--- ${this.name}: status line ---\n${await shown('#status')}\n--- end ---`;
  }
}

// Polled from here: a predicate run inside the page would be evaluated code,
// which the page's policy refuses.
async function waitForTitle(page, title) {
  const deadline = Date.now() + STEP_MS;
  for (let seen; (seen = await page.title()) !== title;) {
    if (Date.now() > deadline) {
      throw new Error(`the page title stayed ${JSON.stringify(seen)}, expected ${JSON.stringify(title)}`);
    }
    await page.waitForTimeout(100);
  }
}

// Collects what the content security policy (or a frame option) refuses in
// every page and frame of `context`: the violation events, which each
// document reports through a binding, and the browser's console messages.
async function watchPolicy(context) {
  const refused = [];
  await context.exposeFunction('zelnoPolicyViolation', (text) => refused.push(text));
  await context.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      window.zelnoPolicyViolation(`${location.pathname}: ${e.effectiveDirective} refused ${e.blockedURI || 'inline'}` +
                                  ` (${e.sourceFile || '?'}:${e.lineNumber})`);
    });
  });
  context.on('page', (page) => {
    page.on('console', (msg) => {
      const text = msg.text();
      if (text.includes('Content Security Policy') || text.includes('Refused to')) refused.push(`console: ${text}`);
    });
  });
  return refused;
}

function localDate(d = new Date()) {
  const pad = (n) => String(n).padStart(2, '0');
  return path.join(String(d.getFullYear()), pad(d.getMonth() + 1), pad(d.getDate()));
}

function md5(buffer) {
  return crypto.createHash('md5').update(buffer).digest('hex');
}

function sameFile(a, b) {
  const sa = fs.statSync(a);
  const sb = fs.statSync(b);
  return sa.ino === sb.ino && sa.dev === sb.dev;
}

function log(text) {
  console.log(`browser: ${text}`);
}

// The network goes: the browser's connections to the greeter are cut (RST)
// as a dying Wi-Fi or a restarted router leaves them, and the browser is
// offline. Cut first: offline emulation holds back the error of a connection
// cut while data flows until the browser is online again, so a page would
// not see the cut. Once `watched` (a page with a terminal, if given) shows
// that it reconnects, the browser goes offline, and whatever reconnected
// before that is cut too.
async function dropNetwork(context, url, watched = null) {
  const greeter = new URL(url);
  const cut = () => execFileSync('ss', ['-K', 'dst', greeter.hostname, 'dport', '=', `:${greeter.port || 80}`],
    { stdio: 'ignore' });
  cut();
  if (watched) {
    await watched.frameLocator('#ttyd').locator('#status').filter({ hasText: 'Reconnecting' }).waitFor();
  }
  await context.setOffline(true);
  cut();
}

// The escorts of the greeter with this configuration that still run (not
// ttyd, whose command line names them).
function escorts(config) {
  const found = [];
  for (const pid of fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      const args = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
      if (path.basename(args[0]) !== 'ttyd' && args.includes(config) && args.includes('escort')) found.push(pid);
    } catch {
      // ended meanwhile
    }
  }
  return found;
}

async function signIn(term, p) {
  await term.waitFor(new RegExp(`${SIGN_IN}: *$`), 'the sign-in prompt');
  await term.waitForScreen(SIGN_IN, 'the sign-in prompt');
  await term.enter(p.login);
  await term.waitFor(/密码: *$/, 'the password question');
  await term.enter(p.password);
  await term.waitFor(new RegExp(MENU), 'the command menu after signing in');
}

// A browser with WebGL (software-rendered here): the terminal draws on the
// GPU under the greeter's content security policy, and works as with the
// DOM renderer that the other steps read the screen from.
async function drawsWithWebgl(p) {
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: BROWSER_ARGS, timeout: STEP_MS });
  try {
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    context.setDefaultTimeout(STEP_MS);
    const refused = await watchPolicy(context);
    const page = await context.newPage();
    const term = new Terminal(page, 'WebGL terminal');
    await page.goto(p.url);
    await page.frameLocator('#ttyd').locator('.xterm-screen canvas').first().waitFor();
    await term.waitFor(new RegExp(`${SIGN_IN}: *$`), 'the sign-in prompt');
    await term.enter(p.login);
    await term.waitFor(new RegExp(`${SIGN_IN}: *${p.login}`), 'the typed login echoed');
    assert.equal(await page.frameLocator('#ttyd').locator('.xterm-rows').count(), 0, 'DOM rows beside WebGL');
    assert.deepEqual(refused, [], 'the content security policy refused parts of the WebGL page');
  } finally {
    await browser.close();
  }
}

async function main() {
  const p = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'zelno-e2e-'));
  // Without WebGL the terminal draws with its DOM renderer, whose rows the
  // steps read.
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: [...BROWSER_ARGS, '--disable-3d-apis'],
    timeout: STEP_MS,
  });
  const terminals = [];
  let refused = [];
  try {
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    context.setDefaultTimeout(STEP_MS);
    refused = await watchPolicy(context);
    const pages = [];
    context.on('page', (page) => {
      pages.push(page);
      terminals.push(new Terminal(page, `terminal ${terminals.length + 1}`));
    });
    const page = await context.newPage();
    const t1 = terminals[0];

    const uploads = [];
    page.on('request', (req) => {
      if (req.method() === 'POST' && new URL(req.url()).pathname === '/upload') {
        uploads.push({
          url: new URL(req.url()),
          length: req.allHeaders().then((h) => Number(h['content-length'])),
          reply: req.response().then((r) => r.json()),
        });
      }
    });

    // 1. Sign in, connect with the one-time password, run a command.
    await page.goto(p.url);
    await signIn(t1, p);
    await waitForTitle(page, PLAIN_TITLE);
    assert.notEqual(await page.locator('#versionLabel').innerText(), '', 'no version in the toolbar');
    log('signed in');

    const connectedOn = localDate();
    let from = t1.mark();
    await t1.enter(`connect ${p.host}`);
    const code = (await t1.waitFor(/您的一次性登录密码为: (\S+)/, 'the one-time password', from))[1];
    await waitForTitle(page, `${p.host} - 堡垒机`);
    await t1.waitFor(/password: *$/, "ssh's password prompt", from);
    await t1.enter(code);
    await t1.waitFor(new RegExp(`${p.login}@${p.host}:`), 'the shell prompt on the target host', from);
    const marker = `marker-${crypto.randomBytes(4).toString('hex')}`;
    from = t1.mark();
    await t1.enter(`hostname; echo ${marker}-$((6*7))`);
    await t1.waitFor(new RegExp(`\\n${p.host}\\n${marker}-42\\n`), 'the command output on the target host', from);
    await t1.waitForScreen(`${marker}-42`, 'the command output');
    log(`connected to ${p.host} with the one-time password`);

    // The network drops while connected: the page says that it reconnects,
    // comes back by itself to the same shell, and shows what was printed
    // while it was away.
    from = t1.mark();
    await t1.enter('echo shell-$$');
    const shell = (await t1.waitFor(/\nshell-(\d+)\n/, 'the shell process id', from))[1];
    from = t1.mark();
    await t1.enter(`sleep 2; echo away-${marker}-$((6*7))`);
    await t1.waitFor(/sleep 2; echo away-/, 'the command line echoed', from);
    await dropNetwork(context, p.url, page);
    const status = page.frameLocator('#ttyd').locator('#status');
    await page.waitForTimeout(4000);
    const channel = page.waitForEvent('console', { predicate: (m) => m.text() === 'ws: open' });
    await context.setOffline(false);
    await t1.waitFor(new RegExp(`\\naway-${marker}-42\\n`), 'the output printed while the page was away', from);
    await status.waitFor({ state: 'hidden' });
    await channel; // the page's event channel is back too
    from = t1.mark();
    await t1.enter('echo shell-$$');
    assert.equal((await t1.waitFor(/\nshell-(\d+)\n/, 'the shell process id', from))[1], shell,
      'another shell after the drop');
    log('after a drop the page came back to the same shell with what it missed');

    // Closing the tab while connected asks first; dismissed, the page stays.
    const asked = new Promise((resolve) => page.once('dialog', async (d) => {
      const type = d.type();
      await d.dismiss();
      resolve(type);
    }));
    await page.close({ runBeforeUnload: true });
    assert.equal(await asked, 'beforeunload', 'no confirmation before leaving a connected terminal');
    assert.ok(!page.isClosed(), 'the page closed although its confirmation was dismissed');
    log('leaving a connected terminal asks first');

    // 2. Upload a file to the host, fetch it there with the curl command.
    const content = crypto.randomBytes(FILE_SIZE);
    const fileName = `e2e-${crypto.randomBytes(4).toString('hex')}.bin`;
    const filePath = path.join(scratch, fileName);
    fs.writeFileSync(filePath, content);

    await page.locator('#uploadOpen').click();
    await page.locator('#myModal').waitFor({ state: 'visible' });
    await page.locator('#fileInput').setInputFiles(filePath);
    await page.locator('#selectHeader').click();
    await page.locator('#optionsList li').filter({ has: page.locator('.host-name', { hasText: p.host }) })
      .first().click();
    assert.match(await page.locator('#selectedHost').innerText(), new RegExp(`^${p.host}\\(`));
    await page.locator('#uploadButton').click();
    await page.locator('#uploadSuccess').waitFor({ state: 'visible' });
    // The page as a user sees it, for the README (ZELNO_SCREENSHOT names the file).
    if (process.env.ZELNO_SCREENSHOT) await page.screenshot({ path: process.env.ZELNO_SCREENSHOT });

    const chunks = Math.ceil(FILE_SIZE / CHUNK_SIZE);
    assert.equal(uploads.length, chunks, `expected ${chunks} chunk requests to /upload`);
    const replies = await Promise.all(uploads.map((u) => u.reply));
    assert.deepEqual(replies.map((r) => r.code), [100, 100, 200], `upload replies ${JSON.stringify(replies)}`);
    // The bodies are not readable here, but each one's length is its chunk's
    // plus form fields of equal length.
    const lengths = await Promise.all(uploads.map((u) => u.length));
    const overheads = lengths.map((n, i) => n - Math.min(CHUNK_SIZE, FILE_SIZE - i * CHUNK_SIZE));
    assert.ok(overheads.every((o) => o === overheads[0] && o > 0 && o < 2048), `chunk request lengths ${lengths}`);
    const token = uploads[0].url.searchParams.get('t');
    assert.match(token, /^[A-Za-z0-9_-]{22}$/, 'upload token');
    for (const u of uploads) assert.equal(u.url.searchParams.get('t'), token);

    const success = await page.locator('#uploadSuccessText').innerText();
    assert.ok(success.includes(fileName) && success.includes(p.host), `success text: ${success}`);
    const card = (title) => page.locator('.cmd-card').filter({ has: page.locator('h4', { hasText: title }) });
    const wget = await card('使用WGET').locator('p').innerText();
    const curl = await card('使用CURL').locator('p').innerText();
    const address = `http://${new URL(p.url).hostname}:\\d+/download/${token}`;
    assert.match(wget, new RegExp(`^wget --content-disposition ${address}$`));
    assert.match(curl, new RegExp(`^curl -OJ ${address}$`));
    log(`uploaded ${FILE_SIZE} bytes in ${chunks} chunks; ${curl}`);

    await card('使用CURL').click();
    await page.locator('.notice', { hasText: '命令已复制到剪贴板' }).first().waitFor();
    await page.locator('#myModal').waitFor({ state: 'hidden' });

    from = t1.mark();
    await t1.enter(`cd ${p.fetch}`);
    await t1.focus();
    await page.keyboard.press('Control+Shift+V'); // a terminal's paste
    await t1.waitFor(new RegExp(curl.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')), 'the pasted curl command', from);
    await page.keyboard.press('Enter');
    await t1.enter(`md5sum ${fileName}; echo ${marker}-done`);
    const digest = (await t1.waitFor(new RegExp(`\\n([0-9a-f]{32})  ${fileName}\\n${marker}-done`),
      'the digest of the fetched file', from))[1];
    assert.equal(digest, md5(content), 'the file fetched on the target host differs from the upload');
    log(`fetched on ${p.host} with the copied curl command; md5 ${digest}`);

    // 3. Leave the host; the recording and the download record are on disk.
    from = t1.mark();
    await t1.enter('exit');
    await waitForTitle(page, PLAIN_TITLE);
    await t1.waitFor(/\n> /, 'the command menu after the connection', from);
    assert.doesNotMatch(t1.text(from), /connect: /, 'the connection ended with an error');
    const dates = [...new Set([connectedOn, localDate()])];

    const dayDirs = dates.map((d) => path.join(p.log, 'sessions', d, p.host)).filter((d) => fs.existsSync(d));
    const recordings = dayDirs.flatMap((d) => fs.readdirSync(d).map((f) => path.join(d, f)))
      .filter((f) => new RegExp(`/\\d{6}_${p.login}\\.\\d+\\.script$`).test(f));
    assert.equal(recordings.length, 1, `recordings under ${dayDirs}: ${recordings}`);
    const script = fs.readFileSync(recordings[0], 'utf8');
    assert.ok(script.includes(`${marker}-42`) && script.includes(digest), 'the recording misses the session');
    const timing = recordings[0].replace(/\.script$/, '.timing');
    assert.ok(fs.statSync(timing).size > 0, `${timing} is empty`);

    const record = dayDirs.map((d) => path.join(d, token)).find((d) => fs.existsSync(d));
    assert.ok(record, `no download record ${token} under ${dayDirs}`);
    assert.deepEqual(fs.readdirSync(record).sort(), ['index.json', fileName].sort());
    for (const name of ['index.json', fileName]) {
      assert.ok(sameFile(path.join(record, name), path.join(p.store, token, name)), `${name} is not a hard link`);
    }
    log(`recorded in ${path.relative(p.log, recordings[0])} and ${path.relative(p.log, record)}`);

    // 4. A second terminal of this browser goes straight to the menu.
    const [page2] = await Promise.all([context.waitForEvent('page'), page.locator('a.tool[href="/"]').click()]);
    const t2 = terminals[pages.indexOf(page2)];
    await t2.waitFor(new RegExp(MENU), 'the command menu in the second terminal');
    assert.ok(!t2.text().includes(SIGN_IN), 'the second terminal asked for a sign-in');
    await waitForTitle(page2, PLAIN_TITLE);
    log('a second terminal started at the menu');

    // `exit` ends the sign-in of this browser: the next terminal asks again.
    // The escort ends by itself; its sign-out does not kill it.
    await t2.enter('exit');
    await t2.waitFor(/\[process exited with code 0\]/, 'the end of the second terminal');
    from = t2.mark();
    await page2.reload();
    await t2.waitFor(new RegExp(`${SIGN_IN}: *$`), 'the sign-in prompt after exit', from);
    log('after exit a new terminal asks for the sign-in again');

    // 5. The operator finds the recording by what it showed and plays it.
    const ops = await context.newPage();
    await ops.goto(p.operator);
    await ops.locator('input[name="grep"]').fill(`${marker}-42`);
    await ops.locator('#filters button').click();
    const found = ops.locator('#recordings tr');
    await found.first().waitFor({ timeout: STEP_MS });
    assert.equal(await found.count(), 1, 'recordings that showed the marker');
    assert.equal(await found.first().getAttribute('data-path'),
      path.relative(p.log, recordings[0]).replace(/\.script$/, ''));
    await found.first().click();
    await ops.locator('#speed').selectOption('4');
    await ops.locator('#player').filter({ hasText: `${marker}-42` }).waitFor({ timeout: STEP_MS });
    log('the operator page found the recording by its marker and played it');

    // The network goes for longer than terminals wait: their escorts end.
    assert.ok(escorts(p.config).length > 0, 'no escort runs before the last drop');
    await dropNetwork(context, p.url);
    const deadline = Date.now() + (p.grace + 30) * 1000;
    while (escorts(p.config).length > 0 && Date.now() < deadline) await page.waitForTimeout(500);
    assert.deepEqual(escorts(p.config), [], `escorts still run ${p.grace} s after the network went`);
    await context.setOffline(false);
    log('escorts ended after the terminals waited in vain');

    assert.deepEqual(refused, [], 'the content security policy refused parts of the pages');
    log('no content security policy violation');

    await drawsWithWebgl(p);
    log('with WebGL the terminal draws on its canvas and takes input');
  } catch (err) {
    for (const t of terminals) console.error(await t.dump());
    if (refused.length > 0) console.error(`--- refused by the content security policy ---\n${refused.join('\n')}`);
    throw err;
  } finally {
    await browser.close();
    fs.rmSync(scratch, { recursive: true, force: true });
  }
}

main().then(
  () => log('all steps passed'),
  (err) => {
    console.error(`browser: FAILED: ${err.stack || err}`);
    process.exitCode = 1;
  },
);
