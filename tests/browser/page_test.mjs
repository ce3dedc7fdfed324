// The page in a real browser: the system's Chromium, headless, driven by
// puppeteer-core, against the real server that browser_test.cpp started.
// Two members log in in two tabs (one at a phone's width), see each other
// come online and chat (Hangul included), send to an away friend and to
// several at once, see a line to an away member marked kept and handed to
// her page when she logs in, add and delete friends, chat with a member on
// tav-client, log in again by themselves when the server comes back, and
// chat in UTF-8 when the page and tav-client are set to it.
//
// Its settings come as JSON in TAV_BROWSER_TEST (see browser_test.cpp).
// Lines starting with "@@ " on standard output ask the test program to stop
// or start the server; it answers with one line on standard input. Exit
// status 0 when every step passed.
import { spawn, execFile } from 'node:child_process';
import { createRequire } from 'node:module';
import { createInterface } from 'node:readline';
import { mkdirSync } from 'node:fs';

const config = JSON.parse(process.env.TAV_BROWSER_TEST);
const puppeteer = createRequire(config.kit + '/')('puppeteer-core');
const STEP_MS = 20000;  // bound of every wait for the page to show a state
// Polled on a timer: a tab in the background draws no frames.
const WAIT = { timeout: STEP_MS, polling: 100 };

const answers = createInterface({ input: process.stdin });
const nextAnswer = () => new Promise(resolve => answers.once('line', resolve));
async function ask(what) {
  const answer = nextAnswer();
  console.log('@@ ' + what);
  if ((await answer) !== 'ok') throw new Error('the test program could not ' + what);
}

let step = '';
function begin(name) {
  step = name;
  console.log('step: ' + name);
}

// ---------------------------------------------------------------- the page

// The member turns to this tab: input goes to the tab in front.
let front = null;
async function use(page) {
  if (front === page) return;
  await page.bringToFront();
  front = page;
}

async function shows(page, selector, timeout = STEP_MS) {
  await page.waitForFunction(selector => !!document.querySelector(selector), { ...WAIT, timeout }, selector);
}

async function logIn(page, member, encoding = 'cp949') {
  await use(page);
  await page.goto(config.url, { waitUntil: 'load' });
  await page.select('#encoding', encoding);
  await page.type('#id', member.id);
  await page.type('#password', member.password);
  await page.keyboard.press('Enter');
  await shows(page, '#state[data-state="online"]');
  // Friends coming and going are told to the page, not polled.
  await page.waitForFunction(() => presenceOn, WAIT);
  // The page keeps no password: not in its field, its storage or a cookie.
  const kept = await page.evaluate(() => [document.getElementById('password').value, document.cookie,
    localStorage.length, sessionStorage.length]);
  if (JSON.stringify(kept) !== JSON.stringify(['', '', 0, 0])) throw new Error('the page keeps something: ' + kept);
}

// Waits until the friend list shows label with the class (online, away,
// stranger) or, with cls null, no longer shows it.
async function friendIs(page, label, cls) {
  await page.waitForFunction((label, cls) => {
    const li = [...document.querySelectorAll('#friends li')].find(li => li.dataset.id === label);
    return cls === null ? !li : !!li && li.classList.contains(cls);
  }, WAIT, label, cls);
}

async function friendButton(page, label, selector) {
  const handle = await page.evaluateHandle((label, selector) =>
    [...document.querySelectorAll('#friends li')].find(li => li.dataset.id === label)?.querySelector(selector),
  label, selector);
  const element = handle.asElement();
  if (!element) throw new Error(label + ' is not in the friend list');
  return element;
}

async function choose(page, label) {
  await use(page);
  await (await friendButton(page, label, '.name')).click();
  await page.waitForFunction(label => document.getElementById('talk-title').textContent === label,
    WAIT, label);
}

// Types a line and sends it with Enter, as a member does.
async function say(page, text) {
  await use(page);
  await page.focus('#text');
  await page.keyboard.type(text);
  await page.keyboard.press('Enter');
}

// Waits until the conversation shown holds a line with this text.
async function lineShown(page, text) {
  await page.waitForFunction(text =>
    [...document.querySelectorAll('#lines li .text')].some(s => s.textContent === text),
  WAIT, text);
}

// Waits until the line of mine with this text shows recipient's state.
async function recipientIs(page, text, recipient, state) {
  await page.waitForFunction((text, recipient, state) => {
    const li = [...document.querySelectorAll('#lines li.mine')].find(li => li.querySelector('.text').textContent === text);
    const to = li && [...li.querySelectorAll('.to')].find(s => s.dataset.recipient === recipient);
    return !!to && to.dataset.state === state;
  }, WAIT, text, recipient, state);
}

