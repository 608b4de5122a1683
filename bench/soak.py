#!/usr/bin/env python3
"""A soak run: the real binaries on loopback under mixed traffic for a while,
with the channel dropped every 30 s (the dev server killed with SIGKILL and
started again on the same ports), recording the client's resident memory
and open file descriptors over time.

    soak.py BUILD_DIR [--minutes N] [--drop-every SECONDS]

BUILD_DIR holds a Release build (bench/run builds one; bench/soak builds it
and calls this). Traffic, all through the tunnel: wrk with 16 connections on
a small answer, a loop of 4 MB downloads checked byte by byte, a loop of TCP
relay fetches. Prints one line per sample and a summary: the growth from the
first sample after the warm-up to the last, and the peak.
"""
import argparse
import os
import secrets
import signal
import subprocess
import sys
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from suite import Proc, free_port  # noqa: E402

MIB = 1 << 20


def pattern(n):
    """The demo application's /bytes body: byte i is i mod 251."""
    block = bytes(range(251))
    return (block * (n // 251 + 1))[:n]


class Soak:
    def __init__(self, build, minutes, drop_every):
        self.build = build
        self.seconds = minutes * 60
        self.drop_every = drop_every
        self.key = secrets.token_hex(16)
        self.procs = []
        self.stop = threading.Event()
        self.counts = {"downloads": 0, "download_errors": 0, "fetches": 0, "fetch_errors": 0, "corrupt": 0}
        self.lock = threading.Lock()

    def bin(self, name):
        path = os.path.join(self.build, name)
        return path if os.path.exists(path) else os.path.join(self.build, "bench", name)

    def start(self, args):
        p = Proc(args)
        self.procs.append(p)
        return p

    def start_server(self):
        self.dev = self.start([self.bin("ferrowyn-devserver"), "--key", self.key, "--port", str(self.control_port),
                               "--http-port", str(self.visitor_port), "--code", "soak",
                               "--tcp-port-base", str(self.tcp_port)])
        self.dev.wait_for(r"^visitors http://")

    def count(self, what):
        with self.lock:
            self.counts[what] += 1

    def downloads(self):
        want = pattern(4_000_000)
        while not self.stop.is_set():
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{self.visitor_port}/soak/bytes?n=4000000",
                                            timeout=30) as r:
                    body = r.read()
                if body == want:
                    self.count("downloads")
                else:
                    self.count("corrupt" if len(body) == len(want) else "download_errors")
            except Exception:
                self.count("download_errors")
                time.sleep(0.2)

    def fetches(self):
        while not self.stop.is_set():
            r = subprocess.run([self.bin("ferrowyn_tcp_load"), "fetch", "--port", str(self.tcp_port), "--streams", "1",
                                "--bytes", str(8 * MIB)], capture_output=True, text=True, timeout=120)
            self.count("fetches" if r.returncode == 0 else "fetch_errors")
            if r.returncode != 0:
                time.sleep(0.2)

    def sample(self):
        pid = self.client.p.pid
        fds = len(os.listdir(f"/proc/{pid}/fd"))
        return self.client.rss(), fds

    def run(self):
        self.control_port, self.visitor_port = free_port(), free_port()
        self.tcp_port = free_port()
        self.app = self.start([self.bin("ferrowyn-demo-app"), "--port", "0"])
        _, m = self.app.wait_for(r"listening http://[\d.]+:(\d+)/")
        app_port = m.group(1)
        source = self.start([self.bin("ferrowyn_tcp_load"), "source"])
        _, m = source.wait_for(r"^listening (\d+)")
        source_port = m.group(1)
        self.start_server()
        self.client = self.start([self.bin("ferrowyn-client"), "--key", self.key, "--server",
                                  f"127.0.0.1:{self.control_port}", "--host", "127.0.0.1", "--port", app_port,
                                  "--no-p2p", "--tcp-ports", source_port])
        self.dev.wait_for(r"^tcp ")
        wrk = subprocess.Popen(["wrk", "-t1", "-c16", f"-d{self.seconds}s",
                                f"http://127.0.0.1:{self.visitor_port}/soak/api/hello"],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        workers = [threading.Thread(target=self.downloads, daemon=True),
                   threading.Thread(target=self.fetches, daemon=True)]
        for w in workers:
            w.start()

        start = time.monotonic()
        next_drop = start + self.drop_every
        samples = []
        drops = 0
        print(f"{'t (s)':>6} {'RSS (KiB)':>10} {'fds':>5}", flush=True)
        while time.monotonic() - start < self.seconds:
            time.sleep(5)
            now = time.monotonic()
            if now >= next_drop:
                self.dev.p.send_signal(signal.SIGKILL)
                self.dev.p.wait()
                self.procs.remove(self.dev)
                self.start_server()
                self.dev.wait_for(r"^tcp ", timeout=30)
                drops += 1
                next_drop = now + self.drop_every
            rss, fds = self.sample()
            samples.append((now - start, rss, fds))
            print(f"{now - start:6.0f} {rss // 1024:10d} {fds:5d}", flush=True)
        self.stop.set()
        wrk_out = wrk.communicate(timeout=60)[0]
        for w in workers:
            w.join(timeout=130)

        warm = [s for s in samples if s[0] >= 60] or samples
        first, last = warm[0], warm[-1]
        print()
        print(f"duration {self.seconds} s, channel dropped {drops} times")
        print(f"client RSS after warm-up {first[1] // 1024} KiB, at the end {last[1] // 1024} KiB "
              f"(growth {(last[1] - first[1]) // 1024} KiB), peak {max(s[1] for s in samples) // 1024} KiB")
        print(f"client fds after warm-up {first[2]}, at the end {last[2]}, peak {max(s[2] for s in samples)}")
        print(f"traffic: {self.counts}")
        for line in wrk_out.splitlines():
            if "Requests/sec" in line or "requests in" in line or "Non-2xx" in line or "Socket errors" in line:
                print("wrk:", line.strip())
        return 0 if self.counts["corrupt"] == 0 else 1

    def close(self):
        for p in reversed(self.procs):
            p.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--minutes", type=float, default=10)
    ap.add_argument("--drop-every", type=float, default=30)
    a = ap.parse_args()
    soak = Soak(a.build, a.minutes, a.drop_every)
    try:
        return soak.run()
    finally:
        soak.close()


if __name__ == "__main__":
    sys.exit(main())
