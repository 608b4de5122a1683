#include "demo_assets.h"

namespace ferrowyn::demo {

// The page carries no inline script or style: what it shows comes from the
// style sheet and the script, each fetched by a root-relative URL.
std::string_view indexPage() {
  return R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>ferrowyn demo</title>
<link rel="stylesheet" href="/static/style.css">
</head>
<body>
<main>
<h1>ferrowyn demo app</h1>
<p>This page is written for the root path: its style sheet, its script, the
API call, the WebSockets and the links below all use root-relative URLs. Seen
through the tunnel under <code>/&lt;tunnel code&gt;/</code>, they keep working
because the client rewrites them for the prefix.</p>
<table>
<tr><th>style sheet <code>/static/style.css</code></th>
<td id="style"><span id="style-off">not applied</span><span id="style-on" hidden>applied</span></td></tr>
<tr><th><code>fetch('/api/hello')</code></th><td id="api" class="waiting">waiting</td></tr>
<tr><th>WebSocket <code>/ws/echo</code></th><td id="ws" class="waiting">waiting</td></tr>
<tr><th>WebSocket <code>/ws/echo</code> offering the subprotocols <code>a</code>, <code>tty</code></th>
<td id="subprotocol" class="waiting">waiting</td></tr>
<tr><th>cookie <code>demo</code> (set by this page)</th><td id="cookie" class="waiting">waiting</td></tr>
</table>
<p>
<a id="redirect-link" href="/redirect">/redirect</a> (302 to /landing) &middot;
<a href="/api/hello">/api/hello</a> &middot;
<a href="/bytes?n=1024">/bytes?n=1024</a>
</p>
</main>
<script src="/static/app.js"></script>
</body>
</html>
)html";
}

std::string_view landingPage() {
  return R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>ferrowyn demo: landing</title>
<link rel="stylesheet" href="/static/style.css">
</head>
<body>
<main>
<h1 id="landing">Landing</h1>
<p>/redirect sent you here with a 302 and the root-relative Location /landing.</p>
<p><a href="/">back to the start page</a></p>
</main>
</body>
</html>
)html";
}

std::string_view styleSheet() {
  return R"css(body {
  font-family: system-ui, sans-serif;
  margin: 2rem;
  background: #f6f7f9;
  color: #1d2330;
}
main { max-width: 52rem; }
table { border-collapse: collapse; margin: 1rem 0; }
th, td { text-align: left; padding: 0.4rem 0.8rem; border-bottom: 1px solid #d5d9e0; }
code { background: #e8ebf0; padding: 0 0.2rem; }
.waiting { color: #6b7280; }
.ok { color: rgb(0, 128, 0); }
.failed { color: rgb(192, 0, 0); }
/* Only this sheet shows the "applied" mark; without it the page says "not applied". */
#style-off { display: none; }
#style-on[hidden] { display: inline; color: rgb(0, 128, 0); }
)css";
}

// The URLs stay root-relative in the source: the client's script rules
// prefix the fetch literal and the new URL literal (from which the WebSocket
// address is made) when it relays this file.
std::string_view appScript() {
  return R"js((function () {
  'use strict';
  function show(id, text, ok) {
    var el = document.getElementById(id);
    el.textContent = text;
    el.className = ok ? 'ok' : 'failed';
  }

  fetch('/api/hello')
    .then(function (res) {
      if (!res.ok) throw new Error('HTTP ' + res.status);
      return res.json();
    })
    .then(function (body) { show('api', JSON.stringify(body), body.path === '/api/hello'); })
    .catch(function (e) { show('api', 'failed: ' + e.message, false); });

  var url = new URL('/ws/echo', location.href);
  url.protocol = url.protocol === 'https:' ? 'wss:' : 'ws:';
  var message = 'hello over WebSocket';
  var answered = false;
  var ws = new WebSocket(url.href);
  ws.onopen = function () { ws.send(message); };
  ws.onmessage = function (ev) {
    answered = true;
    show('ws', 'echoed: ' + ev.data, ev.data === message);
    ws.close();
  };
  ws.onclose = function () {
    if (!answered) show('ws', 'failed: no echo from ' + url.pathname, false);
  };

  // The echo takes the first subprotocol offered that it knows: here tty.
  var offered = ['a', 'tty'];
  var negotiated = new WebSocket(url.href, offered);
  var negotiatedAnswered = false;
  negotiated.onopen = function () { negotiated.send('hello over ' + negotiated.protocol); };
  negotiated.onmessage = function (ev) {
    negotiatedAnswered = true;
    show('subprotocol', negotiated.protocol + ': echoed ' + ev.data,
         negotiated.protocol === 'tty' && ev.data === 'hello over tty');
    negotiated.close();
  };
  negotiated.onclose = function () {
    if (!negotiatedAnswered) show('subprotocol', 'failed: no echo with the subprotocols ' + offered.join(', '), false);
  };

  var cookie = document.cookie;
  show('cookie', cookie || '(none)', /(^|; )demo=1(;|$)/.test(cookie));
})();
)js";
}

}  // namespace ferrowyn::demo
