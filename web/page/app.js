// The page's client: it speaks the server's 100-byte record over the
// WebSocket at /ws, one record a binary frame each way, the same records
// tav-client writes to TCP. Texts (ids, passwords, lines) are in the
// server's encoding: code page 949 by default, decoded by the browser's own
// euc-kr decoder and encoded with the table of cp949.js (made from iconv at
// build time), or UTF-8 when the log-in form says so.
//
// The password is held in this page's memory only while the member is
// logged in, to log in again after a lost connection; it is never written
// to storage, a cookie or the document, and "Log out" forgets it.
'use strict';

const SIGNATURE = 'ZELQUAMORINE';
const REQ_AUTH = 0xF5C1CEC0, REQ_INFO = 0xB8BAA4C1, REQ_ADD = 0xA1B0DFC3, REQ_DELETE = 0xA6C1E8BB;
const REQ_CHAT = 0xC3C6A4C3, REQ_FEATURES = 0xC9B4E2B1;
const RES_AUTH_OK = 0xF8B0BABC, RES_AUTH_FAIL = 0xB2B8B2C6, RES_ERROR = 0xAFB7A1BF;
const RES_FRIENDS = 0xB8B1A3C4, RES_ADD_OK = 0xD9B4E8BD, RES_ADD_FAIL = 0xB8BEF8B8;
const RES_DELETE_OK = 0xF2BFF6CB, RES_DELETE_FAIL = 0xF7C1C6BE, RES_ECHO = 0xDAC4A1BF;
const RES_FEATURES = 0xF8BFF6C1, MSG_TALK = 0xADC8EBB4, MSG_PRESENCE = 0xD3BCA2C1, MSG_KEPT = 0xFCB0B8BA;
// The additions the page asks for: presence, the echo's marks for recipients
// a line was kept for, and the lines kept for this member while it was away.
const FEATURE_PRESENCE = 1, FEATURE_KEPT_ECHO = 2, FEATURE_KEPT_LINES = 4;
const FRIEND_ONLINE = 6;

const HEADER_SIZE = 32, DATA_SIZE = 68, MAX_FIELDS = 13;
const MAX_ID_BYTES = 16, MAX_PASSWORD_BYTES = 16, MAX_RECIPIENTS = (MAX_FIELDS - 1) >> 1;
const MAX_LIST_PAGES = 1000;        // bounds a friend list that changes while it is read
const LOGIN_TIMEOUT_MS = 15000;     // a server with every seat taken never answers
const POLL_MS = 20000;              // the friend list again, when the server sends no presence
const RETRY_DELAYS_S = [1, 2, 4, 8, 15, 30];

// What the page shows for each state of a line's recipient. An echo names
// the recipients a line did not reach; the others took it. A recipient whose
// line the server keeps for later (an away member) gets 'kept' from
// recipientStates below.
const RECIPIENT_STATES = {
  sending: 'sending…',
  reached: '✓',
  unreached: 'not reached',
  kept: 'kept for later',
  unknown: 'not confirmed',
};

// ---------------------------------------------------------------- texts

// Code page 949 two-byte codes: lead bytes 0x81-0xFE, trail bytes
// 0x41-0xFE, 190 a row. CP949_SLOTS (cp949.js) lists the character of each
// slot in that order, with runs written short: U+FFFF n skips n empty
// slots, U+FFFE n fills n slots each one character above the one before;
// n is its code unit less 0x20.
const TRAILS_PER_LEAD = 190;

function cp949Table(slots) {
  const table = new Map();
  let slot = 0, last = 0;
  const put = c => {
    if (!table.has(c)) {
      const lead = 0x81 + Math.floor(slot / TRAILS_PER_LEAD), trail = 0x41 + slot % TRAILS_PER_LEAD;
      table.set(c, (lead << 8) | trail);
    }
    ++slot;
  };
  for (let i = 0; i < slots.length;) {
    const c = slots.charCodeAt(i++);
    if (c === 0xFFFF) {
      slot += slots.charCodeAt(i++) - 0x20;
    } else if (c === 0xFFFE) {
      for (let n = slots.charCodeAt(i++) - 0x20; n > 0; --n) put(++last);
    } else {
      put(c);
      last = c;
    }
  }
  return table;
}

