'use strict';
// Unit tests of the page's pure rules and of its start in a stand-in
// document: node --test resources/tests/index_test.js

const { test } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const Zelno = require('../js/index.js');

test('window ids are version 4 UUID texts', () => {
  const shape = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
  const seen = new Set();
  for (let i = 0; i < 200; i++) {
    const id = Zelno.newWindowId();
    assert.match(id, shape);
    seen.add(id);
  }
  assert.equal(seen.size, 200);
  // The extremes of the random source still give valid digits.
  assert.equal(Zelno.newWindowId(() => 0), '00000000-0000-4000-8000-000000000000');
  assert.equal(Zelno.newWindowId(() => 0.999999), 'ffffffff-ffff-4fff-bfff-ffffffffffff');
});

test('chunk plan', () => {
  const cases = [
    { size: 0, want: [] },
    { size: 1, want: [[1, 1, 0, 1]] },
    { size: 1048576, want: [[1, 1, 0, 1048576]] },
    { size: 1048577, want: [[1, 2, 0, 1048576], [2, 2, 1048576, 1048577]] },
    {
      size: 2500000,
      want: [[1, 3, 0, 1048576], [2, 3, 1048576, 2097152], [3, 3, 2097152, 2500000]],
    },
  ];
  for (const { size, want } of cases) {
    const got = Zelno.chunkPlan(size).map((c) => [c.idx, c.cnt, c.start, c.end]);
    assert.deepEqual(got, want, `size ${size}`);
  }
});

test('caps-lock state follows key releases', () => {
  // [state before, key, shift, state after]
  const cases = [
    [0, 'A', false, 1],
    [0, 'a', true, 1],
    [0, 'a', false, -1],
    [0, 'A', true, -1],
    [1, 'z', false, -1],
    [-1, 'Z', false, 1],
    [0, 'CapsLock', false, 0],
    [1, 'CapsLock', false, -1],
    [-1, 'CapsLock', true, 1],
    [1, 'Shift', true, 1],
    [-1, 'Enter', false, -1],
    [1, '1', false, 1],
    [-1, '!', true, -1],
    [1, 'é', false, 1],
    [-1, 'É', false, -1],
    [1, '😀', false, 1],
  ];
  for (const [before, key, shift, after] of cases) {
    assert.equal(Zelno.nextCapsState(before, key, shift), after, `${before} ${key} shift=${shift}`);
  }
});

test('heartbeat only after a recent key release', () => {
  const now = 1700000000000;
  assert.equal(Zelno.heartbeatDue(now, null), false);
  assert.equal(Zelno.heartbeatDue(now, now), true);
  assert.equal(Zelno.heartbeatDue(now, now - 60000), true);
  assert.equal(Zelno.heartbeatDue(now, now - 60001), false);
  assert.equal(Zelno.HEARTBEAT_EVERY_MS, 30000);
});

test('page title', () => {
  assert.equal(Zelno.pageTitle(''), 'Velmora云平台 - 堡垒机');
  assert.equal(Zelno.pageTitle(undefined), 'Velmora云平台 - 堡垒机');
  assert.equal(Zelno.pageTitle('web1'), 'web1 - 堡垒机');
});

test('host labels and names', () => {
  const label = Zelno.hostLabel({ name: 'web1', addr: '10.0.0.1', desc: '前端(一)' });
  assert.equal(label, 'web1(前端(一))');
  assert.equal(Zelno.hostNameOf(label), 'web1');
  assert.equal(Zelno.hostNameOf(Zelno.hostLabel({ name: 'db', desc: '' })), 'db');
});

test('progress percentage is rounded', () => {
  assert.equal(Zelno.percent(0, 3), 0);
  assert.equal(Zelno.percent(1, 3), 33);
  assert.equal(Zelno.percent(2, 3), 67);
  assert.equal(Zelno.percent(3, 3), 100);
});

function fakeFile(size, name = 'data.bin') {
  const bytes = Buffer.alloc(size);
  for (let i = 0; i < size; i++) bytes[i] = (i * 7) & 255;
  const blob = new Blob([bytes]);
  return { name, size, slice: (a, b) => blob.slice(a, b), bytes };
}

const md5 = async (blob) =>
  crypto.createHash('md5').update(Buffer.from(await blob.arrayBuffer())).digest('hex');

// Runs an upload against a scripted server: replies[i] answers request i
// (an object, or an Error to throw). Records the requests and callbacks.
async function runUpload(file, replies) {
  const sent = [];
  const events = [];
  let inFlight = 0;
  const job = Zelno.startUpload(file, 'web1', 'TOKEN', {
    md5,
    post: async (form) => {
      inFlight++;
      assert.equal(inFlight, 1, 'one request at a time');
      const fields = [];
      for (const [key, value] of form.entries()) {
        fields.push([key, typeof value === 'string' ? value : Buffer.from(await value.arrayBuffer())]);
      }
      sent.push(fields);
      await new Promise((resolve) => setImmediate(resolve));
      inFlight--;
      const reply = replies[sent.length - 1];
      if (reply instanceof Error) throw reply;
      return reply;
    },
    progress: (done, cnt) => events.push(['progress', done, cnt]),
    done: () => events.push(['done']),
    failed: (mesg) => events.push(['failed', mesg]),
    broken: (err) => events.push(['broken', err.message]),
  });
  await job.finished;
  return { sent, events };
}