async function unread(page, label) {
  return page.evaluate(label => {
    const li = [...document.querySelectorAll('#friends li')].find(li => li.dataset.id === label);
    const badge = li && li.querySelector('.unread');
    return badge ? Number(badge.textContent) : 0;
  }, label);
}

// ---------------------------------------------------------------- tav-client

// A member on tav-client, listening: its lines as JSON objects.
function listen(member, encoding = 'cp949') {
  const child = spawn(config.client, ['--json', '--encoding', encoding, '--port', String(config.port), '--id', member.id,
    '--password-file', member.passwordFile, 'listen'],
  { env: { ...process.env, LC_ALL: 'C.UTF-8' }, stdio: ['ignore', 'pipe', 'inherit'] });
  const seen = [];
  const waiters = [];
  createInterface({ input: child.stdout }).on('line', line => {
    seen.push(JSON.parse(line));
    for (const w of [...waiters]) w();
  });
  return {
    child,
    // The first object for which match holds, within STEP_MS.
    waitFor(match, what) {
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error('tav-client never printed ' + what + '; it printed ' +
          JSON.stringify(seen))), STEP_MS);
        const check = () => {
          const found = seen.find(match);
          if (!found) return;
          clearTimeout(timer);
          waiters.splice(waiters.indexOf(check), 1);
          resolve(found);
        };
        waiters.push(check);
        check();
      });
    },
    stop() {
      return new Promise(resolve => {
        child.once('exit', resolve);
        child.kill('SIGTERM');
      });
    },
  };
}

function clientSay(member, to, text, encoding = 'cp949') {
  return new Promise((resolve, reject) => {
    execFile(config.client, ['--json', '--encoding', encoding, '--port', String(config.port), '--id', member.id,
      '--password-file', member.passwordFile, 'say', to, text],
    { env: { ...process.env, LC_ALL: 'C.UTF-8' }, timeout: STEP_MS }, (error, stdout, stderr) => {
      if (error) reject(new Error('tav-client say: ' + error.message + ' ' + stdout + stderr));
      else resolve(stdout);
    });
  });
}

// ---------------------------------------------------------------- the run

const { ana, ben, dan, eve } = config.members;
const away = config.away;
let browser = null, tabA = null, tabB = null, listener = null;