let cp949 = null;  // built on first use: 17,000 entries

// A codec turns text into the server's bytes and back. encode returns the
// bytes, or null with codec.bad set to the first character it cannot write.
function makeCodec(name) {
  if (name === 'utf-8') {
    const encoder = new TextEncoder(), decoder = new TextDecoder('utf-8');
    return {
      name: 'UTF-8',
      bad: '',
      encode(text) {
        if (text.includes('\0')) { this.bad = 'NUL'; return null; }
        return encoder.encode(text);
      },
      decode: bytes => decoder.decode(bytes),
    };
  }
  const decoder = new TextDecoder('euc-kr');
  return {
    name: 'CP949',
    bad: '',
    encode(text) {
      if (!cp949) cp949 = cp949Table(CP949_SLOTS);
      const out = [];
      for (const ch of text) {
        const c = ch.codePointAt(0);
        if (c >= 1 && c < 0x80) {
          out.push(c);
        } else if (cp949.has(c)) {
          const code = cp949.get(c);
          out.push(code >> 8, code & 0xff);
        } else {
          this.bad = ch;
          return null;
        }
      }
      return Uint8Array.from(out);
    },
    decode: bytes => decoder.decode(bytes),
  };
}

let codec = makeCodec('cp949');

// ---------------------------------------------------------------- records

// A record: signature, command (little-endian), param, the fields' count
// and lengths, then the fields back to back. Null when it does not fit.
function record(command, param, fields) {
  const data = fields.map(f => (typeof f === 'number' ? Uint8Array.of(f) : f));
  const size = HEADER_SIZE + data.reduce((n, f) => n + f.length, 0);
  if (size > HEADER_SIZE + DATA_SIZE || data.length > MAX_FIELDS) return null;
  const bytes = new Uint8Array(size);
  for (let i = 0; i < 12; ++i) bytes[i] = SIGNATURE.charCodeAt(i);
  new DataView(bytes.buffer).setUint32(12, command, true);
  bytes[16] = param & 0xff;
  bytes[17] = data.length;
  let at = HEADER_SIZE;
  data.forEach((f, i) => { bytes[18 + i] = f.length; bytes.set(f, at); at += f.length; });
  return bytes;
}

// A received frame: null when it is no whole record.
function parse(buffer) {
  const bytes = new Uint8Array(buffer);
  if (bytes.length < HEADER_SIZE || bytes[17] > MAX_FIELDS) return null;
  const fields = [];
  let at = HEADER_SIZE;
  for (let i = 0; i < bytes[17]; ++i) {
    const n = bytes[18 + i];
    if (n > 127 || at + n > bytes.length) return null;
    fields.push(bytes.subarray(at, at + n));
    at += n;
  }
  return { command: new DataView(buffer).getUint32(12, true), param: bytes[16], reserved: bytes[31], fields };
}

// A text field ends at its first zero byte.
function cut(field) {
  const end = field.indexOf(0);
  return end < 0 ? field : field.subarray(0, end);
}
const keyOf = bytes => Array.from(bytes, b => b.toString(16).padStart(2, '0')).join('');
const bytesOf = key => Uint8Array.from(key.match(/../g) || [], h => parseInt(h, 16));

// ---------------------------------------------------------------- state

const $ = id => document.getElementById(id);

// Friends and the members who wrote without being friends, by the hex of
// their id's bytes (a member is its whole id, byte for byte).
//   { label, onList, online (true, false or null: not known), group, lines, unread }
const people = new Map();
let chosen = null;                 // key of the conversation shown
const alsoTo = new Set();          // keys ticked to get the next line as well
let me = '', credentials = null;   // { id, password } as bytes, while logged in
let socket = null, loginTimer = 0, retryTimer = 0, retryAt = 0, retries = 0, pollTimer = 0;
let everLoggedIn = false, presenceOn = false, keptEchoOn = false;
let nextParam = 1;
const pending = new Map();         // param -> what the request was, for its reply
let listing = null;                // the friend list being read: { seen, keys, pages }

