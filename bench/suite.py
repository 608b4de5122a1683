#!/usr/bin/env python3
"""The benchmark suite: runs the real binaries on loopback and prints one
table, every figure beside a reference measured in the same run.

    suite.py BUILD_DIR [--quick]

BUILD_DIR holds a Release build of ferrowyn-client, ferrowyn-devserver,
ferrowyn-demo-app, ferrowyn_tcp_load, ferrowyn_min_relay,
ferrowyn_rewrite_bench and ferrowyn_ws_passthrough_bench (bench/run builds
them). Needs wrk, socat and
curl; the OpenSSH group also needs root, ssh, ssh-keygen and /usr/sbin/sshd,
and prints why it was skipped without them. Every process started here is
stopped by its id at the end, and every temporary directory removed.
"""
import argparse
import datetime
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

HERE = os.path.dirname(os.path.abspath(__file__))
GIB = 1 << 30
MIB = 1 << 20
CLK_TCK = os.sysconf("SC_CLK_TCK")


class Proc:
    """A child process whose output lines are collected with their arrival time."""

    def __init__(self, args, stdin=None):
        self.args = args
        self.p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  stdin=stdin if stdin is not None else subprocess.DEVNULL)
        self.lines = queue.Queue()
        self.seen = []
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
            m = rx.search(line)
            if m:
                return t, m

    def recent(self, n=5):
        """The last `n` lines it printed so far."""
        while True:
            try:
                _, line = self.lines.get_nowait()
            except queue.Empty:
                break
            if line is not None:
                self.seen.append(line)
        return self.seen[-n:]

    def rss(self):
        """Resident set size in bytes."""
        with open(f"/proc/{self.p.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
        raise RuntimeError("no VmRSS")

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

    def start_client(self):
        # The demo application is declared as a TCP port too: the same
        # requests then go through the TCP relay, a reference for forwarding.
        return self.start([self.bin("ferrowyn-client"), "--key", self.key, "--server", f"127.0.0.1:{self.control_port}",
                           "--host", "127.0.0.1", "--port", str(self.app_port), "--no-p2p",
                           "--tcp-ports", f"{self.source_port},{self.app_port}"])

    def read_tcp_ports(self):
        """The public ports of the TCP source and of the demo application,
        from the dev server's "tcp LOCAL ADDR:PUBLIC" lines."""
        public = {}
        while len(public) < 2:
            _, m = self.dev.wait_for(r"^tcp (\d+) [\d.]+:(\d+)")
            public[int(m.group(1))] = int(m.group(2))
        self.public_tcp_port = public[self.source_port]
        self.app_relay_port = public[self.app_port]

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
        The stream is ended at its bound, and the visitor opens another."""
        seconds = 3 if self.quick else 8
        small = self.forwarded("/bytes?n=1024")
        alone = self.wrk(small, 4, seconds)
        stop = threading.Event()
        opened = [0]

        def pusher():
            chunk = b"s" * MIB
            while not stop.is_set():
                try:
                    with socket.create_connection(("127.0.0.1", self.public_tcp_port), timeout=5) as s:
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
        what = "1 KiB p99 beside a visitor pushing into a stalled TCP stream"
        self.row("HTTP forwarding", what, loaded["p99"], "ms", "1 KiB p99 alone", alone["p99"])
        self.row("HTTP forwarding", what.replace("p99", "req/s"), loaded["rps"], "req/s", "alone", alone["rps"])
        self.row("HTTP forwarding", "stalled streams opened meanwhile (each ended at its bound)", opened[0], "", "", 0)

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
            for step in (self.memory, self.tcp, self.http, self.stall, self.stalled_stream, self.transfers, self.ssh,
                         self.startup,
                         self.size, self.rewriting, self.websocket):
                if not self.only or step.__name__ in self.only:
                    step()
        finally:
            for p in reversed(self.procs):
                p.stop()

    def print(self):
        print(f"ferrowyn-client benchmarks, {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC")
        print(f"machine: {cpu_model()}, {os.cpu_count()} cores, {mem_gib():.0f} GiB, Linux {platform.release()}")
        print()
        print("| group | measure | ferrowyn | unit | reference | reference figure | ratio |")
        print("|---|---|---:|---|---|---:|---:|")
        order = ["TCP relay", "HTTP forwarding", self.SSH, "WS pass-through (in-process server)", "Rewriting",
                 "Memory (RSS)", "Start-up", "Binary size"]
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
                                   "transfers, ssh, startup, size, rewriting, websocket")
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
