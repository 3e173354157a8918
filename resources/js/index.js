// The home page: a terminal frame, a caps-lock lamp, the heartbeat that keeps
// the terminal's sign-in alive, title updates from the event channel, and the
// chunked upload dialog.
//
// The pure rules live in `Zelno` so that Node's test runner can load this file
// (it exports them through `module`); everything that touches the DOM runs
// only in the browser.
'use strict';

const Zelno = (() => {
  // The server's largest chunk (upload.chunk): every file within its size
  // limit then fits in the chunk count it admits.
  const CHUNK_SIZE = 1048576;
  const HEARTBEAT_EVERY_MS = 30 * 1000;
  const ACTIVE_WITHIN_MS = 60 * 1000;
  const DEFAULT_TITLE = 'Velmora云平台';
  const TITLE_SUFFIX = ' - 堡垒机';

  // A version 4 UUID text (8-4-4-4-12 hex digits). It only names a browser
  // window, so the ordinary random source is enough.
  function newWindowId(random = Math.random) {
    return 'xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx'.replace(/[xy]/g, (c) => {
      const r = Math.floor(random() * 16) & 15;
      return (c === 'x' ? r : (r & 3) | 8).toString(16);
    });
  }

  // The chunks of a file of `size` bytes: byte ranges [start, end) with their
  // 1-based number and the count. An empty file has no chunk.
  function chunkPlan(size, chunkSize = CHUNK_SIZE) {
    const cnt = Math.ceil(size / chunkSize);
    const plan = [];
    for (let i = 0; i < cnt; i++) {
      plan.push({ idx: i + 1, cnt, start: i * chunkSize, end: Math.min(size, (i + 1) * chunkSize) });
    }
    return plan;
  }

  // Caps-lock state after a key release: 0 unknown, 1 on, -1 off. Only the
  // CapsLock key itself and letters tell anything; Shift inverts a letter.
  function nextCapsState(state, key, shiftKey) {
    if (typeof key !== 'string' || [...key].length !== 1) {
      return key === 'CapsLock' && state !== 0 ? -state : state;
    }
    if (!/^[A-Za-z]$/.test(key)) {
      return state;
    }
    const upper = key >= 'A' && key <= 'Z';
    return upper !== Boolean(shiftKey) ? 1 : -1;
  }

  // The heartbeat is sent only while somebody typed in the last minute.
  function heartbeatDue(now, lastKeyUp) {
    return lastKeyUp !== null && now - lastKeyUp <= ACTIVE_WITHIN_MS;
  }

  function pageTitle(title) {
    return (title || DEFAULT_TITLE) + TITLE_SUFFIX;
  }

  function hostLabel(host) {
    return `${host.name}(${host.desc || ''})`;
  }

  // The host name within an option text made by hostLabel.
  function hostNameOf(label) {
    return label.split('(')[0];
  }

  function percent(done, cnt) {
    return cnt > 0 ? Math.round((done * 100) / cnt) : 0;
  }

  // One chunk's form; the fields keep this order on the wire, the digest is
  // appended once it is known.
  function chunkForm(blob, fileName, chunk, host, token) {
    const form = new FormData();
    form.append('file', blob, fileName);
    form.append('name', fileName);
    form.append('cnt', String(chunk.cnt));
    form.append('idx', String(chunk.idx));
    form.append('host', host);
    form.append('token', token);
    return form;
  }

  // Sends `file` chunk by chunk. Digests are computed one after another and
  // each finished form joins a queue that posts one request at a time, so
  // hashing the next chunk overlaps the upload of the previous one.
  //
  // io: md5(blob) -> Promise<hex>, post(form) -> Promise<reply>,
  //     progress(done, cnt), done(), failed(mesg) for a refusal,
  //     broken(error) for a network or format error.
  // Returns { cancel(), finished }; after cancel() or a failure nothing more
  // is sent and no callback runs.
  function startUpload(file, host, token, io) {
    const plan = chunkPlan(file.size);
    let stopped = false;
    let acked = 0;
    let queue = Promise.resolve();

    const stop = (report) => {
      if (!stopped) {
        stopped = true;
        report();
      }
    };

    const send = async (form) => {
      if (stopped) return;
      let reply;
      try {
        reply = await io.post(form);
        if (reply === null || typeof reply !== 'object') {
          throw new TypeError('upload reply is not an object');
        }
      } catch (err) {
        stop(() => io.broken(err));
        return;
      }
      if (stopped) return;
      if (reply.code === 100 || reply.code === 200) {
        acked++;
        io.progress(acked, plan.length);
        if (reply.code === 200) stop(() => io.done());
      } else {
        stop(() => io.failed(reply.mesg));
      }
    };

    const hashAll = async () => {
      for (const chunk of plan) {
        if (stopped) return;
        const blob = file.slice(chunk.start, chunk.end);
        const form = chunkForm(blob, file.name, chunk, host, token);
        let digest;
        try {
          digest = await io.md5(blob);
        } catch (err) {
          stop(() => io.broken(err));
          return;
        }
        if (stopped) return;
        form.append('md5', digest);
        queue = queue.then(() => send(form));
      }
    };

    const finished = hashAll().then(() => queue);
    return { cancel: () => { stopped = true; }, finished };
  }

  return {
    HEARTBEAT_EVERY_MS, newWindowId, chunkPlan, nextCapsState, heartbeatDue,
    pageTitle, hostLabel, hostNameOf, percent, chunkForm, startUpload,
  };
})();