function setState(state, text) {
  $('state').dataset.state = state;
  $('state').textContent = text;
  $('retry').hidden = state !== 'lost';
  $('logout').hidden = state === 'offline';
  const canSend = state === 'online' && chosen !== null;
  $('text').disabled = $('send-button').disabled = !canSend;
}

function person(key, label) {
  let p = people.get(key);
  if (!p) {
    p = { label, onList: false, online: null, group: '', lines: [], unread: 0 };
    people.set(key, p);
  }
  return p;
}

function note(text) { $('friends-note').textContent = text; }

function request(command, fields, what) {
  if (!socket || socket.readyState !== WebSocket.OPEN) return false;
  const param = nextParam;
  const bytes = record(command, param, fields);
  if (!bytes) return false;
  nextParam = nextParam === 255 ? 1 : nextParam + 1;
  if (what) pending.set(param, what);
  socket.send(bytes);
  return true;
}

// ---------------------------------------------------------------- drawing

// Draws the list again; the control that had the focus keeps it, so that
// presence coming in does not take it from a member using the keyboard.
function showFriends() {
  const list = $('friends');
  const active = document.activeElement;
  const focused = active && list.contains(active) ?
    { key: active.closest('li').dataset.key, control: active.className } : null;
  list.replaceChildren();
  const sorted = [...people].sort((a, b) => a[1].label.localeCompare(b[1].label));
  for (const [key, p] of sorted) {
    if (!p.onList && p.lines.length === 0) continue;
    const li = document.createElement('li');
    li.dataset.id = p.label;
    li.dataset.key = key;
    li.className = !p.onList ? 'stranger' : p.online === true ? 'online' : p.online === false ? 'away' : 'unknown';
    if (key === chosen) li.classList.add('chosen');
    const tick = document.createElement('input');
    tick.type = 'checkbox';
    tick.className = 'also';
    tick.checked = alsoTo.has(key);
    tick.setAttribute('aria-label', 'send to ' + p.label + ' as well');
    tick.addEventListener('change', () => {
      if (tick.checked) alsoTo.add(key); else alsoTo.delete(key);
      showRecipients();
    });
    const name = document.createElement('button');
    name.type = 'button';
    name.className = 'name';
    name.textContent = p.label;
    name.title = (!p.onList ? 'not on your list' : p.online ? 'online' : p.online === false ? 'away' : '') +
      (p.group ? ', group ' + p.group : '');
    name.addEventListener('click', () => choose(key));
    name.addEventListener('keydown', e => moveFocus(e, li));
    li.append(tick, name);
    if (p.group) {
      const group = document.createElement('span');
      group.className = 'group';
      group.textContent = p.group;
      li.append(group);
    }
    if (p.unread > 0) {
      const badge = document.createElement('span');
      badge.className = 'unread';
      badge.textContent = String(p.unread);
      badge.setAttribute('aria-label', p.unread + ' new');
      li.append(badge);
    }
    list.append(li);
    if (focused && focused.key === key) (focused.control === 'also' ? tick : name).focus();
  }
  const unread = [...people.values()].reduce((n, p) => n + p.unread, 0);
  document.title = (unread ? '(' + unread + ') ' : '') + 'tav';
}

// Up and down arrows walk the friend list.
function moveFocus(e, li) {
  const to = e.key === 'ArrowDown' ? li.nextElementSibling : e.key === 'ArrowUp' ? li.previousElementSibling : null;
  if (!to) return;
  e.preventDefault();
  to.querySelector('.name').focus();
}

