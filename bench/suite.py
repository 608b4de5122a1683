#!/usr/bin/env python3
"""The benchmark suite: runs the real binaries on loopback and prints one
table, every figure beside a reference measured in the same run.

    suite.py BUILD_DIR [--quick] [--only GROUP,...]

BUILD_DIR holds a Release build of ferrowyn-client, ferrowyn-devserver,
ferrowyn-demo-app, ferrowyn_tcp_load, ferrowyn_min_relay,
ferrowyn_rewrite_bench and ferrowyn_ws_passthrough_bench (bench/run builds
them). Needs wrk, socat and
curl; the OpenSSH group also needs root, ssh, ssh-keygen and /usr/sbin/sshd,
and prints why it was skipped without them. Every process started here is
stopped by its id at the end, and every temporary directory removed.

Groups (--only): memory, tcp, http, stall, stalled_stream (small requests
beside a stalled TCP stream, with flow_control and without), flow_tcp (one
TCP stream with flow_control and without), long_rtt (one TCP stream through
bench/delay_line.py, a delay line between the client and the dev server's
control port: RTT +50 ms, 50 MB/s each way), transfers, streamed_upload (a
1 GiB POST under streamed_requests, its SHA-256 checked, with the peak RSS
of the client and the dev server; 64 MiB beside the old whole-message path),
ssh, startup, size, rewriting, websocket, inspector (small requests
through a client with the local inspector on, FERROWYN_INSPECT, beside one
with it off, and again with a live-feed reader that never reads; CPU per
request and RSS after the runs). A group "without flow_control" runs a dev
server of its own with --features header_lists,streamed_responses.
"""
import argparse
import datetime
import hashlib
import json
import os
import platform
import pwd
import queue
import re
import resource
import secrets
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import types

HERE = os.path.dirname(os.path.abspath(__file__))
GIB = 1 << 30
MIB = 1 << 20
CLK_TCK = os.sysconf("SC_CLK_TCK")
# What the dev server announces for the rows "without flow_control": neither
# flow_control nor streamed_requests, as before they existed.
OLD_FEATURES = "header_lists,streamed_responses"


