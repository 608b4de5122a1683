#!/usr/bin/env python3
"""The path-prefix rewriting rules written with Python's re module, run on the
inputs that ferrowyn_rewrite_bench --write-inputs=DIR stores, for comparison.

    rewrite_reference.py DIR [--interceptor FILE] [--seconds S]

Prints one line per kind: name, MB/s (MB = 2^20 bytes, like Google
Benchmark's figures) and whether the output equals the C++ output (*.out).
"""
import argparse
import os
import re
import time

PREFIX = b"/abc"
CSS_URL = rb"""(url\(\s*["']?\s*)/"""
HTML_ATTRS = [(b"link", b"href"), (b"script", b"src"), (b"img", b"src"), (b"a", b"href"),
              (b"iframe", b"src"), (b"form", b"action"), (b"source", b"src"), (b"video", b"src"),
              (b"audio", b"src"), (b"embed", b"src"), (b"object", b"data"), (b"input", b"src"),
              (b"area", b"href"), (b"button", b"formaction"), (b"track", b"src")]
HTML_RULES = [re.compile(rb"(?i)(<" + tag + rb"\s[^>]*?" + attr + rb"""\s*=\s*["'])/""")
              for tag, attr in HTML_ATTRS] + [re.compile(CSS_URL)]
CSS_RULES = [re.compile(CSS_URL), re.compile(rb"""(@import\s+["'])/""")]
JS_RULES = [re.compile(p) for p in (
    rb"""(fetch\s*\(\s*['"])/""",
    rb"""(new\s+URL\s*\(\s*['"])/""",
    rb"""(location\.href\s*=\s*['"])/""",
    rb"""(location\.assign\s*\(\s*['"])/""",
    rb"""(location\.replace\s*\(\s*['"])/""",
    rb"""(window\.open\s*\(\s*['"])/""",
)]
SRCSET = re.compile(rb"""(?i)((?:srcset|data-srcset)\s*=\s*["'])([^"']*)(["'])""")
SPACE = b" \t\n\v\f\r"


def apply_rules(text, rules, prefix):
    tail = prefix + b"/"
    for rule in rules:
        text = rule.sub(lambda m: m.group(1) + tail, text)
    return text


def srcset(m, prefix):
    pieces = []
    for piece in m.group(2).split(b","):
        piece = piece.strip(SPACE)
        if not piece:
            continue
        url, _, desc = piece.partition(b" ")
        if url.startswith(b"/") and not url.startswith(prefix + b"/"):
            url = prefix + url
        pieces.append(url + b" " + desc if desc else url)
    return m.group(1) + b", ".join(pieces) + m.group(3)


def rewrite_html(text, prefix, script):
    text = apply_rules(text, HTML_RULES, prefix)
    text = SRCSET.sub(lambda m: srcset(m, prefix), text)
    script = script.replace(b"__TUNNEL_CODE__", prefix.strip(b"/"))
    for tag in (b"</head>", b"</html>"):
        if tag in text:
            return text.replace(tag, script + b"\n" + tag, 1)
    return text + script


def measure(fn, data, seconds):
    fn(data)
    runs, start = 0, time.perf_counter()
    while True:
        fn(data)
        runs += 1
        elapsed = time.perf_counter() - start
        if elapsed >= seconds:
            return runs * len(data) / elapsed / (1 << 20)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("dir")
    ap.add_argument("--interceptor", default=os.path.join(here, "..", "src", "forwarding", "interceptor.js"))
    ap.add_argument("--seconds", type=float, default=2.0)
    args = ap.parse_args()
    with open(args.interceptor, "rb") as f:
        script = f.read()
    kinds = [
        ("rewriteHTML", "page.html", lambda t: rewrite_html(t, PREFIX, script)),
        ("rewriteCSS", "style.css", lambda t: apply_rules(t, CSS_RULES, PREFIX)),
        ("rewriteJS", "app.js", lambda t: apply_rules(t, JS_RULES, PREFIX)),
    ]
    for name, file, fn in kinds:
        with open(os.path.join(args.dir, file), "rb") as f:
            data = f.read()
        with open(os.path.join(args.dir, file + ".out"), "rb") as f:
            same = fn(data) == f.read()
        print(f"{name} {measure(fn, data, args.seconds):.1f} {'same' if same else 'DIFFERENT'}")


if __name__ == "__main__":
    main()
