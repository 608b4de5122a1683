#!/usr/bin/env python3
"""The benchmark suite: runs the real binaries on loopback and prints one
table, every figure beside a reference measured in the same run.

    suite.py BUILD_DIR [--quick]

BUILD_DIR holds a Release build of ferrowyn-client, ferrowyn-devserver,
ferrowyn-demo-app, ferrowyn_tcp_load, ferrowyn_rewrite_bench and
ferrowyn_ws_passthrough_bench (bench/run builds them). Needs wrk, socat and
curl. Every process started here is stopped by its id at the end.
"""
import argparse
import datetime
import json
import os
import platform
import queue
import re
import resource
import secrets
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
GIB = 1 << 30
MIB = 1 << 20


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

    def rss(self):
        """Resident set size in bytes."""
        with open(f"/proc/{self.p.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
        raise RuntimeError("no VmRSS")

    def stop(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)
            try:
                self.p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()


class Suite:
    def __init__(self, build, quick):
        self.build = build
        self.quick = quick
        self.rows = []
        self.procs = []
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
        _, m = self.dev.wait_for(rf"^tcp {self.source_port} [\d.]+:(\d+)")
        self.public_tcp_port = int(m.group(1))
        time.sleep(1.0)

    def start_client(self):
        return self.start([self.bin("ferrowyn-client"), "--key", self.key, "--server", f"127.0.0.1:{self.control_port}",
                           "--host", "127.0.0.1", "--port", str(self.app_port), "--no-p2p",
                           "--tcp-ports", str(self.source_port)])

    # ---- TCP relay ----
    def fetch(self, port, streams, total):
        out = subprocess.run([self.bin("ferrowyn_tcp_load"), "fetch", "--port", str(port), "--streams", str(streams),
                              "--bytes", str(total)], capture_output=True, text=True, timeout=300)
        if out.returncode != 0:
            raise RuntimeError(f"tcp_load fetch failed: {out.stdout} {out.stderr}")
        m = re.search(r"bytes (\d+) seconds ([\d.e+-]+)", out.stdout)
        return int(m.group(1)) / float(m.group(2)) / 1e6

    def tcp(self):
        total = (256 if self.quick else 1024) * MIB
        socat_port = free_port()
        socat = self.start(["socat", f"TCP-LISTEN:{socat_port},bind=127.0.0.1,fork,reuseaddr,backlog=256",
                            f"TCP:127.0.0.1:{self.source_port}"])
        wait_listening(socat_port)
        for streams in (1, 64):
            direct = self.fetch(self.source_port, streams, total)
            via_socat = self.fetch(socat_port, streams, total)
            tunnel = self.fetch(self.public_tcp_port, streams, total)
            what = f"{streams} stream{'s' if streams > 1 else ''}, {total // MIB} MiB"
            self.row("TCP relay", what, tunnel, "MB/s", "direct loopback", direct)
            self.row("TCP relay", what, tunnel, "MB/s", "socat relay", via_socat)
        socat.stop()

    # ---- HTTP forwarding ----
    def wrk(self, url, conns, seconds):
        threads = min(2, conns)
        out = subprocess.run(["wrk", "-t", str(threads), "-c", str(conns), "-d", f"{seconds}s", "--latency", url],
                             capture_output=True, text=True, timeout=seconds + 60)
        text = out.stdout
        rps = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
        lat = {}
        for pct in ("50", "99"):
            m = re.search(rf"^\s+{pct}%\s+([\d.]+)(us|ms|s)\s*$", text, re.M)
            lat[pct] = float(m.group(1)) * {"us": 1e-3, "ms": 1.0, "s": 1e3}[m.group(2)]
        if re.search(r"Non-2xx or 3xx responses", text):
            raise RuntimeError(f"wrk saw failed requests on {url}:\n{text}")
        if m := re.search(r"Socket errors: .*", text):
            print(f"note: {url}, {conns} connections: {m.group(0)}", file=sys.stderr)
        return rps, lat["50"], lat["99"]

    def http(self):
        seconds = 2 if self.quick else 5
        for size, label in ((1024, "1 KiB"), (64 * 1024, "64 KiB"), (MIB, "1 MiB")):
            for conns in (1, 64):
                tunnel = self.wrk(f"http://127.0.0.1:{self.visitor_port}/bench/bytes?n={size}", conns, seconds)
                direct = self.wrk(f"http://127.0.0.1:{self.app_port}/bytes?n={size}", conns, seconds)
                what = f"{label}, {conns} conn"
                self.row("HTTP forwarding", what + " req/s", tunnel[0], "req/s", "direct", direct[0])
                self.row("HTTP forwarding", what + " p50", tunnel[1], "ms", "direct", direct[1])
                self.row("HTTP forwarding", what + " p99", tunnel[2], "ms", "direct", direct[2])

    def restart_client(self):
        self.client.stop()
        self.dev.wait_for(r"^client disconnected")
        self.client = self.start_client()
        self.dev.wait_for(rf"^tcp {self.source_port} ")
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

    def streaming_memory(self):
        self.restart_client()
        size = (256 if self.quick else 1024) * MIB
        peak = 0
        curl = subprocess.Popen(["curl", "-sS", "-o", "/dev/null", "-w", "%{size_download}",
                                 f"http://127.0.0.1:{self.visitor_port}/bench/bytes?n={size}"],
                                stdout=subprocess.PIPE, text=True)
        while curl.poll() is None:
            peak = max(peak, self.client.rss())
            time.sleep(0.02)
        got = int(curl.stdout.read() or 0)
        if got != size:
            raise RuntimeError(f"streamed response: {got} of {size} bytes")
        self.row("Memory (RSS)", f"client, peak while a {size // MIB} MiB answer streams", peak / MIB, "MiB",
                 "the answer's size", size / MIB)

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
            for step in (self.memory, self.tcp, self.http, self.streaming_memory, self.startup, self.size,
                         self.rewriting, self.websocket):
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
        order = ["TCP relay", "HTTP forwarding", "WS pass-through (in-process server)", "Rewriting", "Memory (RSS)",
                 "Start-up", "Binary size"]
        rows = sorted(self.rows, key=lambda r: order.index(r[0]) if r[0] in order else len(order))
        for group, what, value, unit, ref, ref_value, ratio in rows:
            refv = f"{ref_value:.{digits(ref_value)}f}" if ref else ""
            print(f"| {group} | {what} | {value:.{digits(value)}f} | {unit} | {ref} | {refv} | {ratio} |")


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
    args = ap.parse_args()
    for tool in ("wrk", "socat", "curl", "strip"):
        if not shutil.which(tool):
            sys.exit(f"suite.py: {tool} is missing (sudo ./scripts/install-deps installs it)")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 65536)), hard))
    suite = Suite(os.path.abspath(args.build), args.quick)
    suite.run()
    suite.print()


if __name__ == "__main__":
    main()