function choose(key) {
  chosen = key;
  const p = people.get(key);
  p.unread = 0;
  $('talk-title').textContent = p.label;
  $('delete').hidden = !p.onList;
  disarmDelete();
  $('chat').classList.add('talking');
  setState($('state').dataset.state, $('state').textContent);
  showFriends();
  showLines();
  showRecipients();
  $('text').focus();
}

function clock(time) {
  return time.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
}

// A kept line's time: the day too when it was sent before today.
function keptClock(time) {
  const today = new Date().toDateString() === time.toDateString();
  return today ? clock(time) : time.toLocaleString([], { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });
}

function showLines() {
  const list = $('lines');
  list.replaceChildren();
  if (!chosen) return;
  for (const line of people.get(chosen).lines) {
    const li = document.createElement('li');
    li.className = line.kind + (line.kept ? ' kept' : '');
    const time = document.createElement('time');
    time.textContent = line.kept ? keptClock(line.time) : clock(line.time);
    if (line.kept) time.title = 'kept for you while you were away';
    const body = document.createElement('span');
    body.className = 'text';
    body.textContent = line.text;
    li.append(time, ' ', body);
    if (line.kind === 'mine') {
      const several = line.to.length > 1;
      for (const key of line.to) {
        const state = line.states.get(key);
        const status = document.createElement('span');
        status.className = 'to';
        status.dataset.recipient = people.get(key).label;
        status.dataset.state = state;
        status.textContent = (several ? people.get(key).label + ': ' : '') + RECIPIENT_STATES[state];
        li.append(' ', status);
      }
    }
    list.append(li);
  }
  list.scrollTop = list.scrollHeight;
}

function redrawIfShown(keys) {
  if (keys.includes(chosen)) showLines();
}

// Who the next line goes to, and how many bytes of text fit with them.
function recipients() {
  if (!chosen) return [];
  return [chosen, ...[...alsoTo].filter(k => k !== chosen && people.has(k))];
}

function textRoom(to) {
  let room = DATA_SIZE;
  for (const key of to) room -= bytesOf(key).length + 1;
  const talkRoom = DATA_SIZE - (credentials ? credentials.id.length : 0) - 1;
  return Math.max(0, Math.min(room, talkRoom));
}

function showRecipients() {
  const to = recipients();
  $('recipients').textContent = to.length > 1 ? 'To: ' + to.map(k => people.get(k).label).join(', ') : '';
  showRoom();
}

function showRoom() {
  const to = recipients();
  if (to.length === 0) { $('room').textContent = ''; return; }
  const bytes = codec.encode($('text').value);
  const room = textRoom(to);
  $('room').textContent = bytes ? bytes.length + ' of ' + room + ' bytes' : codec.bad + ' cannot be sent in ' + codec.name;
  $('room').classList.toggle('over', !bytes || bytes.length > room);
}

function addLine(keys, line) {
  for (const key of keys) {
    const p = people.get(key);
    p.lines.push(line);
    if (key !== chosen || document.hidden) ++p.unread;
  }
  redrawIfShown(keys);
  showFriends();
}

// ---------------------------------------------------------------- the server's messages

// The recipients' states from a line's echo: the pairs it names did not get
// the line; when the echo was cut (bit 0 of byte 31), those it leaves out may
// or may not have. With the kept marks on, bit 1 + u of byte 31 says the
// server kept the line for the u-th recipient the echo names.
function recipientStates(line, message) {
  const f = message.fields;
  const unreached = new Map();
  for (let i = 1, u = 0; i + 1 < f.length; i += 2, ++u) {
    const kept = keptEchoOn && u < 6 && (message.reserved & (2 << u)) !== 0;
    unreached.set(keyOf(cut(f[i])), kept ? 'kept' : 'unreached');
  }
  const cutShort = (message.reserved & 1) !== 0;
  for (const key of line.to) line.states.set(key, unreached.get(key) || (cutShort ? 'unknown' : 'reached'));
}