// The browser window id: the terminal's second argument and the event
// channel's session.
const uuid = Zelno.newWindowId();

// The host this window's terminal is connected to by SSH, as the event
// channel tells it ('' at the menu).
let connectedHost = '';

// Opens the event channel of this window. Each message may set the title.
// A channel that breaks is opened again, more slowly after each failure, as
// the terminal comes back after a drop; not while the page goes away.
function ws_connect(cookie, session) {
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  const query = `cookie=${encodeURIComponent(cookie)}&session=${encodeURIComponent(session)}`;
  let delay = 500;
  let retry = null; // the timer of the next try while the channel is down
  let leaving = false;
  window.addEventListener('pagehide', () => { leaving = true; });
  const open = () => {
    retry = null;
    const ws = new WebSocket(`${scheme}//${location.host}/ws?${query}`);
    ws.onopen = () => {
      console.log('ws: open');
      delay = 500;
    };
    ws.onclose = (ev) => {
      console.log('ws: closed', ev.code, ev.reason);
      if (leaving) return;
      retry = setTimeout(open, delay);
      delay = Math.min(delay * 2, 8000);
    };
    ws.onerror = (ev) => console.error('ws: error', ev);
    ws.onmessage = (ev) => {
      try {
        connectedHost = JSON.parse(ev.data).title || '';
        document.title = Zelno.pageTitle(connectedHost);
      } catch (err) {
        console.error('ws: bad message', ev.data, err);
      }
    };
  };
  // Back online: try now rather than at the end of the current wait.
  window.addEventListener('online', () => {
    if (retry === null) return;
    clearTimeout(retry);
    open();
  });
  open();
}