test('upload sends chunks in order with their fields and digests', async () => {
  const file = fakeFile(2500000);
  const { sent, events } = await runUpload(file, [
    { data: '2', mesg: 'awaiting next chunk', code: 100 },
    { data: '3', mesg: 'awaiting next chunk', code: 100 },
    { data: '', mesg: 'file uploaded successfully', code: 200 },
  ]);
  assert.equal(sent.length, 3);
  const sizes = [1048576, 1048576, 402848];
  sent.forEach((fields, i) => {
    assert.deepEqual(fields.map(([k]) => k), ['file', 'name', 'cnt', 'idx', 'host', 'token', 'md5']);
    const f = Object.fromEntries(fields);
    const start = i * 1048576;
    const chunk = file.bytes.subarray(start, start + sizes[i]);
    assert.equal(f.file.length, sizes[i]);
    assert.ok(f.file.equals(chunk));
    assert.equal(f.name, 'data.bin');
    assert.equal(f.cnt, '3');
    assert.equal(f.idx, String(i + 1));
    assert.equal(f.host, 'web1');
    assert.equal(f.token, 'TOKEN');
    assert.equal(f.md5, crypto.createHash('md5').update(chunk).digest('hex'));
  });
  assert.deepEqual(events, [['progress', 1, 3], ['progress', 2, 3], ['progress', 3, 3], ['done']]);
});

test('an empty file sends nothing', async () => {
  const { sent, events } = await runUpload(fakeFile(0), []);
  assert.deepEqual(sent, []);
  assert.deepEqual(events, []);
});

test('a refusal stops the remaining chunks and reports its message', async () => {
  const { sent, events } = await runUpload(fakeFile(3500000), [
    { data: '2', mesg: 'awaiting next chunk', code: 100 },
    { mesg: 'file too large', code: 413 },
  ]);
  assert.equal(sent.length, 2);
  assert.deepEqual(events, [['progress', 1, 4], ['failed', 'file too large']]);
});

test('network and format errors stop the upload', async () => {
  for (const bad of [new Error('offline'), null, 'text']) {
    const { sent, events } = await runUpload(fakeFile(2000001), [bad]);
    assert.equal(sent.length, 1);
    assert.equal(events.length, 1);
    assert.equal(events[0][0], 'broken');
  }
});

test('a cancelled upload sends nothing more', async () => {
  const sent = [];
  const events = [];
  let job;
  job = Zelno.startUpload(fakeFile(3000000), 'web1', 'T', {
    md5,
    post: async () => {
      sent.push(1);
      job.cancel();
      return { code: 100, mesg: 'awaiting next chunk', data: '2' };
    },
    progress: () => events.push('progress'),
    done: () => events.push('done'),
    failed: () => events.push('failed'),
    broken: () => events.push('broken'),
  });
  await job.finished;
  assert.equal(sent.length, 1);
  assert.deepEqual(events, []);
});

// Runs the script as the browser does (no `module`), with just what its
// start touches: the body's data, the terminal template and WebSocket.
function startPage(guest, protocol) {
  const opened = [];
  const sockets = [];
  const timers = [];
  const listeners = {};
  const frame = {
    getAttribute: (name) => (name === 'src' ? '/tty/?arg=GUEST' : null),
    addEventListener() {},
  };
  const holder = { content: { getElementById: (id) => (id === 'ttyd' ? frame : null) }, replaceWith() {} };
  const document = {
    body: { dataset: { guest } },
    getElementById: (id) => (id === 'terminal' ? holder : null),
    addEventListener() {},
  };
  class FakeWebSocket {
    constructor(url) {
      opened.push(url);
      sockets.push(this);
    }
  }
  const window = { addEventListener: (type, f) => { listeners[type] = f; } };
  const setTimeout = (f, ms) => timers.push({ f, ms });
  const clearTimeout = (id) => { timers[id - 1].f = null; };
  const quiet = { log() {}, error() {} };
  const context = vm.createContext({ document, window, location: { protocol, host: 'bastion.example:8080' },
                                     WebSocket: FakeWebSocket, console: quiet, setTimeout, clearTimeout });
  vm.runInContext(fs.readFileSync(path.join(__dirname, '../js/index.js'), 'utf8'), context);
  return { opened, frame, sockets, timers, listeners };
}

test('the page opens its event channel with the guest id from the body', () => {
  for (const [guest, protocol, scheme] of [['Q1w2E3r4T5y6U7i8O9p0-_', 'http:', 'ws:'], ['a&b=c d', 'https:', 'wss:']]) {
    const { opened, frame } = startPage(guest, protocol);
    assert.equal(opened.length, 1);
    const url = new URL(opened[0]);
    assert.equal(`${url.protocol}//${url.host}${url.pathname}`, `${scheme}//bastion.example:8080/ws`);
    assert.equal(url.searchParams.get('cookie'), guest);
    // The terminal and the channel name the same window.
    const session = url.searchParams.get('session');
    assert.match(session, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.equal(frame.src, `/tty/?arg=GUEST&arg=${session}`);
  }
});

test('a broken event channel opens again, sooner when back online, never while leaving', () => {
  const { opened, sockets, timers, listeners } = startPage('G', 'http:');
  sockets[0].onclose({ code: 1006, reason: '' });
  sockets[0].onclose({ code: 1006, reason: '' });
  assert.deepEqual(timers.map((t) => t.ms), [500, 1000], 'each failure waits longer');
  timers[1].f();
  assert.equal(opened.length, 2);
  assert.equal(opened[1], opened[0], 'the same channel of the same window');
  sockets[1].onopen();
  sockets[1].onclose({ code: 1006, reason: '' });
  assert.equal(timers[2].ms, 500, 'an opened channel starts the waits over');
  listeners.online();
  assert.equal(opened.length, 3, 'back online: at once');
  assert.equal(timers[2].f, null, 'and the waiting try is off');
  listeners.pagehide();
  sockets[2].onclose({ code: 1001, reason: '' });
  assert.equal(timers.length, 3, 'a page going away does not come back');
});