function friendsPage(message, what) {
  if (!listing || listing !== what.listing) return;
  const f = message.fields;
  for (let i = 0; i + 1 < f.length; i += 3) {
    const idBytes = cut(f[i + 1]);
    if (idBytes.length === 0) continue;
    const key = keyOf(idBytes);
    const p = person(key, codec.decode(idBytes));
    p.onList = true;
    p.online = f[i][0] === FRIEND_ONLINE;
    p.group = i + 2 < f.length ? codec.decode(cut(f[i + 2])) : '';
    listing.keys.add(key);
    ++listing.seen;
  }
  if ((message.reserved & 1) !== 0 && ++listing.pages < MAX_LIST_PAGES) {
    const index = listing.seen;
    request(REQ_INFO, [Uint8Array.of(index & 0xff, index >> 8)], { kind: 'friends', listing });
  } else {
    for (const [key, p] of people) if (!listing.keys.has(key)) p.onList = false;
    listing = null;
  }
  showFriends();
  if (chosen) $('delete').hidden = !people.get(chosen).onList;
}

function readFriendList() {
  listing = { seen: 0, keys: new Set(), pages: 0 };
  request(REQ_INFO, [], { kind: 'friends', listing });
}

function received(message) {
  const f = message.fields;
  const what = pending.get(message.param);
  const reply = what && message.command !== MSG_TALK && message.command !== MSG_PRESENCE &&
    message.command !== MSG_KEPT;
  if (reply) pending.delete(message.param);
  switch (message.command) {
    case RES_AUTH_OK:
      startSession();
      break;
    case RES_AUTH_FAIL:
      credentials = null;
      stopped(everLoggedIn ? 'Your id or password is no longer taken: log in again.' : 'Wrong id or password.');
      break;
    case RES_FEATURES:
      presenceOn = f.length > 0 && f[0].length > 0 && (f[0][0] & FEATURE_PRESENCE) !== 0;
      keptEchoOn = f.length > 0 && f[0].length > 0 && (f[0][0] & FEATURE_KEPT_ECHO) !== 0;
      break;
    case RES_FRIENDS:
      if (reply && what.kind === 'friends') {
        // Replies come in request order: a list without RES_FEATURES before
        // it means this server sends no presence, so the list is read again
        // now and then.
        if (!presenceOn && !pollTimer) pollTimer = setInterval(() => { if (!listing) readFriendList(); }, POLL_MS);
        friendsPage(message, what);
      }
      break;
    case MSG_PRESENCE: {
      // Only friends on the list are told of; the first come before the list.
      if (f.length < 2 || f[1].length < 1) break;
      const id = cut(f[0]);
      const p = person(keyOf(id), codec.decode(id));
      p.onList = true;
      p.online = f[1][0] === FRIEND_ONLINE;
      showFriends();
      break;
    }
    case MSG_TALK: {
      if (f.length < 3) break;
      const sender = cut(f[0]);
      const key = keyOf(sender);
      const p = person(key, codec.decode(sender));
      addLine([key], { kind: 'theirs', time: new Date(), text: p.label + ': ' + codec.decode(cut(f[f.length - 1])) });
      break;
    }
    case MSG_KEPT: {
      // A line kept while this member was away, with the time it was sent.
      if (f.length < 4 || f[3].length !== 8) break;
      const sender = cut(f[0]);
      const key = keyOf(sender);
      const p = person(key, codec.decode(sender));
      const sent = new DataView(f[3].buffer, f[3].byteOffset, 8);
      const seconds = sent.getUint32(0, true) + sent.getUint32(4, true) * 4294967296;
      addLine([key], { kind: 'theirs', kept: true, time: new Date(seconds * 1000),
        text: p.label + ': ' + codec.decode(cut(f[2])) });
      break;
    }
    case RES_ECHO:
      if (reply && what.kind === 'chat') {
        recipientStates(what.line, message);
        redrawIfShown(what.line.to);
      }
      break;
    case RES_ADD_OK:
    case RES_ADD_FAIL:
      if (!reply || what.kind !== 'add') break;
      if (message.command === RES_ADD_OK) {
        const p = person(what.key, what.label);
        p.onList = true;
        note('Added ' + what.label + '.');
        // With presence on, its state follows at once; without, the list says it.
        if (!presenceOn) readFriendList();
      } else {
        note('Could not add ' + what.label + ' (already a friend, or no such member).');
      }
      showFriends();
      break;
    case RES_DELETE_OK:
    case RES_DELETE_FAIL:
      if (!reply || what.kind !== 'delete') break;
      if (message.command === RES_DELETE_OK) {
        const p = people.get(what.key);
        if (p) { p.onList = false; p.online = null; }
        alsoTo.delete(what.key);
        note('Deleted ' + what.label + '.');
        if (chosen === what.key) $('delete').hidden = true;
      } else {
        note('Could not delete ' + what.label + '.');
      }
      showFriends();
      break;
    case RES_ERROR:
      note('The server refused a request.');
      break;
  }
}