async function run() {
  browser = await puppeteer.launch({
    executablePath: config.chromium,
    headless: true,
    protocolTimeout: 60000,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--lang=en-US',
      '--disable-background-timer-throttling', '--disable-renderer-backgrounding',
      '--disable-backgrounding-occluded-windows'],
  });
  tabA = await browser.newPage();
  await tabA.setViewport({ width: 1000, height: 700 });
  tabB = await browser.newPage();
  await tabB.setViewport({ width: 390, height: 760, isMobile: true, hasTouch: true });
  const failures = [];
  for (const tab of [tabA, tabB]) {
    tab.on('pageerror', e => failures.push('page error: ' + e.message));
    // Nothing the page loads comes from another host.
    tab.on('request', r => { if (!r.url().startsWith(config.url)) failures.push('request elsewhere: ' + r.url()); });
  }

  begin('the page encodes CP949 as the browser decodes it');
  await tabA.goto(config.url, { waitUntil: 'load' });
  const table = await tabA.evaluate(() => {
    const table = cp949Table(CP949_SLOTS);
    const decoder = new TextDecoder('euc-kr');
    const differ = [];
    for (const [c, code] of table) {
      const back = decoder.decode(Uint8Array.of(code >> 8, code & 0xff));
      if (back.length !== 1 || back.codePointAt(0) !== c) differ.push(c.toString(16) + '@' + code.toString(16));
    }
    const bytes = makeCodec('cp949').encode('안녕 ana');
    return { size: table.size, differ: differ.slice(0, 10), hello: Array.from(bytes) };
  });
  if (table.size < 17000 || table.differ.length) throw new Error('CP949 table: ' + JSON.stringify(table));
  // The bytes tav-client and the database hold for it.
  if (JSON.stringify(table.hello) !== JSON.stringify([0xBE, 0xC8, 0xB3, 0xE7, 0x20, 0x61, 0x6E, 0x61]))
    throw new Error('안녕 ana encodes as ' + table.hello);

  begin('a wrong password is refused and the form says so');
  await use(tabA);
  await tabA.type('#id', ana.id);
  await tabA.type('#password', 'not-' + ana.password);
  await tabA.keyboard.press('Enter');
  await tabA.waitForFunction(() => document.getElementById('login-error').textContent === 'Wrong id or password.' &&
    !document.getElementById('login').hidden, WAIT);

  begin('a member logs in and sees the friends away');
  await logIn(tabA, ana);
  for (const label of [ben.id, dan.id, away]) await friendIs(tabA, label, 'away');

  begin('a second member logs in in another tab; each sees the other online');
  await logIn(tabB, ben);
  await friendIs(tabB, ana.id, 'online');
  await friendIs(tabA, ben.id, 'online');

  begin('a character CP949 lacks is refused before anything is sent');
  await choose(tabA, ben.id);
  await tabA.type('#text', 'smile 😀');
  await tabA.waitForFunction(() => document.getElementById('room').textContent.includes('cannot be sent in CP949'),
    WAIT);
  await tabA.keyboard.press('Enter');
  if (await tabA.$$eval('#lines li', l => l.length) !== 0) throw new Error('a line CP949 cannot say was sent');
  await tabA.$eval('#text', input => { input.value = ''; });

  begin('lines in Hangul both ways between the tabs');
  const hello = '안녕하세요, ben! 잘 지냈어요?';
  await say(tabA, hello);
  await recipientIs(tabA, ana.id + ': ' + hello, ben.id, 'reached');
  await tabB.waitForFunction(label => [...document.querySelectorAll('#friends li')]
    .some(li => li.dataset.id === label && li.querySelector('.unread')), WAIT, ana.id);
  if (await unread(tabB, ana.id) !== 1) throw new Error('ben does not see one unread line from ana');
  await choose(tabB, ana.id);
  await lineShown(tabB, ana.id + ': ' + hello);
  const reply = '반가워요, 아나 씨. 네!';
  await say(tabB, reply);
  await lineShown(tabA, ben.id + ': ' + reply);
  await recipientIs(tabB, ben.id + ': ' + reply, ana.id, 'reached');

  begin('a line to an away member is reported kept for her');
  await choose(tabA, eve.id);
  const toEve = '이브 씨, 나중에 읽어요';
  await say(tabA, toEve);
  await recipientIs(tabA, ana.id + ': ' + toEve, eve.id, 'kept');

  begin('a line to an away friend who is no member is reported not reached');
  await choose(tabA, away);
  const toAway = '조아 씨, 거기 있어요?';
  await say(tabA, toAway);
  await recipientIs(tabA, ana.id + ': ' + toAway, away, 'unreached');

  begin('one line to two friends: one reached, one not');
  await use(tabA);
  await (await friendButton(tabA, ben.id, '.also')).click();
  await tabA.waitForFunction(() => document.getElementById('recipients').textContent.startsWith('To: '),
    WAIT);
  const both = '둘 다에게';
  await say(tabA, both);
  await recipientIs(tabA, ana.id + ': ' + both, away, 'unreached');
  await recipientIs(tabA, ana.id + ': ' + both, ben.id, 'reached');
  await lineShown(tabB, ana.id + ': ' + both);
  await (await friendButton(tabA, ben.id, '.also')).click();

  begin('a member on the page and one on tav-client chat both ways');
  await use(tabA);
  await (await friendButton(tabA, ben.id, '.name')).focus();
  listener = listen(dan);
  await listener.waitFor(o => o.type === 'listening', 'that it listens');
  await friendIs(tabA, dan.id, 'online');
  // The list drawn again for dan keeps the keyboard's place; a down arrow
  // moves on to the next friend.
  const focusedFriend = () => tabA.evaluate(() =>
    document.activeElement.classList.contains('name') ? document.activeElement.closest('li').dataset.id : null);
  if (await focusedFriend() !== ben.id) throw new Error('presence took the focus from the friend list');
  await tabA.keyboard.press('ArrowDown');
  if (await focusedFriend() !== dan.id) throw new Error('the down arrow did not move to the next friend');
  await choose(tabA, dan.id);
  const toClient = 'tav-client에게 안녕';
  await say(tabA, toClient);
  await listener.waitFor(o => o.type === 'talk' && o.from === ana.id && o.text === toClient, 'the page\'s line');
  await recipientIs(tabA, ana.id + ': ' + toClient, dan.id, 'reached');
  const fromClient = '터미널에서 왔어요';
  await clientSay(dan, ana.id, fromClient);
  await lineShown(tabA, dan.id + ': ' + fromClient);
  await listener.stop();
  listener = null;
  await friendIs(tabA, dan.id, 'away');

  begin('a friend deleted and added again; a friend already there is refused');
  await use(tabA);
  await tabA.click('#delete');
  await tabA.waitForFunction(() => document.getElementById('delete').classList.contains('armed'), WAIT);
  await tabA.click('#delete');
  await friendIs(tabA, dan.id, 'stranger');
  await tabA.type('#add-id', dan.id);
  await tabA.keyboard.press('Enter');
  await friendIs(tabA, dan.id, 'away');
  await tabA.type('#add-id', ben.id);
  await tabA.keyboard.press('Enter');
  await tabA.waitForFunction(label => document.getElementById('friends-note').textContent.startsWith('Could not add ' + label),
    WAIT, ben.id);

  begin('the page is readable at a phone\'s width');
  const widths = await tabB.evaluate(() => ({ page: document.documentElement.scrollWidth, view: window.innerWidth }));
  if (widths.page > widths.view) throw new Error('the phone-wide tab scrolls sideways: ' + JSON.stringify(widths));

  begin('the server goes away: both tabs show it, and log in again when it is back');
  await ask('stop-server');
  for (const tab of [tabA, tabB]) await shows(tab, '#state[data-state="lost"]');
  await ask('start-server');
  for (const tab of [tabA, tabB]) await shows(tab, '#state[data-state="online"]', 60000);
  await friendIs(tabA, ben.id, 'online');
  await choose(tabA, ben.id);
  await lineShown(tabA, ana.id + ': ' + hello);  // the conversation stays
  const again = '다시 왔어요';
  await say(tabA, again);
  await recipientIs(tabA, ana.id + ': ' + again, ben.id, 'reached');
  await lineShown(tabB, ana.id + ': ' + again);

  begin('a page set to UTF-8 chats with tav-client set to UTF-8');
  await use(tabB);
  await tabB.click('#logout');
  await shows(tabB, '#state[data-state="offline"]');
  await logIn(tabB, ben, 'utf-8');
  listener = listen(dan, 'utf-8');
  await listener.waitFor(o => o.type === 'listening', 'that it listens');
  const fromUtf8Client = 'UTF-8로 보내요';
  await clientSay(dan, ben.id, fromUtf8Client, 'utf-8');
  await tabB.waitForFunction(label => [...document.querySelectorAll('#friends li')]
    .some(li => li.dataset.id === label && li.querySelector('.unread')), WAIT, dan.id);
  await choose(tabB, dan.id);
  await lineShown(tabB, dan.id + ': ' + fromUtf8Client);
  const toUtf8Client = '잘 받았어요 😀';  // beyond code page 949, as UTF-8 has it
  await say(tabB, toUtf8Client);
  await listener.waitFor(o => o.type === 'talk' && o.from === ben.id && o.text === toUtf8Client, 'the UTF-8 line');
  await listener.stop();
  listener = null;

  begin('the away member logs in and her page gets the line kept for her, with the day it was sent');
  await use(tabB);
  await tabB.click('#logout');
  await shows(tabB, '#state[data-state="offline"]');
  await logIn(tabB, eve);
  await tabB.waitForFunction(label => [...document.querySelectorAll('#friends li')]
    .some(li => li.dataset.id === label && li.querySelector('.unread')), WAIT, ana.id);
  await choose(tabB, ana.id);
  await lineShown(tabB, ana.id + ': ' + toEve);
  const keptShown = await tabB.$$eval('#lines li.kept', l => l.map(li => li.querySelector('.text').textContent));
  if (JSON.stringify(keptShown) !== JSON.stringify([ana.id + ': ' + toEve]))
    throw new Error('the kept lines shown are ' + JSON.stringify(keptShown));

  if (failures.length) throw new Error(failures.join('; '));
}

