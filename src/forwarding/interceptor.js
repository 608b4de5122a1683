<script data-tunnel-interceptor="1">
(function () {
  var prefix = '/__TUNNEL_CODE__';
  var slice = Array.prototype.slice;

  // A URL of this page's own host that does not carry the prefix yet gets
  // it: root-relative ("/p"), or absolute with the host of the page
  // ("http://host/p", "wss://host/p", "//host/p"), as a text or a URL
  // object. Anything else (relative, another host, already prefixed) stays
  // as it is.
  var sameHost = /^([a-zA-Z][a-zA-Z0-9+.-]*:)?\/\/([^\/?#]*)(.*)$/;
  var ownSchemes = { 'http:': 1, 'https:': 1, 'ws:': 1, 'wss:': 1 };
  function unprefixed(path) {
    return path !== prefix && path.indexOf(prefix + '/') !== 0 && path.indexOf(prefix + '?') !== 0;
  }
  function needsPrefix(url) {
    return typeof url === 'string' && url.charAt(0) === '/' && url.charAt(1) !== '/' && unprefixed(url);
  }
  function rewrite(url) {
    if (typeof URL === 'function' && url instanceof URL) url = url.href;
    if (typeof url !== 'string') return url;
    if (url.charAt(0) === '/' && url.charAt(1) !== '/') return unprefixed(url) ? prefix + url : url;
    var m = sameHost.exec(url);
    if (!m || (m[1] && !ownSchemes[m[1].toLowerCase()])) return url;
    if (m[2].toLowerCase() !== location.host.toLowerCase()) return url;
    var path = m[3].charAt(0) === '/' ? m[3] : '/' + m[3];
    return unprefixed(path) ? (m[1] || '') + '//' + m[2] + prefix + path : url;
  }
  // The call's arguments with the one at `index` (if given) rewritten.
  function withURL(args, index) {
    args = slice.call(args);
    if (args.length > index) args[index] = rewrite(args[index]);
    return args;
  }
  // Replaces obj[name], a function, by one that rewrites argument `index`.
  function wrapMethod(obj, name, index) {
    var original = obj && obj[name];
    if (typeof original !== 'function') return;
    obj[name] = function () {
      return original.apply(this, withURL(arguments, index));
    };
  }
  // Redefines an accessor of `proto` so that assigned values are rewritten.
  function wrapSetter(proto, name) {
    var d = proto && Object.getOwnPropertyDescriptor(proto, name);
    if (!d || typeof d.set !== 'function') return;
    Object.defineProperty(proto, name, {
      configurable: true,
      enumerable: d.enumerable,
      get: d.get,
      set: function (value) {
        d.set.call(this, rewrite(value));
      }
    });
  }

  var originalFetch = window.fetch;
  if (typeof originalFetch === 'function') {
    window.fetch = function (input) {
      var args = slice.call(arguments);
      if (typeof input === 'string' || (typeof URL === 'function' && input instanceof URL)) {
        args[0] = rewrite(input);
      } else if (input && typeof input.url === 'string' && rewrite(input.url) !== input.url) {
        try {
          args[0] = new Request(rewrite(input.url), input);
        } catch (e) {
          args[0] = input;
        }
      }
      return originalFetch.apply(this, args);
    };
  }

  if (window.XMLHttpRequest) {
    var originalOpen = XMLHttpRequest.prototype.open;
    XMLHttpRequest.prototype.open = function (method, url) {
      var args = withURL(arguments, 1);
      var result = originalOpen.apply(this, args);
      if (args[1] !== url) {
        try {
          this.setRequestHeader('X-Tunnel-Prefix', prefix);
        } catch (e) {}
      }
      return result;
    };
  }

  if (window.EventSource) {
    var OriginalEventSource = window.EventSource;
    var PrefixedEventSource = function (url, options) {
      return new OriginalEventSource(rewrite(url), options);
    };
    PrefixedEventSource.prototype = OriginalEventSource.prototype;
    PrefixedEventSource.CONNECTING = OriginalEventSource.CONNECTING;
    PrefixedEventSource.OPEN = OriginalEventSource.OPEN;
    PrefixedEventSource.CLOSED = OriginalEventSource.CLOSED;
    window.EventSource = PrefixedEventSource;
  }

  // The constructors that take a URL: EventSource above, WebSocket here.
  if (window.WebSocket) {
    var OriginalWebSocket = window.WebSocket;
    var PrefixedWebSocket = function (url, protocols) {
      return arguments.length > 1 ? new OriginalWebSocket(rewrite(url), protocols) : new OriginalWebSocket(rewrite(url));
    };
    PrefixedWebSocket.prototype = OriginalWebSocket.prototype;
    ['CONNECTING', 'OPEN', 'CLOSING', 'CLOSED'].forEach(function (k) {
      PrefixedWebSocket[k] = OriginalWebSocket[k];
    });
    window.WebSocket = PrefixedWebSocket;
  }

  wrapMethod(window.history, 'pushState', 2);
  wrapMethod(window.history, 'replaceState', 2);
  // A new window opened blank, for its opener to navigate later (pages do
  // so to get past popup blockers), has no interceptor, fires no Navigation
  // API events while blank, and its location cannot be wrapped. Its opener
  // gets it through a proxy that rewrites what is assigned to its location
  // (w.location = "/p", w.location.href, assign, replace) and passes
  // everything else to the window. (The proxy is not the window itself: a
  // comparison such as event.source === w is false.)
  var originalWindowOpen = window.open;
  if (typeof originalWindowOpen === 'function') {
    window.open = function (url) {
      var w = originalWindowOpen.apply(this, withURL(arguments, 0));
      if (!w || (url !== undefined && url !== null && url !== '' && String(url) !== 'about:blank')) return w;
      try {
        return openerView(w);
      } catch (e) {
        return w;
      }
    };
  }
  // A proxy of `target` whose functions run on it (native methods refuse a
  // proxy as `this`), the same function each time, with `hooks` to override
  // getting and setting chosen members.
  function passingProxy(target, hooks) {
    var bound = new Map();
    return new Proxy(target, {
      get: function (t, name) {
        if (hooks.get && Object.prototype.hasOwnProperty.call(hooks.get, name)) return hooks.get[name]();
        var value = Reflect.get(t, name, t);
        // Constructors (which have a prototype) stay as they are.
        if (typeof value !== 'function' || 'prototype' in value) return value;
        if (!bound.has(value)) bound.set(value, value.bind(t));
        return bound.get(value);
      },
      set: function (t, name, value) {
        if (hooks.set && Object.prototype.hasOwnProperty.call(hooks.set, name)) value = hooks.set[name](value);
        return Reflect.set(t, name, value, t);
      }
    });
  }
  function openerView(w) {
    if (typeof Proxy !== 'function' || typeof Map !== 'function') return w;
    var view = null;
    return passingProxy(w, {
      get: {
        location: function () {
          var loc = w.location;
          if (!view || view.target !== loc) view = { target: loc, location: locationView(loc) };
          return view.location;
        }
      },
      set: { location: rewrite }
    });
  }
  // A stand-in for a Location whose navigations get the prefix. (Not a
  // proxy: a Location's methods cannot be replaced, not even by a proxy.)
  function locationView(loc) {
    var view = {
      assign: function (url) { return loc.assign(rewrite(url)); },
      replace: function (url) { return loc.replace(rewrite(url)); },
      reload: function () { return loc.reload(); },
      toString: function () { return loc.href; }
    };
    ['href', 'origin', 'protocol', 'host', 'hostname', 'port', 'pathname', 'search', 'hash', 'ancestorOrigins'].forEach(
      function (name) {
        Object.defineProperty(view, name, {
          enumerable: true,
          get: function () { return loc[name]; },
          set: function (value) { loc[name] = name === 'href' || name === 'pathname' ? rewrite(value) : value; }
        });
      });
    return view;
  }

  if (window.Location) {
    wrapSetter(Location.prototype, 'href');
    wrapMethod(Location.prototype, 'assign', 0);
    wrapMethod(Location.prototype, 'replace', 0);
  }
  if (window.HTMLAnchorElement) wrapSetter(HTMLAnchorElement.prototype, 'href');
  if (window.HTMLLinkElement) wrapSetter(HTMLLinkElement.prototype, 'href');
  if (window.HTMLScriptElement) wrapSetter(HTMLScriptElement.prototype, 'src');
  if (window.HTMLImageElement) wrapSetter(HTMLImageElement.prototype, 'src');

  // Navigations to this origin without the prefix (location.href = "/p",
  // location.assign, location.replace, window.location = "/p", links and
  // forms the hooks above missed). Chromium defines Location's members on
  // each location object, where no script can wrap them, but announces
  // every navigation to the Navigation API first: one that lacks the prefix
  // is cancelled and made again with it. Form posts (their body cannot be
  // sent again from here), downloads, traversals and same-document moves
  // pass untouched. (A new window's first, blank document has the API
  // switched off: see window.open above for its opener's navigations.)
  function watchNavigations(win) {
    var nav = win.navigation;
    if (!nav || typeof nav.addEventListener !== 'function') return;
    nav.addEventListener('navigate', function (event) {
      try {
        if (!event.cancelable || event.hashChange || event.downloadRequest || event.formData) return;
        if (event.navigationType === 'traverse') return;
        var dest = new URL(event.destination.url);
        if (dest.origin !== location.origin || !unprefixed(dest.pathname)) return;
        event.preventDefault();
        var fixed = prefix + dest.pathname + dest.search + dest.hash;
        if (event.navigationType === 'replace') win.location.replace(fixed);
        else win.location.assign(fixed);
      } catch (e) {}
    });
  }
  try {
    watchNavigations(window);
  } catch (e) {}

  // Attributes that name a URL, set by script on any element: rewritten as
  // they are set, before the browser acts on them.
  var urlAttributes = { src: 1, href: 1, action: 1, formaction: 1, data: 1 };
  if (window.Element) {
    var originalSetAttribute = Element.prototype.setAttribute;
    Element.prototype.setAttribute = function (name, value) {
      var args = slice.call(arguments);
      try {
        if (typeof name === 'string' && urlAttributes[name.toLowerCase()]) args[1] = rewrite(String(value));
      } catch (e) {}
      return originalSetAttribute.apply(this, args);
    };
  }

  // Links whose href was set as an attribute: fixed as they are clicked.
  document.addEventListener('click', function (event) {
    try {
      var el = event.target;
      while (el && el.tagName !== 'A') el = el.parentElement;
      if (!el) return;
      var href = el.getAttribute('href');
      if (needsPrefix(href)) el.setAttribute('href', prefix + href);
    } catch (e) {}
  }, true);

  // Elements the page adds later, with everything inside them, and URL
  // attributes changed by other means than setAttribute.
  var attributes = ['src', 'href', 'action', 'formaction', 'data'];
  function fixAttributes(el) {
    for (var i = 0; i < attributes.length; i++) {
      var value = el.getAttribute(attributes[i]);
      if (value !== null && rewrite(value) !== value) el.setAttribute(attributes[i], rewrite(value));
    }
  }
  if (window.MutationObserver && document.documentElement) {
    new MutationObserver(function (mutations) {
      for (var i = 0; i < mutations.length; i++) {
        var added = mutations[i].addedNodes;
        for (var j = 0; j < added.length; j++) {
          var node = added[j];
          if (node.nodeType !== 1) continue;
          fixAttributes(node);
          if (typeof node.querySelectorAll !== 'function') continue;
          var inner = node.querySelectorAll('[src], [href], [action], [formaction], [data]');
          for (var k = 0; k < inner.length; k++) fixAttributes(inner[k]);
        }
        if (mutations[i].type === 'attributes' && mutations[i].target.nodeType === 1) fixAttributes(mutations[i].target);
      }
    }).observe(document.documentElement, { childList: true, subtree: true, attributes: true, attributeFilter: attributes });
  }
})();
</script>