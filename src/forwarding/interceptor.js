<script data-tunnel-interceptor="1">
(function () {
  var prefix = '/__TUNNEL_CODE__';
  var slice = Array.prototype.slice;

  // A root-relative URL that does not carry the prefix yet gets it; anything
  // else (not a string, relative, absolute, already prefixed) stays as it is.
  function needsPrefix(url) {
    return typeof url === 'string' && url.charAt(0) === '/' && url.indexOf(prefix + '/') !== 0;
  }
  function rewrite(url) {
    return needsPrefix(url) ? prefix + url : url;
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
      if (typeof input === 'string') {
        args[0] = rewrite(input);
      } else if (input && typeof input.url === 'string') {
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
      if (typeof url === 'string' && args[1] !== url) {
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

  wrapMethod(window.history, 'pushState', 2);
  wrapMethod(window.history, 'replaceState', 2);
  wrapMethod(window, 'open', 0);

  if (window.Location) {
    wrapSetter(Location.prototype, 'href');
    wrapMethod(Location.prototype, 'assign', 0);
    wrapMethod(Location.prototype, 'replace', 0);
  }
  if (window.HTMLAnchorElement) wrapSetter(HTMLAnchorElement.prototype, 'href');
  if (window.HTMLLinkElement) wrapSetter(HTMLLinkElement.prototype, 'href');
  if (window.HTMLScriptElement) wrapSetter(HTMLScriptElement.prototype, 'src');
  if (window.HTMLImageElement) wrapSetter(HTMLImageElement.prototype, 'src');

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

  // Elements the page adds later, with everything inside them.
  var attributes = ['src', 'href', 'action'];
  function fixAttributes(el) {
    for (var i = 0; i < attributes.length; i++) {
      var value = el.getAttribute(attributes[i]);
      if (needsPrefix(value)) el.setAttribute(attributes[i], prefix + value);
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
          var inner = node.querySelectorAll('[src], [href], [action]');
          for (var k = 0; k < inner.length; k++) fixAttributes(inner[k]);
        }
      }
    }).observe(document.documentElement, { childList: true, subtree: true });
  }
})();
</script>