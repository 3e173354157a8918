// The operator's page: finds recordings with the same filters as
// `zelno sessions` and plays one with asciinema's player.
'use strict';

const form = document.getElementById('filters');
const rows = document.getElementById('recordings');
const status = document.getElementById('status');
const viewer = document.getElementById('viewer');
const speed = document.getElementById('speed');
let player = null;
let current = null;

function duration(seconds) {
  if (seconds === null) return '-';
  const s = Math.round(seconds);
  const two = (n) => String(n).padStart(2, '0');
  return `${Math.floor(s / 3600)}:${two(Math.floor(s / 60) % 60)}:${two(s % 60)}`;
}

function size(bytes) {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KiB`;
  return `${(bytes / 1024 / 1024).toFixed(1)} MiB`;
}

function cell(text, className) {
  const td = document.createElement('td');
  td.textContent = text;
  if (className) td.className = className;
  return td;
}

// Plays `rec` from `at` seconds on, at the chosen speed.
function play(rec, at = 0) {
  if (player) player.dispose();
  current = rec;
  viewer.hidden = false;
  document.getElementById('playing').textContent = `${rec.login}@${rec.host} ${rec.date} ${rec.time}`;
  const url = `api/cast?path=${encodeURIComponent(rec.path)}`;
  document.getElementById('download').href = url;
  const el = document.getElementById('player');
  el.replaceChildren();
  player = AsciinemaPlayer.create(url, el, {
    idleTimeLimit: 2,
    speed: Number(speed.value),
    startAt: at,
    autoPlay: true,
    fit: 'width',
  });
  for (const tr of rows.children) tr.classList.toggle('current', tr.dataset.path === rec.path);
}

speed.addEventListener('change', async () => {
  if (current) play(current, player ? await player.getCurrentTime() : 0);
});

async function search() {
  const query = new URLSearchParams();
  for (const [k, v] of new FormData(form)) if (v) query.set(k, v);
  status.textContent = '查找中…';
  const reply = await fetch(`api/recordings?${query}`);
  const data = await reply.json();
  if (!reply.ok) {
    status.textContent = data.error || `错误 ${reply.status}`;
    return;
  }
  rows.replaceChildren();
  for (const rec of data.recordings) {
    const tr = document.createElement('tr');
    tr.dataset.path = rec.path;
    tr.title = rec.path + (rec.archive ? ` (${rec.archive})` : '');
    tr.append(cell(rec.date), cell(rec.time), cell(rec.login), cell(rec.host), cell(duration(rec.duration), 'num'),
      cell(size(rec.size), 'num'));
    tr.addEventListener('click', () => play(rec));
    rows.append(tr);
  }
  status.textContent = `${data.recordings.length} 个录像` + (data.skipped ? `，${data.skipped} 个无法读取（见日志）` : '');
}

form.addEventListener('submit', (e) => {
  e.preventDefault();
  search();
});
search();
