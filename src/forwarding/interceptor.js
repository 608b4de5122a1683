(function () {
  'use strict';
  // The same script runs in pages (inside a <script> element) and at the top
  // of scripts started as workers. The build squeezes it onto one line: every
  // statement ends with ";", and a comment takes whole lines of its own.
  var g = self;
  var prefix = '/__TUNNEL_CODE__';

  // A page may get this script twice in one window (markup inserted and run
  // again by a library): the second run does nothing.
  var mark = typeof Symbol === 'function' && Symbol['for'] ? Symbol['for']('tunnel-interceptor') : '__tunnelInterceptor';
  if (g[mark]) return;
  try {
    Object.defineProperty(g, mark, { value: prefix });
  } catch (e) {
    return;
  }

  var slice = Array.prototype.slice;
  var inPage = typeof document !== 'undefined' && typeof window !== 'undefined';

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
  // Redefines an accessor of `proto` so that assigned values go through
  // `transform` (by default the URL rule) first.
  function wrapSetter(proto, name, transform) {
    var d = proto && Object.getOwnPropertyDescriptor(proto, name);
    if (!d || typeof d.set !== 'function') return null;
    Object.defineProperty(proto, name, {
      configurable: true,
      enumerable: d.enumerable,
      get: d.get,
      set: function (value) {
        d.set.call(this, transform ? transform(this, value) : rewrite(value));
      }
    });
    return d;
  }
  // Replaces the constructor g[name] by one that rewrites its first
  // argument, keeping its prototype (instanceof holds), its constants and
  // subclassing.
  function wrapConstructor(name, constants) {
    var Original = g[name];
    if (typeof Original !== 'function' || typeof Reflect !== 'object') return;
    var Prefixed = function () {
      return Reflect.construct(Original, withURL(arguments, 0), new.target || Original);
    };
    Prefixed.prototype = Original.prototype;
    (constants || []).forEach(function (k) {
      Prefixed[k] = Original[k];
    });
    g[name] = Prefixed;
  }

  // What a page's or a worker's scripts ask of the network.
  var originalFetch = g.fetch;
  if (typeof originalFetch === 'function') {
    g.fetch = function (input) {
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
  if (g.XMLHttpRequest) {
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
  wrapConstructor('EventSource', ['CONNECTING', 'OPEN', 'CLOSED']);
  wrapConstructor('WebSocket', ['CONNECTING', 'OPEN', 'CLOSING', 'CLOSED']);
  // Workers get this script at the top of theirs from the client (it adds
  // it to JavaScript that the browser asks for as a worker).
  wrapConstructor('Worker');
  wrapConstructor('SharedWorker');
  if (typeof g.importScripts === 'function') {
    var originalImportScripts = g.importScripts;
    g.importScripts = function () {
      return originalImportScripts.apply(this, slice.call(arguments).map(rewrite));
    };
  }
  // A service worker's script and its scope: the browser refuses a
  // redirected service-worker script, so nothing else could mend them.
  if (g.ServiceWorkerContainer) {
    var swProto = ServiceWorkerContainer.prototype;
    var originalRegister = swProto.register;
    if (typeof originalRegister === 'function') {
      swProto.register = function (url, options) {
        var args = withURL(arguments, 0);
        if (options && typeof options === 'object' && options.scope !== undefined && options.scope !== null) {
          var scoped = {};
          for (var k in options) scoped[k] = options[k];
          scoped.scope = rewrite(options.scope);
          args[1] = scoped;
        }
        return originalRegister.apply(this, args);
      };
    }
    wrapMethod(swProto, 'getRegistration', 0);
  }

  if (!inPage) return;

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
  if (window.HTMLFormElement) wrapSetter(HTMLFormElement.prototype, 'action');
  if (window.HTMLButtonElement) wrapSetter(HTMLButtonElement.prototype, 'formAction');
  if (window.HTMLInputElement) wrapSetter(HTMLInputElement.prototype, 'formAction');
  if (window.HTMLIFrameElement) wrapSetter(HTMLIFrameElement.prototype, 'src');
  if (window.HTMLMediaElement) wrapSetter(HTMLMediaElement.prototype, 'src');
  if (window.HTMLSourceElement) wrapSetter(HTMLSourceElement.prototype, 'src');
  if (window.HTMLEmbedElement) wrapSetter(HTMLEmbedElement.prototype, 'src');
  if (window.HTMLObjectElement) wrapSetter(HTMLObjectElement.prototype, 'data');
  if (window.HTMLTrackElement) wrapSetter(HTMLTrackElement.prototype, 'src');
  if (window.HTMLAreaElement) wrapSetter(HTMLAreaElement.prototype, 'href');
  if (window.Navigator) wrapMethod(Navigator.prototype, 'sendBeacon', 0);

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
  var attributes = ['src', 'href', 'action', 'formaction', 'data'];
  var withURLAttribute = '[src], [href], [action], [formaction], [data]';
  var originalSetAttribute = Element.prototype.setAttribute;
  Element.prototype.setAttribute = function (name, value) {
    var args = slice.call(arguments);
    try {
      if (typeof name === 'string' && urlAttributes[name.toLowerCase()]) args[1] = rewrite(String(value));
    } catch (e) {}
    return originalSetAttribute.apply(this, args);
  };
  // Gives the URL attributes of `el` the prefix; says whether one changed.
  function fixAttributes(el) {
    var changed = false;
    for (var i = 0; i < attributes.length; i++) {
      var value = el.getAttribute(attributes[i]);
      if (value === null || rewrite(value) === value) continue;
      originalSetAttribute.call(el, attributes[i], rewrite(value));
      changed = true;
    }
    return changed;
  }

  // Links whose href was set as an attribute: fixed as they are clicked.
  document.addEventListener('click', function (event) {
    try {
      var el = event.target;
      while (el && el.tagName !== 'A') el = el.parentElement;
      if (!el) return;
      var href = el.getAttribute('href');
      if (needsPrefix(href)) originalSetAttribute.call(el, 'href', prefix + href);
    } catch (e) {}
  }, true);
  // Forms, as they are sent: submit() sends without a "submit" event.
  function fixForm(form, submitter) {
    try {
      if (form && form.nodeType === 1) fixAttributes(form);
      if (submitter && submitter.nodeType === 1) fixAttributes(submitter);
    } catch (e) {}
  }
  document.addEventListener('submit', function (event) {
    fixForm(event.target, event.submitter);
  }, true);
  if (window.HTMLFormElement) {
    var originalSubmit = HTMLFormElement.prototype.submit;
    HTMLFormElement.prototype.submit = function () {
      fixForm(this, null);
      return originalSubmit.apply(this, arguments);
    };
  }

  // Markup given to the page as text. The browser fetches what it names as
  // soon as it is parsed (an image, a style sheet, a script), before any
  // observer could see it, so the text is rewritten first. Markup for an
  // element's content is parsed inert in a <template>, its URL attributes
  // rewritten, and passed on as the template serialises it; markup that
  // changes nothing passes as it came. document.write may get a piece of a
  // tag's stream, so its text is rewritten as text.
  var XHTML = 'http://www.w3.org/1999/xhtml';
  var mayNameURL = /\s(?:src|href|action|formaction|data)\s*=/i;
  var rawContent = { html: 1, script: 1, style: 1, textarea: 1, title: 1, xmp: 1, iframe: 1, noembed: 1, noframes: 1,
    noscript: 1, plaintext: 1 };
  var innerHTML = Object.getOwnPropertyDescriptor(Element.prototype, 'innerHTML');
  function inertMarkup(context, html) {
    try {
      if (typeof html !== 'string' || !mayNameURL.test(html) || !innerHTML) return html;
      if (!context || context.namespaceURI !== XHTML || rawContent[context.localName]) return html;
      var t = document.createElement('template');
      innerHTML.set.call(t, html);
      var found = t.content.querySelectorAll(withURLAttribute);
      var changed = false;
      for (var i = 0; i < found.length; i++) if (fixAttributes(found[i])) changed = true;
      return changed ? innerHTML.get.call(t) : html;
    } catch (e) {
      return html;
    }
  }
  wrapSetter(Element.prototype, 'innerHTML', inertMarkup);
  wrapSetter(Element.prototype, 'outerHTML', function (el, html) {
    return inertMarkup(el.parentElement, html);
  });
  if (window.ShadowRoot) {
    wrapSetter(ShadowRoot.prototype, 'innerHTML', function (root, html) {
      return inertMarkup(root.host, html);
    });
  }
  var originalInsertAdjacentHTML = Element.prototype.insertAdjacentHTML;
  if (typeof originalInsertAdjacentHTML === 'function') {
    Element.prototype.insertAdjacentHTML = function (position, html) {
      var args = slice.call(arguments);
      var where = String(position).toLowerCase();
      var outside = where === 'beforebegin' || where === 'afterend';
      args[1] = inertMarkup(outside ? this.parentElement : this, html);
      return originalInsertAdjacentHTML.apply(this, args);
    };
  }
  if (window.Range && typeof Range.prototype.createContextualFragment === 'function') {
    var originalFragment = Range.prototype.createContextualFragment;
    Range.prototype.createContextualFragment = function (html) {
      var args = slice.call(arguments);
      var start = this.startContainer;
      var context = start && start.nodeType === 1 ? start : start && start.parentElement;
      args[0] = inertMarkup(context || document.body, html);
      return originalFragment.apply(this, args);
    };
  }
  var tagPattern = /<[a-zA-Z][^>]*>/g;
  var attributePattern = /(\s(?:src|href|action|formaction|data)\s*=\s*)("[^"]*"|'[^']*'|[^\s"'>]+)/gi;
  function rewriteMarkupText(html) {
    return html.replace(tagPattern, function (tag) {
      return tag.replace(attributePattern, function (all, lead, value) {
        var q = value.charAt(0);
        var quoted = q === '"' || q === "'";
        var url = quoted ? value.slice(1, -1) : value;
        var fixed = rewrite(url);
        return fixed === url ? all : lead + (quoted ? q + fixed + q : fixed);
      });
    });
  }
  ['write', 'writeln'].forEach(function (name) {
    var original = Document.prototype[name];
    if (typeof original !== 'function') return;
    Document.prototype[name] = function () {
      var args = slice.call(arguments);
      for (var i = 0; i < args.length; i++) if (typeof args[i] !== 'string') return original.apply(this, args);
      return original.call(this, rewriteMarkupText(args.join('')));
    };
  });

  // Elements the page adds later by other means, with everything inside
  // them, and URL attributes changed by other means than setAttribute.
  if (window.MutationObserver && document.documentElement) {
    new MutationObserver(function (mutations) {
      for (var i = 0; i < mutations.length; i++) {
        var added = mutations[i].addedNodes;
        for (var j = 0; j < added.length; j++) {
          var node = added[j];
          if (node.nodeType !== 1) continue;
          fixAttributes(node);
          if (typeof node.querySelectorAll !== 'function') continue;
          var inner = node.querySelectorAll(withURLAttribute);
          for (var k = 0; k < inner.length; k++) fixAttributes(inner[k]);
        }
        if (mutations[i].type === 'attributes' && mutations[i].target.nodeType === 1) fixAttributes(mutations[i].target);
      }
    }).observe(document.documentElement, { childList: true, subtree: true, attributes: true, attributeFilter: attributes });
  }
})();