class Proc:
    """A child process whose output lines are collected with their arrival time."""

    def __init__(self, args, stdin=None, env=None):
        self.args = args
        self.p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  stdin=stdin if stdin is not None else subprocess.DEVNULL,
                                  env=dict(os.environ, **env) if env else None)
        self.lines = queue.Queue()
        self.seen = []
        self.seen_at = []  # each seen line's arrival time
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.p.stdout:
            self.lines.put((time.monotonic(), raw.decode("utf-8", "replace").rstrip("\n")))
        self.lines.put((time.monotonic(), None))

    def wait_for(self, pattern, timeout=15.0):
        """The first new line matching `pattern`: (time, match)."""
        rx = re.compile(pattern)
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            if left <= 0:
                raise RuntimeError(f"{os.path.basename(self.args[0])}: no line matching {pattern!r}; saw {self.seen[-5:]}")
            try:
                t, line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise RuntimeError(f"{os.path.basename(self.args[0])} ended; last lines {self.seen[-5:]}")
            self.seen.append(line)
            self.seen_at.append(t)
            m = rx.search(line)
            if m:
                return t, m

    def recent(self, n=5):
        """The last `n` lines it printed so far."""
        return [line for _, line in self.recent_timed(n)]

    def recent_timed(self, n=5):
        """The last `n` lines it printed so far, each with its arrival time."""
        while True:
            try:
                t, line = self.lines.get_nowait()
            except queue.Empty:
                break
            if line is not None:
                self.seen.append(line)
                self.seen_at.append(t)
        return list(zip(self.seen_at[-n:], self.seen[-n:]))

    def rss(self, field="VmRSS"):
        """Resident set size in bytes (or its peak, with field "VmHWM")."""
        with open(f"/proc/{self.p.pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) * 1024
        raise RuntimeError(f"no {field}")

    def reset_peak(self):
        """Makes the peak resident size (VmHWM) the present one."""
        with open(f"/proc/{self.p.pid}/clear_refs", "w") as f:
            f.write("5")

    def peak(self):
        return self.rss("VmHWM")

    def cpu(self):
        """User and system CPU seconds used so far, all threads."""
        return cpu_seconds(self.p.pid)

    def stop(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)
            try:
                self.p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()


class Suite:
    def __init__(self, build, quick, only=None):
        self.build = build
        self.quick = quick
        self.only = only
        self.rows = []
        self.procs = []
        self.fig = {}  # figures that later groups compare against
        self.key = secrets.token_hex(16)

    def bin(self, name):
        path = os.path.join(self.build, name)
        if not os.path.exists(path):
            path = os.path.join(self.build, "bench", name)
        return path

    def start(self, args, **kw):
        p = Proc(args, **kw)
        self.procs.append(p)
        return p

    def row(self, group, what, value, unit, ref_name, ref_value):
        ratio = ""
        if ref_value:
            ratio = f"{value / ref_value:.2f}"
        self.rows.append((group, what, value, unit, ref_name, ref_value, ratio))

    def skipped(self, group, reason):
        self.rows.append((group, f"skipped: {reason}", None, "", "", 0, ""))

    def note(self, group, text):
        self.rows.append((group, text.replace("|", "/"), None, "", "", 0, ""))

    def measured(self, fn, procs=None):
        """fn()'s result and the CPU seconds each of `procs` (the client and
        the dev server by default) used while it ran."""
        procs = procs if procs is not None else (self.client, self.dev)
        before = [p.cpu() for p in procs]
        result = fn()
        return result, [p.cpu() - b for p, b in zip(procs, before)]

    # ---- the system under test ----
    def start_system(self):
        self.dev = self.start([self.bin("ferrowyn-devserver"), "--key", self.key, "--port", "0", "--http-port", "0",
                               "--code", "bench"])
        _, m = self.dev.wait_for(r"^control ws://([\d.]+):(\d+)/ws")
        self.control_port = int(m.group(2))
        _, m = self.dev.wait_for(r"^visitors http://([\d.]+):(\d+)/bench/")
        self.visitor_port = int(m.group(2))
        self.app = self.start([self.bin("ferrowyn-demo-app"), "--port", "0"])
        _, m = self.app.wait_for(r"listening http://[\d.]+:(\d+)/")
        self.app_port = int(m.group(1))
        self.source = self.start([self.bin("ferrowyn_tcp_load"), "source"])
        _, m = self.source.wait_for(r"^listening (\d+)")
        self.source_port = int(m.group(1))
        self.client = self.start_client()
        self.read_tcp_ports()
        time.sleep(1.0)

    def start_client(self, control_port=None, env=None):
        # The demo application is declared as a TCP port too: the same
        # requests then go through the TCP relay, a reference for forwarding.
        port = control_port or self.control_port
        return self.start([self.bin("ferrowyn-client"), "--key", self.key, "--server", f"127.0.0.1:{port}",
                           "--host", "127.0.0.1", "--port", str(self.app_port), "--no-p2p",
                           "--tcp-ports", f"{self.source_port},{self.app_port}"], env=env)

    def read_tcp_ports(self):
        """The public ports of the TCP source and of the demo application,
        from the dev server's "tcp LOCAL ADDR:PUBLIC" lines, and the
        extensions the client took (its "use_features:" line)."""
        self.public_tcp_port, self.app_relay_port, self.taken = self.tunnel_lines(self.dev)

    def tunnel_lines(self, dev):
        public, taken = {}, None
        while len(public) < 2:
            _, m = dev.wait_for(r"^(?:tcp (\d+) [\d.]+:(\d+)|use_features:(.*))")
            if m.group(3) is not None:
                taken = m.group(3).split()
            else:
                public[int(m.group(1))] = int(m.group(2))
        if taken is None:
            try:
                _, m = dev.wait_for(r"^use_features:(.*)", timeout=2.0)
                taken = m.group(1).split()
            except RuntimeError:
                pass  # a dev server that does not say
        return public[self.source_port], public[self.app_port], taken

    # ---- a tunnel of its own: other extensions, or a long round trip ----
    def start_tunnel(self, features=None, delay_line=None, client_env=None):
        """A dev server (announcing `features`, by default its default) and a
        client for the same demo application and TCP source; with
        `delay_line` (delay_line.py's arguments) the client reaches the
        control port through bench/delay_line.py; `client_env` is added to
        the client's environment."""
        args = [self.bin("ferrowyn-devserver"), "--key", self.key, "--port", "0", "--http-port", "0", "--code", "bench"]
        if features is not None:
            args += ["--features", features]
        t = types.SimpleNamespace(procs=[], line=None)
        t.dev = self.start(args)
        t.procs.append(t.dev)
        _, m = t.dev.wait_for(r"^control ws://([\d.]+):(\d+)/ws")
        control = int(m.group(2))
        _, m = t.dev.wait_for(r"^visitors http://([\d.]+):(\d+)/bench/")
        t.visitor_port = int(m.group(2))
        if delay_line is not None:
            t.line = self.start_delay_line(control, delay_line)
            t.procs.append(t.line)
            control = t.line.port
        t.client = self.start_client(control, client_env)
        t.procs.append(t.client)
        t.public_tcp_port, t.app_relay_port, t.taken = self.tunnel_lines(t.dev)
        want = ["flow_control", "streamed_requests"] if features is None else \
            [f for f in ("flow_control", "streamed_requests") if f in features.split(",")]
        if t.taken is not None and t.taken != (want or ["none"]):
            raise RuntimeError(f"the client took {t.taken}, not {want}")
        time.sleep(1.0)
        return t

    def stop_tunnel(self, t):
        for p in reversed(t.procs):
            p.stop()
            self.procs.remove(p)

    def start_delay_line(self, to_port, args):
        line = self.start([sys.executable, os.path.join(HERE, "delay_line.py"), "--to", str(to_port)] + list(args))
        _, m = line.wait_for(r"^listening (\d+)")
        line.port = int(m.group(1))
        return line

    def check_flow_control(self):
        """The main tunnel's client must have taken both extensions."""
        if self.taken is not None and "flow_control" not in self.taken:
            raise RuntimeError(f"the client took {self.taken}: no flow_control")

    # ---- the minimal framed relay: where the machine's limit lies ----
    MIN_RELAY = "minimal framed relay"

    def start_min_relay(self, local_port):
        """ferrowyn_min_relay's server and client, the client serving
        127.0.0.1:local_port: (server, client, the server's public port)."""
        server = self.start([self.bin("ferrowyn_min_relay"), "server", "--ws-port", "0", "--public-port", "0"])
        _, m = server.wait_for(r"^channel (\d+)")
        client = self.start([self.bin("ferrowyn_min_relay"), "client", "--server", f"127.0.0.1:{m.group(1)}",
                             "--local", f"127.0.0.1:{local_port}"])
        _, m = server.wait_for(r"^public (\d+)")
        return server, client, int(m.group(1))

    # ---- TCP relay ----
    def tcp_load(self, mode, port, streams, total):
        """MB/s of `tcp_load fetch` (the visitor downloads) or `push` (the
        visitor uploads to the source, which counts what arrived)."""
        out = subprocess.run([self.bin("ferrowyn_tcp_load"), mode, "--port", str(port), "--streams", str(streams),
                              "--bytes", str(total)], capture_output=True, text=True, timeout=300)
        if out.returncode != 0:
            raise RuntimeError(f"tcp_load {mode} failed: {out.stdout} {out.stderr}")
        m = re.search(r"bytes (\d+) seconds ([\d.e+-]+)", out.stdout)
        return int(m.group(1)) / float(m.group(2)) / 1e6

    def tcp(self):
        total = (256 if self.quick else 1024) * MIB
        socat_port = free_port()
        socat = self.start(["socat", f"TCP-LISTEN:{socat_port},bind=127.0.0.1,fork,reuseaddr,backlog=256",
                            f"TCP:127.0.0.1:{self.source_port}"])
        wait_listening(socat_port)
        min_server, min_client, min_port = self.start_min_relay(self.source_port)
        for streams in (1, 64):
            direct = self.tcp_load("fetch", self.source_port, streams, total)
            via_socat = self.tcp_load("fetch", socat_port, streams, total)
            via_min = self.tcp_load("fetch", min_port, streams, total)
            tunnel = self.tcp_load("fetch", self.public_tcp_port, streams, total)
            what = f"{streams} stream{'s' if streams > 1 else ''}, {total // MIB} MiB"
            self.row("TCP relay", what, tunnel, "MB/s", "direct loopback", direct)
            self.row("TCP relay", what, tunnel, "MB/s", "socat relay", via_socat)
            self.row("TCP relay", what, tunnel, "MB/s", self.MIN_RELAY, via_min)
        direct = self.tcp_load("push", self.source_port, 1, total)
        via_socat = self.tcp_load("push", socat_port, 1, total)
        via_min = self.tcp_load("push", min_port, 1, total)
        tunnel = self.tcp_load("push", self.public_tcp_port, 1, total)
        what = f"1 stream, {total // MIB} MiB, visitor uploading"
        self.fig["tcp push"] = tunnel
        self.row("TCP relay", what, tunnel, "MB/s", "direct loopback", direct)
        self.row("TCP relay", what, tunnel, "MB/s", "socat relay", via_socat)
        self.row("TCP relay", what, tunnel, "MB/s", self.MIN_RELAY, via_min)
        min_client.stop()
        min_server.stop()
        socat.stop()

    # ---- HTTP forwarding ----
    def wrk(self, url, conns, seconds):
        threads = min(2, conns)
        out = subprocess.run(["wrk", "-t", str(threads), "-c", str(conns), "-d", f"{seconds}s", "--latency", url],
                             capture_output=True, text=True, timeout=seconds + 60)
        return parse_wrk(url, conns, out.stdout)

    def http(self):
        seconds = 2 if self.quick else 5
        min_server, min_client, min_port = self.start_min_relay(self.app_port)
        for size, label in ((1024, "1 KiB"), (64 * 1024, "64 KiB"), (MIB, "1 MiB")):
            for conns in (1, 64):
                path = f"/bytes?n={size}"
                tunnel, cpu = self.measured(lambda: self.wrk(self.forwarded(path), conns, seconds))
                relay, relay_cpu = self.measured(lambda: self.wrk(self.relayed(path), conns, seconds))
                minimal = None
                if (size, conns) == (1024, 64):
                    url = f"http://127.0.0.1:{min_port}{path}"
                    minimal = self.measured(lambda: self.wrk(url, conns, seconds), (min_client, min_server))
                direct = self.wrk(self.direct(path), conns, seconds)
                self.fig[("wrk", size, conns)] = (tunnel, cpu, relay, relay_cpu)
                what = f"{label}, {conns} conn"
                self.row("HTTP forwarding", what + " req/s", tunnel["rps"], "req/s", "direct", direct["rps"])
                self.row("HTTP forwarding", what + " req/s", tunnel["rps"], "req/s", "through the TCP relay",
                         relay["rps"])
                self.row("HTTP forwarding", what + " p50", tunnel["p50"], "ms", "direct", direct["p50"])
                self.row("HTTP forwarding", what + " p99", tunnel["p99"], "ms", "direct", direct["p99"])
                for i, who in enumerate(("client", "dev server")):
                    self.row("HTTP forwarding", f"{what}: {who} CPU per request", cpu[i] / tunnel["requests"] * 1e6,
                             "µs", "through the TCP relay", relay_cpu[i] / relay["requests"] * 1e6)
                if minimal:
                    self.min_relay_rows(what, tunnel, cpu, relay, relay_cpu, *minimal)
        min_client.stop()
        min_server.stop()

    def min_relay_rows(self, what, tunnel, cpu, relay, relay_cpu, res, res_cpu):
        """Forwarding and the TCP relay beside the same wrk run through the
        minimal framed relay, whose client and server processes stand beside
        the client and the dev server."""
        self.row("HTTP forwarding", f"{what} req/s", tunnel["rps"], "req/s", self.MIN_RELAY, res["rps"])
        self.row("HTTP forwarding", f"{what} req/s, TCP relay", relay["rps"], "req/s", self.MIN_RELAY, res["rps"])
        for i, (who, its) in enumerate((("client", "its client"), ("dev server", "its server"))):
            per = res_cpu[i] / res["requests"] * 1e6
            self.row("HTTP forwarding", f"{what}: {who} CPU per request", cpu[i] / tunnel["requests"] * 1e6, "µs",
                     f"{self.MIN_RELAY}, {its}", per)
            self.row("HTTP forwarding", f"{what}: {who} CPU per request, TCP relay",
                     relay_cpu[i] / relay["requests"] * 1e6, "µs", f"{self.MIN_RELAY}, {its}", per)

    def forwarded(self, path):
        return f"http://127.0.0.1:{self.visitor_port}/bench{path}"

    def relayed(self, path):
        return f"http://127.0.0.1:{self.app_relay_port}{path}"

    def direct(self, path):
        return f"http://127.0.0.1:{self.app_port}{path}"

    def stall(self):
        """Small requests while other visitors fetch big pages that the
        client rewrites whole: how long its io thread stays away."""
        seconds = 3 if self.quick else 8
        small = self.forwarded("/bytes?n=1024")
        big = self.forwarded("/big.html?kib=2048")
        page = subprocess.run(["curl", "-sS", "--fail", big], capture_output=True, timeout=60, check=True).stdout
        if len(page) < 2 * MIB or b'href="/bench/landing?item=0"' not in page or b'href="/landing' in page:
            raise RuntimeError("/big.html did not come back rewritten for the prefix")
        alone = self.wrk(small, 4, seconds)
        visitors = subprocess.Popen(["wrk", "-t", "1", "-c", "4", "-d", f"{seconds + 3}s", "--latency", big],
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            time.sleep(1.0)
            loaded = self.wrk(small, 4, seconds)
            # The same requests straight to the application under the same
            # load: how long the machine and the application alone keep them.
            direct_loaded = self.wrk(self.direct("/bytes?n=1024"), 4, 1)
            pages = parse_wrk(big, 4, visitors.communicate(timeout=seconds + 60)[0])
        finally:
            if visitors.poll() is None:
                visitors.kill()
                visitors.wait()
        self.row("HTTP forwarding", "1 KiB p99 while 4 visitors fetch 2 MiB rewritten pages", loaded["p99"], "ms",
                 "1 KiB p99 alone", alone["p99"])
        self.row("HTTP forwarding", "1 KiB p99 while 4 visitors fetch 2 MiB rewritten pages", loaded["p99"], "ms",
                 "the same straight to the app meanwhile", direct_loaded["p99"])
        self.row("HTTP forwarding", "2 MiB rewritten pages meanwhile", pages["rps"], "pages/s", "", 0)

    def stalled_stream(self):
        """Small requests while a visitor pushes data into a TCP stream whose
        local service reads nothing: the read loop must not wait for it.
        Under flow_control (the main tunnel) the dev server stops reading
        the visitor when the stream's window is full; without it the stream
        is ended at its bound, and the visitor opens another."""
        self.check_flow_control()
        what = "1 KiB p99 beside a visitor pushing into a stalled TCP stream"
        alone, loaded, opened = self.stalled_figures(self.visitor_port, self.public_tcp_port)
        self.row("HTTP forwarding", what + ", flow_control", loaded["p99"], "ms", "1 KiB p99 alone", alone["p99"])
        self.row("HTTP forwarding", what.replace("p99", "req/s") + ", flow_control", loaded["rps"], "req/s", "alone",
                 alone["rps"])
        self.row("HTTP forwarding", "stalled streams opened meanwhile, flow_control", opened, "", "", 0)
        old = self.start_tunnel(OLD_FEATURES)
        try:
            old_alone, old_loaded, old_opened = self.stalled_figures(old.visitor_port, old.public_tcp_port)
        finally:
            self.stop_tunnel(old)
        self.row("HTTP forwarding", what + ", without flow_control", old_loaded["p99"], "ms", "1 KiB p99 alone",
                 old_alone["p99"])
        self.row("HTTP forwarding", what + ", flow_control", loaded["p99"], "ms", "the same without flow_control",
                 old_loaded["p99"])
        self.row("HTTP forwarding", what.replace("p99", "req/s") + ", without flow_control", old_loaded["rps"],
                 "req/s", "alone", old_alone["rps"])
        self.row("HTTP forwarding", "stalled streams opened meanwhile (each ended at its bound), without flow_control",
                 old_opened, "", "", 0)

    def stalled_figures(self, visitor_port, tcp_port):
        """wrk's figures for small requests alone and beside the stalled
        stream, and how many such streams the visitor opened meanwhile."""
        seconds = 3 if self.quick else 8
        small = f"http://127.0.0.1:{visitor_port}/bench/bytes?n=1024"
        alone = self.wrk(small, 4, seconds)
        stop = threading.Event()
        opened = [0]

        def pusher():
            chunk = b"s" * MIB
            while not stop.is_set():
                try:
                    with socket.create_connection(("127.0.0.1", tcp_port), timeout=5) as s:
                        s.sendall(b"stall\n")
                        if s.recv(3) != b"ok\n":
                            raise OSError("no ok")
                        opened[0] += 1
                        s.settimeout(0.5)
                        while not stop.is_set():
                            try:
                                s.sendall(chunk)
                            except socket.timeout:
                                pass
                except OSError:
                    time.sleep(0.05)  # the stream was ended at its bound: open another

        t = threading.Thread(target=pusher, daemon=True)
        t.start()
        try:
            time.sleep(1.0)
            loaded = self.wrk(small, 4, seconds)
        finally:
            stop.set()
            t.join(timeout=10)
        return alone, loaded, opened[0]

    # ---- flow control: one TCP stream, on loopback and over a long round trip ----
    FLOW = "Flow control"

    def flow_tcp(self):
        """One TCP stream with flow_control (the main tunnel) and without (a
        dev server announcing neither extension), alternated, median of 3."""
        self.check_flow_control()
        total = (256 if self.quick else 1024) * MIB
        rounds = 1 if self.quick else 3
        old = self.start_tunnel(OLD_FEATURES)
        try:
            for mode, what in (("fetch", "download"), ("push", "upload")):
                on, off, direct, cut = [], [], [], {"flow_control": [], "without flow_control": []}
                for _ in range(rounds):
                    for name, t, into in (("flow_control", self, on), ("without flow_control", old, off)):
                        try:
                            into.append(self.tcp_load(mode, t.public_tcp_port, 1, total))
                        except RuntimeError:
                            # A stream the dev server closed: say why, from its log.
                            time.sleep(0.5)
                            closed = [re.sub(r" \S+:", ":", l, count=1) for l in t.dev.recent(50)
                                      if l.startswith("closed ")]
                            cut[name].append(closed[-1] if closed else "nothing said")
                    direct.append(self.tcp_load(mode, self.source_port, 1, total))
                label = f"1 TCP stream, {total // MIB} MiB, visitor {what}ing"
                median = f" (median of {rounds})" if rounds > 1 else ""
                if on and off:
                    self.row(self.FLOW, f"{label}, flow_control{median}", statistics.median(on), "MB/s",
                             "the same without flow_control", statistics.median(off))
                if on:
                    self.row(self.FLOW, f"{label}, flow_control{median}", statistics.median(on), "MB/s",
                             "direct loopback", statistics.median(direct))
                elif off:
                    self.row(self.FLOW, f"{label}, without flow_control{median}", statistics.median(off), "MB/s",
                             "direct loopback", statistics.median(direct))
                for name, why in cut.items():
                    if why:
                        self.note(self.FLOW, f"{label}, {name}: {len(why)} of {rounds} cut short (dev server: "
                                             f"{'; '.join(sorted(set(why)))})")
        finally:
            self.stop_tunnel(old)

    DELAY_MS = 25   # one way: the round trip gets 50 ms longer
    RATE_MBS = 50   # MB/s each way
    FIRST_WINDOW = 262144

    def long_rtt(self):
        """One TCP stream download whose channel runs through a delay line
        (bench/delay_line.py: 25 ms each way, 50 MB/s each way), with
        flow_control and without. The delay line prints the largest window
        that the dev server's credit messages gave."""
        total = (64 if self.quick else 256) * MIB
        line_args = ["--delay-ms", str(self.DELAY_MS), "--rate", str(self.RATE_MBS)]
        # What the delay line itself carries: the source reached through it.
        line = self.start_delay_line(self.source_port, line_args)
        try:
            alone = self.tcp_load("fetch", line.port, 1, total)
        finally:
            line.stop()
            self.procs.remove(line)
        loopback_rtt = self.round_trip(self.visitor_port)
        cond = f"RTT +{2 * self.DELAY_MS} ms, {self.RATE_MBS} MB/s each way"
        label = f"1 TCP stream download, {total // MIB} MiB, {cond}"
        for name, features in (("flow_control", None), ("without flow_control", OLD_FEATURES)):
            t = self.start_tunnel(features, line_args + (["--watch-window"] if features is None else []))
            try:
                rtt = self.round_trip(t.visitor_port)
                t.line.recent_timed()  # what it said before the stream, at once
                start = time.monotonic()
                result = {}
                fetch = threading.Thread(target=lambda: result.update(
                    mbps=self.tcp_load("fetch", t.public_tcp_port, 1, total)), daemon=True)
                fetch.start()
                time.sleep(1.0)  # the window has grown by then
                busy_rtt = self.round_trip(t.visitor_port, 5)
                fetch.join(timeout=320)
                if "mbps" not in result:
                    raise RuntimeError("long_rtt: the download failed")
                mbps = result["mbps"]
                windows = [(at - start, int(m.group(1))) for at, m in
                           ((at, re.match(r"^window (\d+)", l)) for at, l in t.line.recent_timed(10000)) if m]
            finally:
                self.stop_tunnel(t)
            self.row(self.FLOW, f"{label}, {name}", mbps, "MB/s", "the delay line alone (source behind it)", alone)
            if features is None:
                self.row(self.FLOW, f"{label}, {name}", mbps, "MB/s", "256 KiB window / RTT measured",
                         self.FIRST_WINDOW / (rtt / 1e3) / 1e6)
                self.row(self.FLOW, f"small request round trip through the tunnel, {cond}", rtt, "ms",
                         "the same on loopback", loopback_rtt)
                largest = max((w for _, w in windows), default=0)
                bdp = self.RATE_MBS * 1e6 * rtt / 1e3
                self.row(self.FLOW, "largest window in the dev server's credit, flow_control", largest / MIB, "MiB",
                         "rate cap × RTT measured", bdp / MIB)
                reached = [at for at, w in windows if w >= bdp and at >= 0]
                if reached:
                    self.row(self.FLOW, "time from the download's start until the window ≥ rate cap × RTT",
                             reached[0] * 1e3, "ms", "RTT measured", rtt)
                self.row(self.FLOW, "bytes in flight (throughput × RTT measured), flow_control",
                         mbps * 1e6 * rtt / 1e3 / MIB, "MiB", "largest window", largest / MIB)
            self.row(self.FLOW, f"small request round trip while that stream downloads, {name}", busy_rtt, "ms",
                     "the same before it", rtt)

    def round_trip(self, visitor_port, count=9):
        """The median time (ms) of a small GET through the tunnel, each on a
        connection opened beforehand."""
        times = []
        for _ in range(count):
            with socket.create_connection(("127.0.0.1", visitor_port), timeout=10) as s:
                t0 = time.monotonic()
                s.sendall(b"GET /bench/bytes?n=16 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                got = b""
                while not got.endswith(bytes(i % 251 for i in range(16))):
                    piece = s.recv(65536)
                    if not piece:
                        raise RuntimeError(f"round trip: the answer ended early: {got[:200]!r}")
                    got += piece
                times.append((time.monotonic() - t0) * 1e3)
        return statistics.median(times)

    # ---- large transfers through one connection ----
    def curl(self, url, size, upload=None, poll=None):
        """One transfer with curl: MB/s, the peak RSS of `poll` (a Proc) while
        it ran; checks that every byte arrived (the answer to an upload to
        /sink is the count)."""
        args = ["curl", "-sS", "--fail", "-o", "/dev/null", "-w", "%{size_download} %{time_total}"]
        if upload:
            args = ["curl", "-sS", "--fail", "-T", upload, "-X", "POST", "-H", "Expect:",
                    "-H", "Content-Type: application/octet-stream", "-w", " %{time_total}"]
        proc = subprocess.Popen(args + [url], stdout=subprocess.PIPE, text=True)
        peak = 0
        while proc.poll() is None:
            if poll:
                peak = max(peak, poll.rss())
            try:
                proc.wait(timeout=0.02)
            except subprocess.TimeoutExpired:
                pass
        out = proc.stdout.read().split()
        if proc.returncode != 0 or len(out) != 2 or int(out[0]) != size:
            raise RuntimeError(f"curl {url}: exit {proc.returncode}, {out} (want {size} bytes)")
        return size / float(out[1]) / 1e6, peak

    def transfers(self):
        # A fresh client, so that its peak memory is this answer's alone.
        self.restart_client()
        size = (256 if self.quick else 1024) * MIB
        path = f"/bytes?n={size}"
        label = f"{size // MIB} MiB" if size < GIB else f"{size // GIB} GiB"
        (tunnel, peak), cpu = self.measured(lambda: self.curl(self.forwarded(path), size, poll=self.client))
        (relay, _), relay_cpu = self.measured(lambda: self.curl(self.relayed(path), size))
        direct, _ = self.curl(self.direct(path), size)
        self.fig["download"] = (label, tunnel, relay)
        self.row("HTTP forwarding", f"{label} download (curl)", tunnel, "MB/s", "direct", direct)
        self.row("HTTP forwarding", f"{label} download (curl)", tunnel, "MB/s", "through the TCP relay", relay)
        for i, who in enumerate(("client", "dev server")):
            self.row("HTTP forwarding", f"{label} download: {who} CPU", cpu[i] / (size / GIB), "s/GiB",
                     "through the TCP relay", relay_cpu[i] / (size / GIB))
        self.row("Memory (RSS)", f"client, peak while a {size // MIB} MiB answer streams", peak / MIB, "MiB",
                 "the answer's size", size / MIB)

        size = (16 if self.quick else 64) * MIB
        with tempfile.TemporaryDirectory(prefix="ferrowyn-bench-") as d:
            body = os.path.join(d, "body")
            with open(body, "wb") as f:
                f.write(os.urandom(size))
            (tunnel, _), cpu = self.measured(lambda: self.curl(self.forwarded("/sink"), size, upload=body))
            (relay, _), relay_cpu = self.measured(lambda: self.curl(self.relayed("/sink"), size, upload=body))
            direct, _ = self.curl(self.direct("/sink"), size, upload=body)
        what = f"{size // MIB} MiB upload (curl POST)"
        self.row("HTTP forwarding", what, tunnel, "MB/s", "direct", direct)
        self.row("HTTP forwarding", what, tunnel, "MB/s", "through the TCP relay", relay)
        for i, who in enumerate(("client", "dev server")):
            self.row("HTTP forwarding", f"{size // MIB} MiB upload: {who} CPU", cpu[i] / (size / GIB), "s/GiB",
                     "through the TCP relay", relay_cpu[i] / (size / GIB))

    # ---- streamed request bodies ----
    UPLOAD = "Streamed uploads"

    def upload(self, url, body, size, digest):
        """MB/s of one curl POST of the file `body` to /sink?sha256, whose
        answer must give the same length and SHA-256."""
        out = subprocess.run(["curl", "-sS", "--fail", "--max-time", "600", "-T", body, "-X", "POST", "-H", "Expect:",
                              "-H", "Content-Type: application/octet-stream", "-w", " %{time_total}", url],
                             capture_output=True, text=True, timeout=660)
        words = out.stdout.split()
        if out.returncode != 0 or len(words) != 3 or words[:2] != [str(size), digest]:
            raise RuntimeError(f"curl POST {url}: exit {out.returncode}, {words} {out.stderr.strip()} "
                               f"(want {size} bytes, SHA-256 {digest})")
        return size / float(words[2]) / 1e6

    def peaks(self, fn, procs):
        """fn()'s result and the peak resident size (MiB) of each of `procs`
        while it ran, beside its resident size before."""
        for p in procs:
            p.reset_peak()
        before = [p.rss() / MIB for p in procs]
        result = fn()
        return result, [p.peak() / MIB for p in procs], before

    def streamed_upload(self):
        """A 1 GiB POST through the main tunnel (streamed_requests: the body
        goes in pieces under credit), checked byte-exact by the demo
        application's SHA-256, with the peak RSS of the client and the dev
        server; then 64 MiB that way and the old way (one whole message).
        Uploads go in alternated rounds: medians of MB/s, the largest peak."""
        self.check_flow_control()
        if self.taken is not None and "streamed_requests" not in self.taken:
            raise RuntimeError(f"the client took {self.taken}: no streamed_requests")
        big = (256 if self.quick else 1024) * MIB
        small = (16 if self.quick else 64) * MIB
        label = f"{big // MIB} MiB" if big < GIB else f"{big // GIB} GiB"
        sink = "/sink?sha256"
        with tempfile.TemporaryDirectory(prefix="ferrowyn-bench-") as d:
            files = {}
            for size in (big, small):
                path, sha = os.path.join(d, f"body-{size}"), hashlib.sha256()
                with open(path, "wb") as f:
                    for _ in range(size // (16 * MIB)):
                        piece = os.urandom(16 * MIB)
                        sha.update(piece)
                        f.write(piece)
                files[size] = (path, sha.hexdigest())
            body, digest = files[big]
            rounds = 1 if self.quick else 3
            procs = (self.client, self.dev)
            # The goal's reference: the TCP relay's upload, as in the tcp group.
            pushes = [self.fig["tcp push"]] if "tcp push" in self.fig else []
            tunnel, via_relay, direct, peak, before = [], [], [], [0, 0], None
            cpu, relay_cpu = [0, 0], [0, 0]
            for _ in range(rounds):
                (mbps, used), peaks, at_start = self.peaks(
                    lambda: self.measured(lambda: self.upload(self.forwarded(sink), body, big, digest)), procs)
                tunnel.append(mbps)
                peak = [max(a, b) for a, b in zip(peak, peaks)]
                before = before or at_start
                cpu = [a + b for a, b in zip(cpu, used)]
                mbps, used = self.measured(lambda: self.upload(self.relayed(sink), body, big, digest))
                via_relay.append(mbps)
                relay_cpu = [a + b for a, b in zip(relay_cpu, used)]
                direct.append(self.upload(self.direct(sink), body, big, digest))
                if "tcp push" not in self.fig:
                    pushes.append(self.tcp_load("push", self.public_tcp_port, 1, big))
            tunnel, via_relay, direct = map(statistics.median, (tunnel, via_relay, direct))
            relay_push = statistics.median(pushes)
            moved = rounds * big / GIB
            cpu, relay_cpu = [c / moved for c in cpu], [c / moved for c in relay_cpu]
            what = f"{label} upload (curl POST), streamed_requests, SHA-256 checked"
            if rounds > 1:
                what += f" (median of {rounds})"
            self.row(self.UPLOAD, what, tunnel, "MB/s", "TCP relay, 1 stream uploading (tcp_load; goal ≥ 0.5×)",
                     relay_push)
            self.row(self.UPLOAD, what, tunnel, "MB/s", "the same POST through the TCP relay", via_relay)
            self.row(self.UPLOAD, what, tunnel, "MB/s", "direct", direct)
            for i, (who, goal) in enumerate((("client", 32), ("dev server", 64))):
                self.row(self.UPLOAD, f"{label} upload: {who} peak RSS (goal ≤ {goal} MiB)", peak[i], "MiB",
                         f"{who} RSS before it", before[i])
                self.row(self.UPLOAD, f"{label} upload: {who} CPU", cpu[i], "s/GiB", "through the TCP relay",
                         relay_cpu[i])

            body, digest = files[small]
            rounds = 1 if self.quick else 5
            old = self.start_tunnel(OLD_FEATURES)
            streamed, whole, peak, old_peak = [], [], [0, 0], [0, 0]
            try:
                url = f"http://127.0.0.1:{old.visitor_port}/bench{sink}"
                for _ in range(rounds):
                    mbps, peaks, _ = self.peaks(lambda: self.upload(self.forwarded(sink), body, small, digest), procs)
                    streamed.append(mbps)
                    peak = [max(a, b) for a, b in zip(peak, peaks)]
                    mbps, peaks, _ = self.peaks(lambda: self.upload(url, body, small, digest), (old.client, old.dev))
                    whole.append(mbps)
                    old_peak = [max(a, b) for a, b in zip(old_peak, peaks)]
            finally:
                self.stop_tunnel(old)
            streamed, whole = statistics.median(streamed), statistics.median(whole)
            what = f"{small // MIB} MiB upload (curl POST), streamed_requests"
            if rounds > 1:
                what += f" (median of {rounds})"
            ref = "the same as one message (without streamed_requests)"
            self.row(self.UPLOAD, what, streamed, "MB/s", ref, whole)
            for i, who in enumerate(("client", "dev server")):
                self.row(self.UPLOAD, f"{small // MIB} MiB upload: {who} peak RSS, streamed_requests", peak[i], "MiB",
                         ref, old_peak[i])

    def restart_client(self):
        self.client.stop()
        self.dev.wait_for(r"^client disconnected")
        self.client = self.start_client()
        self.read_tcp_ports()
        time.sleep(1.0)

    # ---- memory: a fresh client for each figure ----
    def memory(self):
        idle = self.client.rss()
        socat = self.start(["socat", f"TCP-LISTEN:{free_port()},bind=127.0.0.1,reuseaddr", "TCP:127.0.0.1:9"])
        time.sleep(0.5)
        self.row("Memory (RSS)", "idle client, connected", idle / MIB, "MiB", "idle socat", socat.rss() / MIB)
        socat.stop()

        hold = self.start([self.bin("ferrowyn_tcp_load"), "hold", "--port", str(self.public_tcp_port), "--streams", "1000"],
                          stdin=subprocess.PIPE)
        hold.wait_for(r"^held 1000", timeout=60)
        time.sleep(1.0)
        held = self.client.rss()
        self.row("Memory (RSS)", "client, 1000 open TCP streams", held / MIB, "MiB", "idle client", idle / MIB)
        hold.p.stdin.close()
        hold.p.wait(timeout=30)

    # ---- OpenSSH remote forward: the same requests through ssh -R ----
    SSH = "OpenSSH remote forward (ssh -R)"

    def ssh(self):
        reason = ssh_missing()
        if reason:
            self.skipped(self.SSH, reason)
            return
        tmp = tempfile.mkdtemp(prefix="ferrowyn-bench-ssh-")
        made_run_dir = not os.path.isdir("/run/sshd")
        started = []
        try:
            if made_run_dir:
                os.makedirs("/run/sshd", mode=0o755)
            remote_port = self.start_ssh(tmp, started)
            self.ssh_figures(remote_port, started[0], started[1])
        except Exception as e:  # the rest of the suite goes on without this group
            self.skipped(self.SSH, f"{type(e).__name__}: {e}".replace("|", "/").replace("\n", " ")[:200])
        finally:
            for p in reversed(started):
                p.stop()
                self.procs.remove(p)
            shutil.rmtree(tmp, ignore_errors=True)
            if made_run_dir:
                shutil.rmtree("/run/sshd", ignore_errors=True)

    def start_ssh(self, tmp, started):
        """A throwaway sshd on loopback with keys made for this run, and
        `ssh -N -R` to it that forwards a port of its own to the demo
        application. Gives that port; `started` gets [sshd, ssh]."""
        for name in ("host_key", "client_key"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(tmp, name)], check=True)
        shutil.copy(os.path.join(tmp, "client_key.pub"), os.path.join(tmp, "authorized_keys"))
        port = free_port()
        config = os.path.join(tmp, "sshd_config")
        with open(config, "w") as f:
            f.write(f"""ListenAddress 127.0.0.1
Port {port}
HostKey {tmp}/host_key
PidFile none
PasswordAuthentication no
KbdInteractiveAuthentication no
PubkeyAuthentication yes
AuthorizedKeysFile {tmp}/authorized_keys
PermitRootLogin prohibit-password
StrictModes no
UsePAM no
AllowTcpForwarding yes
""")
        sshd = self.start(["/usr/sbin/sshd", "-D", "-f", config, "-e"])
        started.append(sshd)
        sshd.wait_for(rf"Server listening on 127\.0\.0\.1 port {port}")
        remote_port = free_port()
        user = pwd.getpwuid(os.getuid()).pw_name
        ssh = self.start(["ssh", "-F", "/dev/null", "-N", "-p", str(port), "-i", os.path.join(tmp, "client_key"),
                          "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                          "-o", "BatchMode=yes", "-o", "ExitOnForwardFailure=yes", "-o", "LogLevel=ERROR",
                          "-R", f"{remote_port}:127.0.0.1:{self.app_port}", f"{user}@127.0.0.1"])
        started.append(ssh)
        try:
            wait_listening(remote_port, timeout=15)
        except RuntimeError:
            raise RuntimeError(f"ssh -R did not open its port; ssh said {ssh.recent()}, sshd said {sshd.recent()}")
        return remote_port

    def ssh_figures(self, remote_port, sshd, ssh):
        seconds = 2 if self.quick else 5
        server = Descendants(sshd.p.pid)  # the per-connection sshd processes
        for size, label in ((1024, "1 KiB"), (64 * 1024, "64 KiB")):
            url = f"http://127.0.0.1:{remote_port}/bytes?n={size}"
            res, cpu = self.measured(lambda: self.wrk(url, 64, seconds), (ssh, server))
            tunnel, tunnel_cpu, relay, relay_cpu = self.fig[("wrk", size, 64)]
            what = f"{label}, 64 conn"
            self.row(self.SSH, f"{what} req/s, HTTP forwarding", tunnel["rps"], "req/s", "ssh -R", res["rps"])
            self.row(self.SSH, f"{what} req/s, TCP relay", relay["rps"], "req/s", "ssh -R", res["rps"])
            if size == 1024:
                for i, (who, ref) in enumerate((("client", "ssh client"), ("dev server", "sshd"))):
                    per = cpu[i] / res["requests"] * 1e6
                    self.row(self.SSH, f"{what}: {who} CPU per request, HTTP forwarding",
                             tunnel_cpu[i] / tunnel["requests"] * 1e6, "µs", ref, per)
                    self.row(self.SSH, f"{what}: {who} CPU per request, TCP relay",
                             relay_cpu[i] / relay["requests"] * 1e6, "µs", ref, per)
        label, tunnel, relay = self.fig["download"]
        size = (256 if self.quick else 1024) * MIB
        via_ssh, _ = self.curl(f"http://127.0.0.1:{remote_port}/bytes?n={size}", size)
        self.row(self.SSH, f"{label} download (curl), HTTP forwarding", tunnel, "MB/s", "ssh -R", via_ssh)
        self.row(self.SSH, f"{label} download (curl), TCP relay", relay, "MB/s", "ssh -R", via_ssh)

    # ---- the local inspector: what recording every exchange costs ----
    INSPECTOR = "Local inspector"

    def start_inspected_tunnel(self, token_dir):
        """A tunnel whose client runs the local inspector on a free port
        (FERROWYN_INSPECT=127.0.0.1:0), its token file in `token_dir`; the
        tunnel gets the inspector's port and token."""
        t = self.start_tunnel(client_env={"FERROWYN_INSPECT": "127.0.0.1:0", "XDG_RUNTIME_DIR": token_dir})
        _, m = t.client.wait_for(r"本地检查器: http://127\.0\.0\.1:(\d+)/ \(令牌见文件 (.+)\)$")
        t.inspect_port = int(m.group(1))
        with open(m.group(2)) as f:
            t.token = re.search(r"[?&]token=([0-9a-f]{64})", f.read()).group(1)
        return t

    def stalled_live_reader(self, t):
        """A connection to `t`'s live feed (GET /api/live with the token)
        that reads the answer's head and then nothing more; its receive
        buffer is made small, so the inspector's queue for it fills soon."""
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(10)
        s.connect(("127.0.0.1", t.inspect_port))
        s.sendall(f"GET /api/live HTTP/1.1\r\nHost: 127.0.0.1:{t.inspect_port}\r\n"
                  f"Authorization: Bearer {t.token}\r\n\r\n".encode())
        head = b""
        while b"\r\n\r\n: live\n\n" not in head:
            piece = s.recv(1)  # byte by byte: nothing past the head is taken
            if not piece or len(head) > 4096:
                raise RuntimeError(f"the live feed did not open: {head[:300]!r}")
            head += piece
        if not head.startswith(b"HTTP/1.1 200"):
            raise RuntimeError(f"the live feed answered {head[:100]!r}")
        return s

    @staticmethod
    def read_until_resync(s):
        """Reads what a stalled live reader had waiting until the resync
        event; gives the bytes before it, or None when none came."""
        got, limit = b"", 256 * MIB
        s.settimeout(5)
        try:
            while b"event: resync\n" not in got[-(1 << 20):] and len(got) < limit:
                piece = s.recv(1 << 20)
                if not piece:
                    break
                got += piece
        except socket.timeout:
            pass
        at = got.find(b"event: resync\n")
        return None if at < 0 else at

    def inspector(self):
        """Small requests (1 KiB answers) through a client with the local
        inspector off and one with it on, each a tunnel of its own started
        here, and through the second once more while a live-feed reader that
        reads nothing is attached (a fresh one for each run). Alternated
        rounds, medians; the clients' CPU per request, and their RSS before
        and after the runs."""
        seconds = 2 if self.quick else 5
        rounds = 1 if self.quick else 3
        median = f" (median of {rounds})" if rounds > 1 else ""
        token_dir = tempfile.mkdtemp(prefix="ferrowyn-bench-inspect-")
        tunnels = []
        try:
            off = self.start_tunnel()
            tunnels.append(off)
            on = self.start_inspected_tunnel(token_dir)
            tunnels.append(on)
            idle = {"off": off.client.rss(), "on": on.client.rss()}
            variants = (("off", off, "inspector off"), ("on", on, "inspector on"),
                        ("stalled", on, "inspector on, a live reader that never reads"))
            behind = []
            for conns in (1, 64):
                runs = {name: [] for name, _, _ in variants}
                for _ in range(rounds):
                    for name, t, _ in variants:
                        url = f"http://127.0.0.1:{t.visitor_port}/bench/bytes?n=1024"
                        reader = self.stalled_live_reader(t) if name == "stalled" else None
                        try:
                            res, cpu = self.measured(lambda: self.wrk(url, conns, seconds), (t.client, t.dev))
                            if reader:
                                behind.append(self.read_until_resync(reader))
                        finally:
                            if reader:
                                reader.close()
                        runs[name].append((res, cpu[0] / res["requests"] * 1e6))
                fig = {name: {"rps": statistics.median(r["rps"] for r, _ in rs),
                              "p99": statistics.median(r["p99"] for r, _ in rs),
                              "cpu": statistics.median(c for _, c in rs)} for name, rs in runs.items()}
                what = f"1 KiB, {conns} conn"
                for name, _, label in variants[1:]:
                    self.row(self.INSPECTOR, f"{what} req/s, {label}{median}", fig[name]["rps"], "req/s",
                             "inspector off", fig["off"]["rps"])
                for name, _, label in variants[1:]:
                    self.row(self.INSPECTOR, f"{what} p99, {label}{median}", fig[name]["p99"], "ms",
                             "inspector off", fig["off"]["p99"])
                for name, _, label in variants[1:]:
                    self.row(self.INSPECTOR, f"{what}: client CPU per request, {label}{median}", fig[name]["cpu"],
                             "µs", "inspector off", fig["off"]["cpu"])
            self.row(self.INSPECTOR, "idle client, connected, inspector on", idle["on"] / MIB, "MiB",
                     "inspector off", idle["off"] / MIB)
            self.row(self.INSPECTOR, "client RSS after the runs, inspector on (500 exchanges kept)",
                     on.client.rss() / MIB, "MiB", "inspector off", off.client.rss() / MIB)
            fell = [b for b in behind if b is not None]
            self.note(self.INSPECTOR, f"live reader that never read: {len(fell)} of {len(behind)} got a resync event "
                                      f"when read afterwards, after {max(fell, default=0) / MIB:.1f} MiB at most")
        finally:
            for t in reversed(tunnels):
                self.stop_tunnel(t)
            shutil.rmtree(token_dir, ignore_errors=True)

    # ---- start-up and size ----
    def startup(self):
        self.client.stop()
        self.dev.wait_for(r"^client disconnected")
        times, floors = [], []
        for _ in range(3 if self.quick else 7):
            t0 = time.monotonic()
            c = self.start_client()
            t1, _ = self.dev.wait_for(r"^client connected")
            times.append((t1 - t0) * 1e3)
            c.stop()
            self.dev.wait_for(r"^client disconnected")
            t0 = time.monotonic()
            subprocess.run([self.bin("ferrowyn-client"), "--help"], capture_output=True)
            floors.append((time.monotonic() - t0) * 1e3)
        self.row("Start-up", "start to first connection (median)", statistics.median(times), "ms",
                 "start and exit of --help", statistics.median(floors))

    def size(self):
        client = self.bin("ferrowyn-client")
        stripped = os.path.join(tempfile.mkdtemp(), "stripped")
        subprocess.run(["strip", "-o", stripped, client], check=True)
        socat = shutil.which("socat")
        self.row("Binary size", "ferrowyn-client, stripped", os.path.getsize(stripped) / MIB, "MiB",
                 "socat (Debian)", os.path.getsize(socat) / MIB)
        self.row("Binary size", "ferrowyn-client, as built", os.path.getsize(client) / MIB, "MiB", "", 0)

    # ---- in-process figures ----
    def rewriting(self):
        with tempfile.TemporaryDirectory() as d:
            subprocess.run([self.bin("ferrowyn_rewrite_bench"), f"--write-inputs={d}",
                            f"--benchmark_min_time={0.5 if self.quick else 2}", "--benchmark_format=json",
                            f"--benchmark_out={d}/cxx.json", "--benchmark_out_format=json"],
                           check=True, capture_output=True)
            py = subprocess.run([sys.executable, os.path.join(HERE, "rewrite_reference.py"), d],
                                check=True, capture_output=True, text=True).stdout
            cxx = {b["name"]: b["bytes_per_second"] / MIB for b in json.load(open(f"{d}/cxx.json"))["benchmarks"]}
            for line in py.splitlines():
                name, mbps, same = line.split()
                self.row("Rewriting", f"{name} (~1 MiB, output {same})", cxx[name], "MB/s", "Python re", float(mbps))

    def websocket(self):
        out = subprocess.run([self.bin("ferrowyn_ws_passthrough_bench")], capture_output=True, text=True,
                             check=True, timeout=300).stdout
        for line in out.splitlines()[1:]:
            parts = line.split()
            label = " ".join(parts[:-5])
            t_msgs, t_mb, d_msgs, d_mb = map(float, parts[-5:-1])
            self.row("WS pass-through (in-process server)", label, t_msgs, "msg/s", "direct echo", d_msgs)

    def run(self):
        try:
            self.start_system()
            for step in (self.memory, self.tcp, self.http, self.stall, self.stalled_stream, self.flow_tcp,
                         self.long_rtt, self.transfers, self.streamed_upload, self.ssh, self.startup,
                         self.size, self.rewriting, self.websocket, self.inspector):
                if not self.only or step.__name__ in self.only:
                    step()
        finally:
            for p in reversed(self.procs):
                p.stop()

    def print(self):
        print(f"ferrowyn-client benchmarks, {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC")
        usable = len(os.sched_getaffinity(0))
        cores = f"{os.cpu_count()} cores" + (f", this run on {usable} of them" if usable < os.cpu_count() else "")
        print(f"machine: {cpu_model()}, {cores}, {mem_gib():.0f} GiB, Linux {platform.release()}")
        print()
        print("| group | measure | ferrowyn | unit | reference | reference figure | ratio |")
        print("|---|---|---:|---|---|---:|---:|")
        order = ["TCP relay", "HTTP forwarding", self.FLOW, self.UPLOAD, self.SSH, "WS pass-through (in-process server)", "Rewriting",
                 self.INSPECTOR, "Memory (RSS)", "Start-up", "Binary size"]
        rows = sorted(self.rows, key=lambda r: order.index(r[0]) if r[0] in order else len(order))
        for group, what, value, unit, ref, ref_value, ratio in rows:
            refv = f"{ref_value:.{digits(ref_value)}f}" if ref else ""
            v = "" if value is None else f"{value:.{digits(value)}f}"
            print(f"| {group} | {what} | {v} | {unit} | {ref} | {refv} | {ratio} |")


def parse_wrk(url, conns, text):
    """wrk's requests/s, p50 and p99 (ms) and count of requests done."""
    m = re.search(r"Requests/sec:\s+([\d.]+)", text)
    if not m:
        raise RuntimeError(f"wrk gave no figures for {url}:\n{text}")
    res = {"rps": float(m.group(1)), "requests": int(re.search(r"(\d+) requests in ", text).group(1))}
    for pct in ("50", "99"):
        m = re.search(rf"^\s+{pct}%\s+([\d.]+)(us|ms|s)\s*$", text, re.M)
        res["p" + pct] = float(m.group(1)) * {"us": 1e-3, "ms": 1.0, "s": 1e3}[m.group(2)]
    if re.search(r"Non-2xx or 3xx responses", text):
        raise RuntimeError(f"wrk saw failed requests on {url}:\n{text}")
    if m := re.search(r"Socket errors: .*", text):
        print(f"note: {url}, {conns} connections: {m.group(0)}", file=sys.stderr)
    return res


def cpu_seconds(pid):
    """utime + stime of a process (all its threads) from /proc/PID/stat."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()  # the name, in parentheses, may hold spaces
    return (int(fields[11]) + int(fields[12])) / CLK_TCK  # fields 14 and 15 of the line


class Descendants:
    """The CPU time of a process's descendants that are alive now (sshd's
    per-connection processes): cpu() as Proc.cpu() does."""

    def __init__(self, pid):
        self.pid = pid

    def cpu(self):
        parents = {}
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    with open(f"/proc/{entry}/stat") as f:
                        parents[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[1])
                except OSError:
                    pass
        total, todo = 0.0, [self.pid]
        while todo:
            parent = todo.pop()
            for pid, ppid in parents.items():
                if ppid == parent:
                    todo.append(pid)
                    try:
                        total += cpu_seconds(pid)
                    except OSError:
                        pass
        return total


def ssh_missing():
    """Why the OpenSSH group cannot run here, or None."""
    if os.geteuid() != 0:
        return "sshd must run as root to log in on its own"
    if not os.access("/usr/sbin/sshd", os.X_OK):
        return "no /usr/sbin/sshd (Debian package openssh-server)"
    for tool in ("ssh", "ssh-keygen"):
        if not shutil.which(tool):
            return f"no {tool} (Debian package openssh-client)"
    return None


def digits(v):
    return 0 if abs(v) >= 100 else 1 if abs(v) >= 10 else 2


def free_port():
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_listening(port, timeout=5.0):
    import socket
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {port}")


def cpu_model():
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown CPU"


def mem_gib():
    for line in open("/proc/meminfo"):
        if line.startswith("MemTotal:"):
            return int(line.split()[1]) / (1 << 20)
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--quick", action="store_true", help="smaller transfers and shorter runs")
    ap.add_argument("--only", help="run these groups alone, comma-separated: memory, tcp, http, stall, stalled_stream, "
                                   "flow_tcp, long_rtt, transfers, streamed_upload, ssh, startup, size, rewriting, "
                                   "websocket, inspector")
    args = ap.parse_args()
    for tool in ("wrk", "socat", "curl", "strip"):
        if not shutil.which(tool):
            sys.exit(f"suite.py: {tool} is missing (sudo ./scripts/install-deps installs it)")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 65536)), hard))
    suite = Suite(os.path.abspath(args.build), args.quick, args.only.split(",") if args.only else None)
    suite.run()
    suite.print()


if __name__ == "__main__":
    main()