const Page = (() => {
  const $ = (id) => document.getElementById(id);

  let token = '';
  let hostText = '';
  let capsState = 0;
  let lastKeyUp = null;
  let heartbeat = null;
  let upload = null;

  // A message in the middle of the window that fades out by itself.
  function notice(text, duration = 2000) {
    const box = document.createElement('div');
    box.className = 'notice';
    box.textContent = text;
    document.body.appendChild(box);
    setTimeout(() => {
      box.classList.add('fading');
      setTimeout(() => box.remove(), 1000);
    }, duration);
  }

  function showCaps() {
    if (capsState === 1) $('capsIndicator').classList.add('active');
    if (capsState === -1) $('capsIndicator').classList.remove('active');
  }

  function onKeyUp(ev) {
    lastKeyUp = Date.now();
    capsState = Zelno.nextCapsState(capsState, ev.key, ev.shiftKey);
    showCaps();
  }

  function sendHeartbeat() {
    if (!Zelno.heartbeatDue(Date.now(), lastKeyUp)) return;
    fetch(`/?dialog=${encodeURIComponent(uuid)}`, { method: 'POST' })
      .then((res) => res.text())
      .then((text) => console.log('heartbeat:', text.trim()))
      .catch((err) => console.error('heartbeat:', err));
  }

  function onFrameLoad() {
    try {
      $('ttyd').contentWindow.document.addEventListener('keyup', onKeyUp);
    } catch (err) {
      console.warn('跨域限制', err);
    }
    if (heartbeat === null) {
      heartbeat = setInterval(sendHeartbeat, Zelno.HEARTBEAT_EVERY_MS);
    }
  }

  function loadVersion() {
    fetch('/api/version')
      .then((res) => res.json())
      .then((reply) => { $('versionLabel').textContent = reply.data || ''; })
      .catch((err) => console.error('version:', err));
  }

  // --- upload dialog ---

  function chosenFile() {
    return $('fileInput').files[0] || null;
  }

  function updateUploadButton() {
    $('uploadButton').disabled = !(chosenFile() && $('hostSelect').value);
  }

  function setProgress(value) {
    $('progressBar').style.width = `${value}%`;
    $('progressText').textContent = `${value}%`;
  }

  function setHeader(text, arrow) {
    $('selectedHost').textContent = text;
    $('selectArrow').hidden = !arrow;
  }

  function closeList() {
    $('optionsList').classList.remove('open');
  }

  function fillHosts(hosts) {
    const select = $('hostSelect');
    const list = $('optionsList');
    select.replaceChildren();
    list.replaceChildren();
    const first = new Option('目标主机', '', true, true);
    first.disabled = true;
    select.add(first);
    for (const host of hosts) {
      const label = Zelno.hostLabel(host);
      select.add(new Option(label, host.name));
      const item = document.createElement('li');
      const name = document.createElement('span');
      name.className = 'host-name';
      name.textContent = host.name;
      const desc = document.createElement('span');
      desc.className = 'host-desc';
      desc.textContent = host.desc || '';
      item.append(name, desc);
      item.addEventListener('click', (ev) => {
        ev.stopPropagation();
        select.value = host.name;
        hostText = label;
        setHeader(label, false);
        for (const other of list.children) other.classList.toggle('selected', other === item);
        closeList();
        updateUploadButton();
      });
      list.appendChild(item);
    }
  }

  function resetDialog() {
    if (upload) upload.cancel();
    upload = null;
    $('fileInput').value = '';
    $('myModal').hidden = true;
    $('uploadButton').disabled = true;
    $('uploadSuccess').hidden = true;
    $('uploadProgress').hidden = true;
    $('uploadBox').hidden = false;
    $('popDivContentFooter').hidden = false;
    setProgress(0);
    $('hostSelect').value = '';
    hostText = '';
    setHeader('目标主机', true);
    closeList();
    for (const item of $('optionsList').children) item.classList.remove('selected');
  }

  function openDialog() {
    fetch('/api/hosts', { credentials: 'same-origin' })
      .then((res) => res.json())
      .then((reply) => {
        if (reply.code !== 200) {
          notice('请先登录');
          return;
        }
        token = reply.data.token;
        fillHosts(reply.data.hosts || []);
        $('myModal').hidden = false;
      })
      .catch((err) => console.error('hosts:', err));
  }

  function showSuccess(fileName) {
    const red = (text) => {
      const span = document.createElement('span');
      span.className = 'highlight';
      span.textContent = text;
      return span;
    };
    $('uploadProgress').hidden = true;
    $('uploadBox').hidden = true;
    $('popDivContentFooter').hidden = true;
    $('uploadSuccessText').replaceChildren(
      '文件', red(fileName), '上传成功，请登录服务器',
      red(Zelno.hostNameOf(hostText)), '，选择下面的命令之一下载。');
    for (const p of document.querySelectorAll('#uploadSuccess p[text]')) {
      p.textContent = p.getAttribute('text') + token;
    }
    $('uploadSuccess').hidden = false;
  }

  function md5(blob) {
    return blob.arrayBuffer().then((buf) => SparkMD5.ArrayBuffer.hash(buf));
  }

  function post(form) {
    return fetch(`/upload?t=${encodeURIComponent(token)}`, { method: 'POST', body: form })
      .then((res) => res.json());
  }

  function startUpload() {
    const file = chosenFile();
    if (!file) {
      alert('请选择一个文件进行上传。');
      return;
    }
    if (upload) upload.cancel();
    $('uploadButton').disabled = true;
    upload = Zelno.startUpload(file, $('hostSelect').value, token, {
      md5,
      post,
      progress: (done, cnt) => {
        $('uploadProgress').hidden = false;
        setProgress(Zelno.percent(done, cnt));
      },
      done: () => showSuccess(file.name),
      failed: (mesg) => {
        resetDialog();
        notice(String(mesg ?? ''));
      },
      broken: (err) => {
        console.error('upload:', err);
        resetDialog();
      },
    });
  }

  // The clipboard interface needs a secure context; plain HTTP pages fall
  // back to the older copy command on a hidden text area.
  function copyText(text) {
    const fallback = () => {
      const area = document.createElement('textarea');
      area.value = text;
      area.setAttribute('readonly', '');
      area.className = 'offscreen';
      document.body.appendChild(area);
      area.select();
      try {
        if (!document.execCommand('copy')) throw new Error('copy command refused');
      } finally {
        area.remove();
      }
    };
    if (navigator.clipboard && window.isSecureContext) {
      return navigator.clipboard.writeText(text).catch(fallback);
    }
    return new Promise((resolve) => resolve(fallback()));
  }

  function onCardClick(ev) {
    const p = ev.currentTarget.querySelector('p[text]');
    copyText(p.textContent)
      .then(() => {
        resetDialog();
        notice('命令已复制到剪贴板');
      })
      .catch((err) => {
        console.error('copy:', err);
        notice('命令复制失败');
      });
  }

  function start() {
    // The frame sits in an inert template: it starts loading only when it is
    // put into the page, by then with the window id as its second argument.
    const holder = $('terminal');
    const frame = holder.content.getElementById('ttyd');
    frame.src = `${frame.getAttribute('src')}&arg=${encodeURIComponent(uuid)}`;
    frame.addEventListener('load', onFrameLoad);
    holder.replaceWith(holder.content);
    // The server puts the guest id on the body: the page holds no inline
    // script.
    ws_connect(document.body.dataset.guest, uuid);
    document.addEventListener('DOMContentLoaded', () => {
      loadVersion();
      $('uploadOpen').addEventListener('click', openDialog);
      $('closeBtn').addEventListener('click', resetDialog);
      $('fileInput').addEventListener('change', updateUploadButton);
      $('hostSelect').addEventListener('change', updateUploadButton);
      $('uploadButton').addEventListener('click', startUpload);
      $('selectHeader').addEventListener('click', (ev) => {
        ev.stopPropagation();
        $('optionsList').classList.toggle('open');
      });
      document.addEventListener('click', closeList);
      // Closing the tab or Ctrl+W while an SSH connection is open asks first.
      window.addEventListener('beforeunload', (ev) => {
        if (!connectedHost) return;
        ev.preventDefault();
        ev.returnValue = '';
      });
      for (const card of document.querySelectorAll('.cmd-card')) {
        card.addEventListener('click', onCardClick);
      }
    });
  }

  return { start };
})();

if (typeof module === 'object' && module.exports) {
  module.exports = Zelno;
} else {
  Page.start();
}
