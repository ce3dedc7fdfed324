// The page's client: it speaks the server's 100-byte record over the
// WebSocket at /ws, one record a binary frame each way. Incoming texts are
// code page 949 (decoded as euc-kr); outgoing texts are ASCII only, the
// part of code page 949 that needs no table.
'use strict';

const SIGNATURE = 'ZELQUAMORINE';
const REQ_AUTH = 0xF5C1CEC0, REQ_INFO = 0xB8BAA4C1, REQ_CHAT = 0xC3C6A4C3, REQ_FEATURES = 0xC9B4E2B1;
const RES_AUTH_OK = 0xF8B0BABC, RES_AUTH_FAIL = 0xB2B8B2C6, RES_FRIENDS = 0xB8B1A3C4;
const RES_ECHO = 0xDAC4A1BF, MSG_TALK = 0xADC8EBB4, MSG_PRESENCE = 0xD3BCA2C1;
const FRIEND_ONLINE = 6;
const decoder = new TextDecoder('euc-kr');

function encode(text) {
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; ++i) {
    const c = text.charCodeAt(i);
    if (c < 1 || c > 126) return null;
    bytes[i] = c;
  }
  return bytes;
}

// A record: signature, command (little-endian), param, the fields' count
// and lengths, then the fields back to back.
function record(command, param, fields) {
  const data = fields.map(f => (typeof f === 'number' ? Uint8Array.of(f) : f));
  const size = 32 + data.reduce((n, f) => n + f.length, 0);
  if (size > 100 || data.length > 13) return null;
  const bytes = new Uint8Array(size);
  for (let i = 0; i < 12; ++i) bytes[i] = SIGNATURE.charCodeAt(i);
  new DataView(bytes.buffer).setUint32(12, command, true);
  bytes[16] = param & 0xff;
  bytes[17] = data.length;
  let at = 32;
  data.forEach((f, i) => { bytes[18 + i] = f.length; bytes.set(f, at); at += f.length; });
  return bytes;
}

function parse(buffer) {
  const bytes = new Uint8Array(buffer);
  if (bytes.length < 32) return null;
  const command = new DataView(buffer).getUint32(12, true);
  const fields = [];
  let at = 32;
  for (let i = 0; i < bytes[17] && i < 13; ++i) {
    const n = bytes[18 + i];
    fields.push(bytes.subarray(at, at + n));
    at += n;
  }
  return { command, param: bytes[16], reserved: bytes[31], fields };
}

function text(field) {
  const end = field.indexOf(0);
  return decoder.decode(end < 0 ? field : field.subarray(0, end));
}

const $ = id => document.getElementById(id);
const friends = new Map();  // id -> { online, lines: [] }
let socket = null, me = '', chosen = null, param = 1, friendsSeen = 0;

function setState(s) { $('state').textContent = s; }

function send(bytes) {
  if (socket && socket.readyState === WebSocket.OPEN && bytes) socket.send(bytes);
}

function showFriends() {
  const list = $('friends');
  list.replaceChildren();
  for (const [id, f] of [...friends].sort()) {
    const li = document.createElement('li');
    li.textContent = id;
    li.className = (f.online ? 'online' : 'away') + (id === chosen ? ' chosen' : '');
    li.dataset.id = id;
    li.tabIndex = 0;
    li.addEventListener('click', () => choose(id));
    li.addEventListener('keydown', e => { if (e.key === 'Enter') choose(id); });
    list.append(li);
  }
}

function choose(id) {
  chosen = id;
  $('talk-title').textContent = id;
  $('text').disabled = $('send-button').disabled = false;
  $('text').focus();
  showFriends();
  showLines();
}

function showLines() {
  const list = $('lines');
  list.replaceChildren();
  if (!chosen) return;
  for (const line of friends.get(chosen).lines) {
    const li = document.createElement('li');
    li.className = line.kind;
    li.textContent = line.text;
    list.append(li);
  }
  list.scrollTop = list.scrollHeight;
}

function addLine(id, kind, line) {
  if (!friends.has(id)) friends.set(id, { online: true, lines: [] });
  friends.get(id).lines.push({ kind, text: line });
  if (id === chosen) showLines();
}

function received(message) {
  const f = message.fields;
  switch (message.command) {
    case RES_AUTH_OK:
      setState('logged in as ' + me);
      $('login').hidden = true;
      $('chat').hidden = false;
      send(record(REQ_FEATURES, param++, [Uint8Array.of(1, 0, 0, 0)]));
      send(record(REQ_INFO, param++, []));
      break;
    case RES_AUTH_FAIL:
      $('login-error').textContent = 'Wrong id or password.';
      socket.close();
      break;
    case RES_FRIENDS:
      for (let i = 0; i + 1 < f.length; i += 3) {
        const id = text(f[i + 1]);
        if (!id) continue;
        const old = friends.get(id);
        friends.set(id, { online: f[i][0] === FRIEND_ONLINE, lines: old ? old.lines : [] });
        ++friendsSeen;
      }
      if (message.reserved === 1 && friendsSeen < 1000)
        send(record(REQ_INFO, param++, [Uint8Array.of(friendsSeen & 0xff, friendsSeen >> 8)]));
      showFriends();
      break;
    case MSG_PRESENCE: {
      const id = text(f[0]);
      const old = friends.get(id);
      friends.set(id, { online: f[1][0] === FRIEND_ONLINE, lines: old ? old.lines : [] });
      showFriends();
      break;
    }
    case MSG_TALK:
      addLine(text(f[0]), 'theirs', text(f[0]) + ': ' + text(f[f.length - 1]));
      break;
    case RES_ECHO:
      for (let i = 1; i + 1 < f.length; i += 2)
        addLine(text(f[i]), 'note', 'not reached: ' + text(f[i]));
      break;
  }
}

function connect(id, password) {
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  socket = new WebSocket(scheme + '//' + location.host + '/ws');
  socket.binaryType = 'arraybuffer';
  setState('connecting');
  socket.onopen = () => {
    setState('connected, logging in');
    send(record(REQ_AUTH, 0, [encode(id), encode(password)]));
  };
  socket.onmessage = e => { const m = parse(e.data); if (m) received(m); };
  socket.onclose = () => {
    setState('not connected');
    socket = null;
    $('login').hidden = false;
    $('chat').hidden = true;
  };
}

$('login').addEventListener('submit', e => {
  e.preventDefault();
  const id = $('id').value, password = $('password').value;
  $('password').value = '';  // the page keeps no password
  if (!encode(id) || !encode(password)) {
    $('login-error').textContent = 'Id and password: ASCII only.';
    return;
  }
  $('login-error').textContent = '';
  me = id;
  friends.clear();
  friendsSeen = 0;
  connect(id, password);
});

$('send').addEventListener('submit', e => {
  e.preventDefault();
  const line = $('text').value;
  if (!chosen || !line) return;
  const bytes = encode(line);
  const request = bytes && record(REQ_CHAT, param++, [encode(chosen), 0, bytes]);
  if (!request) {
    addLine(chosen, 'note', 'not sent: ASCII only, and shorter');
    return;
  }
  send(request);
  param &= 0xff;
  addLine(chosen, 'mine', me + ': ' + line);
  $('text').value = '';
});