// ---------------------------------------------------------------- the connection

function startSession() {
  clearTimeout(loginTimer);
  everLoggedIn = true;
  retries = 0;
  setState('online', 'online as ' + me);
  $('login').hidden = true;
  $('chat').hidden = false;
  // Presence first: its reply comes before the list's, or none comes.
  presenceOn = false;
  keptEchoOn = false;
  request(REQ_FEATURES, [Uint8Array.of(FEATURE_PRESENCE | FEATURE_KEPT_ECHO | FEATURE_KEPT_LINES, 0, 0, 0)], null);
  readFriendList();
}

function connect() {
  clearTimeout(retryTimer);
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  const ws = new WebSocket(scheme + '//' + location.host + '/ws');
  socket = ws;
  ws.binaryType = 'arraybuffer';
  setState('connecting', everLoggedIn ? 'connecting again…' : 'connecting…');
  ws.onopen = () => {
    if (ws !== socket) return;
    setState('connecting', 'logging in…');
    ws.send(record(REQ_AUTH, 0, [credentials.id, credentials.password]));
    loginTimer = setTimeout(() => { if (ws === socket) ws.close(); }, LOGIN_TIMEOUT_MS);
  };
  ws.onmessage = e => {
    if (ws !== socket) return;
    const m = parse(e.data);
    if (m) received(m);
  };
  ws.onclose = () => {
    if (ws !== socket) return;
    lost();
  };
}

// The connection ended: the lines still waiting for an echo are not
// confirmed, and while the member is logged in the page tries again.
function lost() {
  clearTimeout(loginTimer);
  clearInterval(pollTimer);
  pollTimer = 0;
  socket = null;
  listing = null;
  for (const what of pending.values()) {
    if (what.kind !== 'chat') continue;
    for (const key of what.line.to) if (what.line.states.get(key) === 'sending') what.line.states.set(key, 'unknown');
    redrawIfShown(what.line.to);
  }
  pending.clear();
  if (!credentials) return;
  if (!everLoggedIn) {
    credentials = null;
    stopped('No answer from the server (it may be full, or down): try again later.');
    return;
  }
  for (const p of people.values()) p.online = null;
  showFriends();
  const delay = RETRY_DELAYS_S[Math.min(retries, RETRY_DELAYS_S.length - 1)];
  ++retries;
  retryAt = Date.now() + delay * 1000;
  const tick = () => {
    const left = Math.ceil((retryAt - Date.now()) / 1000);
    if (left <= 0) { connect(); return; }
    setState('lost', 'connection lost: trying again in ' + left + ' s');
    retryTimer = setTimeout(tick, Math.min(1000, retryAt - Date.now()));
  };
  tick();
}

// Back to the log-in form, with why.
function stopped(why) {
  clearTimeout(loginTimer);
  clearTimeout(retryTimer);
  clearInterval(pollTimer);
  pollTimer = 0;
  const ws = socket;
  socket = null;
  if (ws) ws.close();
  setState('offline', 'not connected');
  $('login').hidden = false;
  $('chat').hidden = true;
  $('login-error').textContent = why;
}

// ---------------------------------------------------------------- the member's hand

