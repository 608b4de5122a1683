// The local inspector's page: the HTTP exchanges, streams and channel events
// the client records, kept live by the server's event feed (/api/live).
//
// Everything that comes from traffic (targets, headers, bodies, messages,
// close reasons) is hostile input: it only ever reaches the page as
// textContent of elements made here, never as markup.
'use strict';

(() => {
  const MAX_EXCHANGES = 500;  // as many as the client keeps
  const MAX_STREAMS = 500;
  const BODY_SHOWN = 64 * 1024;
  const CHART_SECONDS = 300;  // the charts' window

  const $ = (id) => document.getElementById(id);

  // ---------- small helpers ----------

  function el(tag, className, text) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }

  function clear(node) {
    while (node.firstChild) node.removeChild(node.firstChild);
  }

  function pad(n, w = 2) {
    return String(n).padStart(w, '0');
  }

  // Microseconds since the epoch → local "HH:MM:SS.mmm".
  function clock(micros) {
    if (!micros) return '–';
    const d = new Date(micros / 1000);
    return `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}.${pad(d.getMilliseconds(), 3)}`;
  }

  function dateTime(micros) {
    if (!micros) return '–';
    const d = new Date(micros / 1000);
    return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${clock(micros)}`;
  }

  function ms(fromMicros, toMicros) {
    return (toMicros - fromMicros) / 1000;
  }

  function duration(micros) {
    if (micros < 0) return '–';
    const m = micros / 1000;
    if (m < 10) return `${m.toFixed(1)} ms`;
    if (m < 1000) return `${Math.round(m)} ms`;
    if (m < 60000) return `${(m / 1000).toFixed(2)} s`;
    return `${Math.floor(m / 60000)} min ${Math.round((m % 60000) / 1000)} s`;
  }

  function bytes(n) {
    if (n === undefined || n === null) return '–';
    if (n < 1024) return `${n} B`;
    if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KiB`;
    if (n < 1024 * 1024 * 1024) return `${(n / 1048576).toFixed(1)} MiB`;
    return `${(n / 1073741824).toFixed(2)} GiB`;
  }

  function decodeBase64(b64) {
    const raw = atob(b64 || '');
    const out = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
    return out;
  }

  function encodeBase64(u8) {
    let s = '';
    for (let i = 0; i < u8.length; i += 0x8000) s += String.fromCharCode.apply(null, u8.subarray(i, i + 0x8000));
    return btoa(s);
  }

  const utf8 = new TextDecoder('utf-8', { fatal: true });

  // The bytes as text when they are UTF-8 without control characters other
  // than whitespace (a body cut at its cap may end inside a character: the
  // last three bytes may be left off for the check); null when binary.
  function asText(u8, truncated) {
    for (let cut = 0; cut <= (truncated ? 3 : 0) && cut <= u8.length; cut++) {
      try {
        const text = utf8.decode(u8.subarray(0, u8.length - cut));
        // eslint-disable-next-line no-control-regex
        if (/[\u0000-\u0008\u000e-\u001f\u007f]/.test(text)) return null;
        return text;
      } catch {
        // try one byte shorter
      }
    }
    return null;
  }

  function hexDump(u8) {
    const lines = [];
    for (let off = 0; off < u8.length; off += 16) {
      const row = u8.subarray(off, off + 16);
      let hex = '';
      let chars = '';
      for (let i = 0; i < 16; i++) {
        if (i < row.length) {
          hex += row[i].toString(16).padStart(2, '0') + ' ';
          chars += row[i] >= 0x20 && row[i] < 0x7f ? String.fromCharCode(row[i]) : '.';
        } else {
          hex += '   ';
        }
        if (i === 7) hex += ' ';
      }
      lines.push(`${off.toString(16).padStart(8, '0')}  ${hex} ${chars}`);
    }
    return lines.join('\n');
  }

  function headerValue(headers, name) {
    const lower = name.toLowerCase();
    for (const [n, v] of headers || []) if (String(n).toLowerCase() === lower) return String(v);
    return '';
  }

  // Shows a captured body in `pre`: pretty JSON when it parses as JSON,
  // text, or a hex dump; the note says how much of it was kept.
  function showBody(pre, note, body, headers) {
    const u8 = decodeBase64(body && body.base64);
    const total = body ? body.total || 0 : 0;
    const shown = u8.subarray(0, BODY_SHOWN);
    pre.className = 'body';
    if (total === 0) {
      pre.classList.add('none');
      pre.textContent = '(no body)';
      note.textContent = '';
      return;
    }
    const cut = (body && body.truncated) || shown.length < total;
    note.textContent = cut ? `truncated: ${shown.length} of ${total} bytes` : `${total} bytes`;
    const text = asText(shown, cut);
    if (text === null) {
      pre.classList.add('hex');
      pre.textContent = hexDump(shown);
      note.textContent += ' · binary';
      return;
    }
    const type = headerValue(headers, 'content-type').toLowerCase();
    const trimmed = text.trim();
    if (!cut && (type.includes('json') || /^[[{"]/.test(trimmed))) {
      try {
        pre.textContent = JSON.stringify(JSON.parse(trimmed), null, 2);
        note.textContent += ' · JSON';
        return;
      } catch {
        // not JSON after all: shown as text
      }
    }
    pre.textContent = text;
  }

  async function api(path, options = {}) {
    const r = await fetch(path, { credentials: 'same-origin', cache: 'no-store', ...options });
    if (!r.ok) {
      const text = await r.text().catch(() => '');
      const e = new Error(`${r.status} ${text}`.trim());
      e.status = r.status;
      throw e;
    }
    return r.json();
  }

  // Runs `fn` at most once per `wait` ms (and never twice at once); a call
  // while it waits or runs is honoured once afterwards.
  function throttle(fn, wait) {
    let timer = null;
    let last = 0;
    let running = false;
    let queued = false;
    const run = async () => {
      timer = null;
      last = Date.now();
      running = true;
      queued = false;
      try {
        await fn();
      } catch {
        // shown where it matters; the next call tries again
      } finally {
        running = false;
        if (queued) schedule();
      }
    };
    const schedule = () => {
      if (running) {
        queued = true;
        return;
      }
      if (timer) return;
      timer = setTimeout(run, Math.max(0, wait - (Date.now() - last)));
    };
    return schedule;
  }

  // ---------- HTTP exchanges ----------

  const exchanges = new Map();  // id → { s: summary, row }
  let selectedExchange = 0;
  let selectedDetail = null;
  const tbody = $('exchanges').tBodies[0];

  function statusClass(s) {
    if (s.error) return 'failed';
    if (!s.status) return 'pending';
    return `s${Math.floor(s.status / 100)}`;
  }

  function statusText(s) {
    if (s.error) return s.status ? `${s.status} failed` : 'failed';
    if (!s.status) return s.done ? '–' : '…';
    return String(s.status);
  }

  function badgesFor(s) {
    const out = [];
    out.push([s.route === 'direct' ? 'direct' : 'relay', s.route === 'direct' ? 'direct' : 'relay']);
    if (s.streamed) out.push(['streamed', 'streamed']);
    if (s.rewritten) out.push(['rewritten', 'rewritten']);
    if (s.replay) out.push(['replay', s.replayOf ? `replay of #${s.replayOf}` : 'replay']);
    return out;
  }

  function fillBadges(container, s) {
    clear(container);
    for (const [cls, text] of badgesFor(s)) container.appendChild(el('span', `badge ${cls}`, text));
  }

  function matches(s) {
    const want = $('filter-status').value;
    if (want === 'failed') {
      if (!s.error) return false;
    } else if (want !== 'all') {
      if (s.error || Math.floor(s.status / 100) !== Number(want)) return false;
    }
    const text = $('filter-text').value.trim().toLowerCase();
    if (!text) return true;
    const hay = `${s.method} ${s.target} ${s.status || ''} ${s.error ? 'failed' : ''}`.toLowerCase();
    return text.split(/\s+/).every((w) => hay.includes(w));
  }

  function fillExchangeRow(row, s) {
    clear(row);
    row.dataset.id = s.id;
    row.className = 'exchange';
    if (s.replay) row.classList.add('replay');
    if (s.id === selectedExchange) row.classList.add('selected');
    row.appendChild(el('td', 'time', clock(s.received)));
    row.appendChild(el('td', 'method', s.method));
    const target = el('td', 'target', s.target);
    target.title = s.target;
    row.appendChild(target);
    const status = el('td', `status ${statusClass(s)}`, statusText(s));
    if (s.error) status.title = s.error;
    row.appendChild(status);
    row.appendChild(el('td', 'num duration', s.ended ? duration(s.ended - s.received) : '…'));
    row.appendChild(el('td', 'num', bytes(s.requestBytes)));
    row.appendChild(el('td', 'num', s.firstByte || s.done ? bytes(s.responseBytes) : '…'));
    const badges = el('td', 'badges-cell');
    const span = el('span', 'badges');
    fillBadges(span, s);
    badges.appendChild(span);
    row.appendChild(badges);
    row.hidden = !matches(s);
  }

  function upsertExchange(s) {
    if (!s || !s.id) return;
    let entry = exchanges.get(s.id);
    if (entry) {
      entry.s = { ...entry.s, ...s };
      fillExchangeRow(entry.row, entry.s);
    } else {
      const row = document.createElement('tr');
      entry = { s, row };
      exchanges.set(s.id, entry);
      fillExchangeRow(row, s);
      // Newest on top: before the first row with a smaller id.
      let before = tbody.firstElementChild;
      while (before && Number(before.dataset.id) > s.id) before = before.nextElementSibling;
      tbody.insertBefore(row, before);
      trimExchanges();
    }
    exchangeCount();
    if (s.id === selectedExchange) refreshSelected();
  }

  function trimExchanges() {
    while (exchanges.size > MAX_EXCHANGES) {
      const oldest = Math.min(...exchanges.keys());
      exchanges.get(oldest).row.remove();
      exchanges.delete(oldest);
    }
  }

  function exchangeCount() {
    let shown = 0;
    for (const { row } of exchanges.values()) if (!row.hidden) shown++;
    $('exchange-count').textContent = shown === exchanges.size ? String(shown) : `${shown} of ${exchanges.size}`;
    $('exchanges-empty').hidden = exchanges.size > 0;
  }

  function applyFilter() {
    for (const { s, row } of exchanges.values()) row.hidden = !matches(s);
    exchangeCount();
  }

  async function loadExchanges() {
    const { exchanges: list } = await api('/api/exchanges');
    const keep = new Set(list.map((s) => s.id));
    for (const [id, { row }] of exchanges) {
      if (!keep.has(id)) {
        row.remove();
        exchanges.delete(id);
      }
    }
    for (const s of list) upsertExchange(s);
    exchangeCount();
  }

  // An event may carry the whole summary or only its id.
  const pendingExchange = new Map();
  function exchangeEvent(data) {
    if (data.method !== undefined && data.target !== undefined) {
      upsertExchange(data);
      return;
    }
    if (!data.id || pendingExchange.has(data.id)) return;
    pendingExchange.set(data.id, true);
    setTimeout(() => {
      pendingExchange.delete(data.id);
      api(`/api/exchanges/${data.id}`).then(upsertExchange).catch(() => {});
    }, 100);
  }

  // ---------- an exchange's details ----------

  function fillHeaders(table, headers) {
    const body = table.tBodies[0];
    clear(body);
    if (!headers || headers.length === 0) {
      const row = body.insertRow();
      row.appendChild(el('td', 'note', '(none)'));
      return;
    }
    for (const [name, value] of headers) {
      const row = body.insertRow();
      row.appendChild(el('td', null, name));
      row.appendChild(el('td', null, value));
    }
  }

  function fillTiming(d) {
    const t = $('detail-timing');
    clear(t);
    const step = (label, value) => {
      const s = el('span', 'step');
      s.appendChild(document.createTextNode(`${label} `));
      s.appendChild(el('b', null, value));
      t.appendChild(s);
    };
    step('received', clock(d.received));
    const rel = (at) => (at ? `+${ms(d.received, at).toFixed(1)} ms` : '–');
    step('→ local service', rel(d.sent));
    step('first byte', rel(d.firstByte));
    step('end', rel(d.ended));
    if (d.ended) step('total', duration(d.ended - d.received));
  }

  function showDetail(d) {
    selectedDetail = d;
    $('details').hidden = false;
    $('detail-title').textContent = `#${d.id} ${d.method} ${d.target}`;
    fillBadges($('detail-badges'), d);
    const status = el('span', `badge ${statusClass(d)}`, statusText(d));
    $('detail-badges').prepend(status);
    $('detail-error').hidden = !d.error;
    $('detail-error').textContent = d.error || '';
    fillTiming(d);
    fillHeaders($('detail-request-headers'), d.requestHeaders);
    fillHeaders($('detail-response-headers'), d.responseHeaders);
    showBody($('detail-request-body'), $('detail-request-body-note'), d.requestBody, d.requestHeaders);
    showBody($('detail-response-body'), $('detail-response-body-note'), d.responseBody, d.responseHeaders);
  }

  function markSelected() {
    for (const row of tbody.querySelectorAll('tr.selected')) row.classList.remove('selected');
    const entry = exchanges.get(selectedExchange);
    if (entry) entry.row.classList.add('selected');
  }

  async function selectExchange(id, { keepForm = false } = {}) {
    selectedExchange = id;
    markSelected();
    if (!keepForm) $('replay-form').hidden = true;
    try {
      const d = await api(`/api/exchanges/${id}`);
      if (selectedExchange === id) showDetail(d);
    } catch (e) {
      if (selectedExchange !== id) return;
      $('details').hidden = false;
      $('detail-title').textContent = `#${id}`;
      $('detail-error').hidden = false;
      $('detail-error').textContent = e.status === 404 ? 'No longer kept by the client.' : `Could not load: ${e.message}`;
    }
  }

  // The selected exchange changed (its answer came, it ended): its details
  // again, at most a few times a second, the replay form left as it is.
  const refreshSelected = throttle(() => {
    if (selectedExchange) return selectExchange(selectedExchange, { keepForm: true });
    return null;
  }, 300);

  tbody.addEventListener('click', (ev) => {
    const row = ev.target.closest('tr.exchange');
    if (row) selectExchange(Number(row.dataset.id));
  });
  $('details-close').addEventListener('click', () => {
    selectedExchange = 0;
    selectedDetail = null;
    markSelected();
    $('details').hidden = true;
  });
  $('filter-text').addEventListener('input', applyFilter);
  $('filter-status').addEventListener('change', applyFilter);

  // ---------- replay ----------

  let replayPrefill = null;

  function openReplayForm() {
    const d = selectedDetail;
    if (!d) return;
    const u8 = decodeBase64(d.requestBody && d.requestBody.base64);
    const text = asText(u8, false);
    const binary = text === null;
    const truncated = d.requestBody && d.requestBody.truncated;
    const headerLines = (d.requestHeaders || []).map(([n, v]) => `${n}: ${v}`).join('\n');
    replayPrefill = { of: d.id, headers: headerLines, body: binary ? '' : text };
    $('replay-method').value = d.method;
    $('replay-target').value = d.target;
    $('replay-headers').value = headerLines;
    $('replay-body').value = replayPrefill.body;
    const notes = [];
    if (binary) notes.push('The captured body is binary: it is sent as captured unless you type a new one.');
    if (truncated) notes.push(`The captured body was cut at ${u8.length} of ${d.requestBody.total} bytes: only the kept part can be sent.`);
    $('replay-note').textContent = notes.join(' ');
    $('replay-result').textContent = '';
    $('replay-result').className = '';
    $('replay-form').hidden = false;
    $('replay-target').focus();
  }

  function parseHeaderLines(text) {
    const headers = [];
    for (const line of text.split(/\r?\n/)) {
      if (!line.trim()) continue;
      const colon = line.indexOf(':');
      if (colon <= 0) throw new Error(`not a header line: ${line}`);
      headers.push([line.slice(0, colon).trim(), line.slice(colon + 1).trim()]);
    }
    return headers;
  }

  async function sendReplay(ev) {
    ev.preventDefault();
    if (!replayPrefill) return;
    const result = $('replay-result');
    result.className = '';
    const request = { method: $('replay-method').value.trim() || 'GET', target: $('replay-target').value.trim() || '/' };
    try {
      const bodyText = $('replay-body').value;
      const bodyEdited = bodyText !== replayPrefill.body;
      let headers = null;
      if ($('replay-headers').value !== replayPrefill.headers || bodyEdited) {
        headers = parseHeaderLines($('replay-headers').value);
      }
      if (bodyEdited) {
        const u8 = new TextEncoder().encode(bodyText);
        request.body = encodeBase64(u8);
        // A typed body has its own length.
        headers = headers.map(([n, v]) => (n.toLowerCase() === 'content-length' ? [n, String(u8.length)] : [n, v]));
      }
      if (headers) request.headers = headers;
    } catch (e) {
      result.className = 'failed';
      result.textContent = e.message;
      return;
    }
    $('replay-send').disabled = true;
    result.textContent = 'sending…';
    try {
      const answer = await api(`/api/exchanges/${replayPrefill.of}/replay`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(request),
      });
      if (answer.error) {
        result.className = 'failed';
        result.textContent = `failed: ${answer.error}`;
      } else {
        result.textContent = `answered ${answer.status} as #${answer.id}`;
      }
      if (answer.id) {
        const d = await api(`/api/exchanges/${answer.id}`);
        upsertExchange(d);
        $('replay-form').hidden = true;
        await selectExchange(answer.id);
      }
    } catch (e) {
      result.className = 'failed';
      result.textContent = `failed: ${e.message}`;
    } finally {
      $('replay-send').disabled = false;
    }
  }

  $('replay-button').addEventListener('click', openReplayForm);
  $('replay-form').addEventListener('submit', sendReplay);
  $('replay-cancel').addEventListener('click', () => {
    $('replay-form').hidden = true;
  });

  // ---------- streams and pass-throughs ----------

  const streams = new Map();  // id → { s, row }
  let selectedStream = 0;
  const streamBody = $('streams').tBodies[0];

  function fillStreamRow(row, s) {
    clear(row);
    row.dataset.id = s.id;
    row.className = `stream ${s.kind}`;
    if (s.id === selectedStream) row.classList.add('selected');
    row.appendChild(el('td', 'time', clock(s.opened)));
    row.appendChild(el('td', 'kind', s.kind === 'websocket' ? 'WebSocket' : 'TCP'));
    const target = el('td', 'target', s.target);
    target.title = s.target;
    row.appendChild(target);
    const state = el('td', 'state');
    state.appendChild(el('span', s.closed ? 'badge closed' : 'badge open', s.closed ? 'closed' : 'open'));
    row.appendChild(state);
    row.appendChild(el('td', 'num to-local', bytes(s.bytesToLocal)));
    row.appendChild(el('td', 'num from-local', bytes(s.bytesFromLocal)));
    row.appendChild(el('td', 'num', s.kind === 'websocket' ? `${s.messagesToLocal || 0} / ${s.messagesFromLocal || 0}` : '–'));
    row.appendChild(el('td', 'num', duration((s.closed || Date.now() * 1000) - s.opened)));
    const end = el('td', 'end', s.end || '');
    end.title = s.end || '';
    row.appendChild(end);
  }

  function upsertStream(s) {
    if (!s || !s.id) return;
    let entry = streams.get(s.id);
    if (entry) {
      entry.s = { ...entry.s, ...s };
      fillStreamRow(entry.row, entry.s);
    } else {
      const row = document.createElement('tr');
      entry = { s, row };
      streams.set(s.id, entry);
      fillStreamRow(row, s);
      let before = streamBody.firstElementChild;
      while (before && Number(before.dataset.id) > s.id) before = before.nextElementSibling;
      streamBody.insertBefore(row, before);
      while (streams.size > MAX_STREAMS) {
        const oldest = Math.min(...streams.keys());
        streams.get(oldest).row.remove();
        streams.delete(oldest);
      }
    }
    $('stream-count').textContent = String(streams.size);
    $('streams-empty').hidden = streams.size > 0;
    if (s.id === selectedStream) refreshStream();
  }

  async function loadStreams() {
    const { streams: list } = await api('/api/streams');
    const keep = new Set(list.map((s) => s.id));
    for (const [id, { row }] of streams) {
      if (!keep.has(id)) {
        row.remove();
        streams.delete(id);
      }
    }
    for (const s of list) upsertStream(s);
    $('stream-count').textContent = String(streams.size);
    $('streams-empty').hidden = streams.size > 0;
  }

  const pendingStream = new Map();
  function streamEvent(data) {
    const kind = data.streamKind || data.kind;
    if (data.target !== undefined && (kind === 'tcp' || kind === 'websocket')) {
      upsertStream(Object.assign({}, data, { kind: kind }));
      return;
    }
    if (!data.id || pendingStream.has(data.id)) return;
    pendingStream.set(data.id, true);
    setTimeout(() => {
      pendingStream.delete(data.id);
      api(`/api/streams/${data.id}`).then(upsertStream).catch(() => {});
    }, 100);
  }

  function showStream(d) {
    $('stream-details').hidden = false;
    $('stream-title').textContent = `#${d.id} ${d.kind === 'websocket' ? 'WebSocket' : 'TCP'} ${d.target}`;
    const parts = [
      `opened ${clock(d.opened)}`,
      d.closed ? `closed ${clock(d.closed)} (${duration(d.closed - d.opened)})` : 'open',
      `→ local ${bytes(d.bytesToLocal)}`,
      `← local ${bytes(d.bytesFromLocal)}`,
    ];
    if (d.end) parts.push(`ended: ${d.end}`);
    $('stream-summary').textContent = parts.join(' · ');
    const list = $('stream-messages');
    clear(list);
    const messages = d.messages || [];
    if (d.kind !== 'websocket') {
      list.appendChild(el('li', 'note', 'A TCP stream: its bytes are counted, not kept.'));
      return;
    }
    if (messages.length === 0) list.appendChild(el('li', 'note', 'No message yet.'));
    for (const m of messages) {
      const li = el('li', m.toLocal ? 'to-local' : 'from-local');
      const meta = el('div', 'meta');
      meta.appendChild(el('span', `dir ${m.toLocal ? 'to-local' : 'from-local'}`, m.toLocal ? '→' : '←'));
      meta.appendChild(el('span', null, clock(m.at)));
      meta.appendChild(el('span', null, m.text ? 'text' : 'binary'));
      meta.appendChild(el('span', null, `${m.total} bytes`));
      if (m.truncated) meta.appendChild(el('span', 'badge truncated', 'truncated'));
      li.appendChild(meta);
      const u8 = decodeBase64(m.base64);
      const text = m.text ? asText(u8, m.truncated) : null;
      const pre = el('pre', text === null ? 'hex' : null, text === null ? hexDump(u8) : text);
      li.appendChild(pre);
      list.appendChild(li);
    }
  }

  async function selectStream(id) {
    selectedStream = id;
    for (const row of streamBody.querySelectorAll('tr.selected')) row.classList.remove('selected');
    const entry = streams.get(id);
    if (entry) entry.row.classList.add('selected');
    try {
      const d = await api(`/api/streams/${id}`);
      if (selectedStream === id) showStream(d);
    } catch (e) {
      if (selectedStream !== id) return;
      $('stream-details').hidden = false;
      $('stream-title').textContent = `#${id}`;
      $('stream-summary').textContent = e.status === 404 ? 'No longer kept by the client.' : `Could not load: ${e.message}`;
      clear($('stream-messages'));
    }
  }

  const refreshStream = throttle(() => (selectedStream ? selectStream(selectedStream) : null), 300);

  streamBody.addEventListener('click', (ev) => {
    const row = ev.target.closest('tr.stream');
    if (row) selectStream(Number(row.dataset.id));
  });
  $('stream-close').addEventListener('click', () => {
    selectedStream = 0;
    for (const row of streamBody.querySelectorAll('tr.selected')) row.classList.remove('selected');
    $('stream-details').hidden = true;
  });

  // ---------- the channel ----------

  function showChannel(c) {
    const state = $('channel-state');
    state.textContent = c.up ? (c.welcomed ? 'up' : 'up, no welcome yet') : 'down';
    state.className = `pill ${c.up ? 'up' : 'down'}`;
    const ready = $('ready-state');
    ready.textContent = c.ready ? 'ready' : 'not ready';
    ready.className = `pill ${c.ready ? 'ready' : 'not-ready'}`;
    $('ready-why').textContent = c.readyWhy || '';
    $('ready-why-field').hidden = c.ready || !c.readyWhy;
    $('channel-since').textContent = c.up && c.since ? dateTime(c.since) : '–';
    $('public-url').textContent = c.publicURL || '–';
    $('tunnel-code').textContent = c.tunnelCode || '–';
    $('transport').textContent = c.transport || '–';
    $('reconnections').textContent = String(c.reconnections || 0);
    $('channel-server').textContent = c.server || '–';
    $('features').textContent = c.features && c.features.length ? c.features.join(', ') : '–';
    const regs = Object.entries(c.registrations || {}).map(([name, r]) => {
      const how = r.answered ? (r.result || 'answered') : 'waiting';
      return `${name}: ${how}`;
    });
    $('registrations').textContent = regs.length ? regs.join('; ') : '–';

    const list = $('events');
    clear(list);
    const events = (c.events || []).slice().reverse();  // newest on top
    if (events.length === 0) list.appendChild(el('li', 'note', 'No channel event yet.'));
    for (const e of events) {
      const li = el('li', 'event');
      li.appendChild(el('span', 'at', dateTime(e.at)));
      li.appendChild(el('span', `what ${String(e.what).replace(/[^a-z_-]/gi, '')}`, e.what));
      if (e.code) li.appendChild(el('span', 'code', `code ${e.code}`));
      if (e.detail) li.appendChild(el('span', 'detail', e.detail));
      list.appendChild(li);
    }
  }

  async function loadChannel() {
    showChannel(await api('/api/channel'));
  }
  const refreshChannel = throttle(loadChannel, 250);

  // ---------- charts ----------

  const charts = {};

  function cssVar(name) {
    return getComputedStyle(document.documentElement).getPropertyValue(name).trim();
  }

  // Axis numbers kept short: 1.5k, 2M.
  function compact(v) {
    const a = Math.abs(v);
    if (a >= 1e9) return `${+(v / 1e9).toFixed(1)}G`;
    if (a >= 1e6) return `${+(v / 1e6).toFixed(1)}M`;
    if (a >= 1e3) return `${+(v / 1e3).toFixed(1)}k`;
    return `${+v.toFixed(2)}`;
  }

  function makeChart(id, series) {
    const box = $(id);
    const axis = () => ({
      stroke: cssVar('--muted'),
      grid: { stroke: cssVar('--line'), width: 1 },
      ticks: { stroke: cssVar('--line'), width: 1 },
    });
    const xAxis = {
      ...axis(),
      values: (u, splits) => splits.map((t) => {
        const d = new Date(t * 1000);
        return `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
      }),
    };
    const opts = {
      width: Math.max(200, box.clientWidth),
      height: 130,
      legend: { show: true, live: true },
      cursor: { drag: { x: false, y: false } },
      scales: { x: { time: true }, y: { range: (u, min, max) => [0, Math.max(1, max * 1.1)] } },
      axes: [xAxis, { ...axis(), size: 44, values: (u, splits) => splits.map(compact) }],
      series: [{}, ...series],
    };
    const empty = [[], ...series.map(() => [])];
    const chart = new window.uPlot(opts, empty, box);
    if ('ResizeObserver' in window) {
      new ResizeObserver(() => {
        const w = Math.max(200, box.clientWidth);
        if (w !== chart.width) chart.setSize({ width: w, height: 130 });
      }).observe(box);
    }
    return chart;
  }

  function setupCharts() {
    if (typeof window.uPlot !== 'function') return false;
    charts.requests = makeChart('chart-requests', [
      { label: 'requests/s', stroke: '#2463c7', fill: 'rgba(36,99,199,0.12)', width: 1.5 },
    ]);
    charts.latency = makeChart('chart-latency', [
      { label: 'p50', stroke: '#1f8a4c', width: 1.5, spanGaps: false, points: { show: true, size: 4 } },
      { label: 'p90', stroke: '#b26a00', width: 1.5, spanGaps: false, points: { show: true, size: 4 } },
      { label: 'p99', stroke: '#c0352b', width: 1.5, spanGaps: false, points: { show: true, size: 4 } },
    ]);
    charts.bytes = makeChart('chart-bytes', [
      { label: 'in', stroke: '#7b4fc9', fill: 'rgba(123,79,201,0.10)', width: 1.5, value: (u, v) => (v === null ? '–' : `${bytes(v)}/s`) },
      { label: 'out', stroke: '#1f8a4c', fill: 'rgba(31,138,76,0.10)', width: 1.5, value: (u, v) => (v === null ? '–' : `${bytes(v)}/s`) },
    ]);
    return true;
  }

  async function loadStats() {
    if (!charts.requests) return;
    const { seconds } = await api('/api/stats');
    const bySecond = new Map(seconds.map((s) => [s.second, s]));
    const now = Math.floor(Date.now() / 1000);
    const last = Math.max(now, ...seconds.map((s) => s.second));
    const first = last - CHART_SECONDS + 1;
    const xs = [];
    const req = [];
    const p50 = [];
    const p90 = [];
    const p99 = [];
    const bin = [];
    const bout = [];
    for (let t = first; t <= last; t++) {
      const s = bySecond.get(t);
      xs.push(t);
      req.push(s ? s.requests : 0);
      const has = s && s.requests > 0;
      p50.push(has ? s.p50 * 1000 : null);
      p90.push(has ? s.p90 * 1000 : null);
      p99.push(has ? s.p99 * 1000 : null);
      bin.push(s ? s.bytesIn : 0);
      bout.push(s ? s.bytesOut : 0);
    }
    charts.requests.setData([xs, req]);
    charts.latency.setData([xs, p50, p90, p99]);
    charts.bytes.setData([xs, bin, bout]);
    document.body.dataset.statsLoaded = String(Date.now());
  }
  const refreshStats = throttle(loadStats, 1000);

  // ---------- the live feed ----------

  async function loadAll() {
    await Promise.all([
      loadExchanges().catch(() => {}),
      loadStreams().catch(() => {}),
      loadChannel().catch(() => {}),
      loadStats().catch(() => {}),
    ]);
    if (selectedExchange) refreshSelected();
    if (selectedStream) refreshStream();
  }

  function parse(ev) {
    try {
      return JSON.parse(ev.data);
    } catch {
      return null;
    }
  }

  function connectLive() {
    const live = $('live-state');
    const feed = new EventSource('/api/live');
    let dropped = false;
    feed.addEventListener('open', () => {
      live.textContent = 'live';
      live.className = 'pill live';
      // Whatever happened while the feed was away.
      if (dropped) loadAll();
      dropped = false;
    });
    feed.addEventListener('error', () => {
      live.textContent = 'feed lost, reconnecting…';
      live.className = 'pill offline';
      dropped = true;
      // EventSource retries by itself, unless the server refused it.
      if (feed.readyState === EventSource.CLOSED) setTimeout(connectLive, 3000);
    });
    feed.addEventListener('exchange', (ev) => {
      const data = parse(ev);
      if (data) exchangeEvent(data);
      refreshStats();
    });
    feed.addEventListener('stream', (ev) => {
      const data = parse(ev);
      if (data) streamEvent(data);
      refreshStats();
    });
    feed.addEventListener('channel', () => refreshChannel());
    feed.addEventListener('resync', () => loadAll());
  }

  function start() {
    setupCharts();
    loadAll().finally(() => {
      document.body.dataset.loaded = '1';
    });
    connectLive();
    setInterval(() => refreshStats(), 2000);
    // Open streams' durations go on.
    setInterval(() => {
      for (const { s, row } of streams.values()) if (!s.closed) fillStreamRow(row, s);
    }, 5000);
  }

  start();
})();