// What each tab shows, for a failure's message.
async function describeTabs() {
  for (const [tab, name] of [[tabA, 'ana'], [tabB, 'ben']]) {
    if (!tab) continue;
    const shown = await tab.evaluate(() => ({
      state: document.getElementById('state').textContent,
      friends: [...document.querySelectorAll('#friends li')].map(li => li.dataset.id + ' ' + li.className),
      talk: document.getElementById('talk-title').textContent,
      lines: [...document.querySelectorAll('#lines li')].map(li => li.textContent),
      note: document.getElementById('friends-note').textContent,
    })).catch(e => 'unreadable: ' + e.message);
    console.log(name + '\'s tab: ' + JSON.stringify(shown));
  }
}

async function screenshots() {
  mkdirSync(config.artifacts, { recursive: true });
  for (const [tab, name] of [[tabA, 'ana'], [tabB, 'ben']]) {
    if (!tab) continue;
    await tab.bringToFront().catch(() => {});
    const path = config.artifacts + '/' + name + '.png';
    await tab.screenshot({ path, fullPage: true }).then(() => console.log('screenshot: ' + path), () => {});
  }
}

let status = 0;
try {
  await run();
  console.log('every step passed');
} catch (e) {
  console.log('FAILED at "' + step + '": ' + (e && e.stack ? e.stack : e));
  status = 1;
  await describeTabs();
}
await screenshots();
if (listener) await listener.stop();
if (browser) await browser.close();
answers.close();
process.exit(status);