$('login').addEventListener('submit', e => {
  e.preventDefault();
  const idText = $('id').value;
  const passwordText = $('password').value;
  $('password').value = '';
  codec = makeCodec($('encoding').value);
  const id = codec.encode(idText), password = codec.encode(passwordText);
  if (!id || !password) {
    $('login-error').textContent = codec.bad + ' cannot be written in ' + codec.name + '.';
    return;
  }
  if (id.length < 1 || id.length > MAX_ID_BYTES || password.length < 1 || password.length > MAX_PASSWORD_BYTES) {
    $('login-error').textContent = 'Id and password take 1 to 16 bytes each.';
    return;
  }
  $('login-error').textContent = '';
  if (me !== idText) {
    people.clear();
    chosen = null;
    alsoTo.clear();
    showLines();
    $('talk-title').textContent = 'Choose a friend';
    $('delete').hidden = true;
  }
  me = idText;
  credentials = { id, password };
  everLoggedIn = false;
  retries = 0;
  connect();
});

$('logout').addEventListener('click', () => {
  credentials = null;
  everLoggedIn = false;
  stopped('');
});

$('retry').addEventListener('click', () => { if (credentials && !socket) connect(); });
window.addEventListener('online', () => { if (credentials && !socket) connect(); });

$('send').addEventListener('submit', e => {
  e.preventDefault();
  const line = $('text').value;
  const to = recipients();
  if (to.length === 0 || !line) return;
  if (to.length > MAX_RECIPIENTS) {
    note('A line goes to at most ' + MAX_RECIPIENTS + ' friends at once.');
    return;
  }
  const bytes = codec.encode(line);
  if (!bytes || bytes.length > textRoom(to)) {
    showRoom();
    return;
  }
  const fields = [];
  for (const key of to) fields.push(bytesOf(key), 0);
  fields.push(bytes);
  const sent = { kind: 'mine', time: new Date(), text: me + ': ' + line, to, states: new Map(to.map(k => [k, 'sending'])) };
  if (!request(REQ_CHAT, fields, { kind: 'chat', line: sent })) {
    $('room').textContent = 'Not connected: nothing was sent.';
    return;
  }
  addLine(to, sent);
  for (const key of to) people.get(key).unread = 0;
  showFriends();
  $('text').value = '';
  showRoom();
});

$('text').addEventListener('input', showRoom);

$('add').addEventListener('submit', e => {
  e.preventDefault();
  const label = $('add-id').value.trim();
  if (!label) return;
  const id = codec.encode(label);
  if (!id || id.length > MAX_ID_BYTES) {
    note(id ? 'An id takes at most 16 bytes.' : codec.bad + ' cannot be written in ' + codec.name + '.');
    return;
  }
  if (request(REQ_ADD, [id], { kind: 'add', key: keyOf(id), label })) $('add-id').value = '';
});

// Deleting a friend takes a second click, so that one slip deletes nobody.
let deleteArmed = 0;
function disarmDelete() {
  clearTimeout(deleteArmed);
  deleteArmed = 0;
  $('delete').textContent = 'Delete friend';
  $('delete').classList.remove('armed');
}
$('delete').addEventListener('click', () => {
  if (!chosen) return;
  const p = people.get(chosen);
  if (!deleteArmed) {
    $('delete').textContent = 'Delete ' + p.label + '? Click again';
    $('delete').classList.add('armed');
    deleteArmed = setTimeout(disarmDelete, 5000);
    return;
  }
  disarmDelete();
  request(REQ_DELETE, [bytesOf(chosen)], { kind: 'delete', key: chosen, label: p.label });
});
$('delete').addEventListener('blur', disarmDelete);

$('back').addEventListener('click', () => {
  $('chat').classList.remove('talking');
  const current = document.querySelector('#friends li.chosen .name');
  if (current) current.focus();
});

document.addEventListener('visibilitychange', () => {
  if (!document.hidden && chosen && people.get(chosen).unread) {
    people.get(chosen).unread = 0;
    showFriends();
  }
});
