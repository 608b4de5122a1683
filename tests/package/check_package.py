#!/usr/bin/env python3
"""Checks the Debian package of the client as a user's system would take it.

    check_package.py DEB BUILD_DIR

- lintian finds no error; apt could install it here (a simulation: the
  machine's own system is not touched);
- the package holds exactly the files it should, owned by root, with their
  modes;
- it installs into a throwaway root with dpkg, where systemd-analyze verifies
  an instance of the unit template, and it removes and purges cleanly;
- the installed client runs as the unit runs it: its options from an env
  file, its key from a credential directory, against the dev server of
  BUILD_DIR, with a request through the tunnel to the demo application, and
  tells a notification socket READY=1, STATUS= and STOPPING=1.
(A real instance under systemd is systemd_instance_test.sh's.)
"""
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tarfile
import tempfile
import time
import urllib.request

DEB, BUILD = sys.argv[1], sys.argv[2]
UNIT = "ferrowyn-client@.service"
failures = []


def check(ok, what):
    print(("  ok   " if ok else "  FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


def run(*cmd, text=True, **kw):
    return subprocess.run(cmd, capture_output=True, text=text, **kw)


# ---- the package as a file ----
lint = run("lintian", "--fail-on", "error", DEB)
check(lint.returncode == 0, "lintian: no errors\n" + lint.stdout.strip())
sim = run("apt-get", "-s", "-qq", "install", os.path.abspath(DEB))
check(sim.returncode == 0, "apt-get -s install: its dependencies are met here " + sim.stderr.strip())

listing = run("dpkg-deb", "--fsys-tarfile", DEB, text=False).stdout
with tempfile.TemporaryFile() as f:
    f.write(listing)
    f.seek(0)
    with tarfile.open(fileobj=f) as tar:
        members = {m.name.removeprefix("./").rstrip("/"): m for m in tar.getmembers()}
files = {n: m for n, m in members.items() if m.isfile()}
docs = sorted("usr/share/doc/ferrowyn-client/docs/" + n for n in os.listdir("docs"))
expected = sorted([
    "usr/bin/ferrowyn-client",
    "lib/systemd/system/" + UNIT,
    "usr/share/doc/ferrowyn-client/README.md",
    "usr/share/doc/ferrowyn-client/copyright",
    "usr/share/doc/ferrowyn-client/changelog.gz",
    "usr/share/doc/ferrowyn-client/examples/tunnel.env",
] + docs)
check(sorted(files) == expected, "the files: " + " ".join(sorted(set(files) ^ set(expected))))
check(all(m.uname == "root" and m.gname == "root" for m in members.values()), "everything owned by root")
check(files["usr/bin/ferrowyn-client"].mode == 0o755, "the client is 0755")
check(all(m.mode == 0o644 for n, m in files.items() if n != "usr/bin/ferrowyn-client"), "the other files are 0644")
check("etc/ferrowyn-client" in members and members["etc/ferrowyn-client"].isdir(), "/etc/ferrowyn-client exists")

# ---- installed into a throwaway root ----
root = tempfile.mkdtemp(prefix="ferrowyn-root-")
work = tempfile.mkdtemp(prefix="ferrowyn-package-")
procs = []
try:
    for d in ("var/lib/dpkg/info", "var/lib/dpkg/updates", "var/log"):
        os.makedirs(os.path.join(root, d))
    open(os.path.join(root, "var/lib/dpkg/status"), "w").close()
    # The libraries are the machine's: their packages are not in the root.
    dpkg = ["dpkg", "--root=" + root, "--force-script-chrootless", "--force-depends"]
    r = run(*dpkg, "-i", DEB)
    check(r.returncode == 0, "dpkg --root -i" + ("" if r.returncode == 0 else " " + r.stderr.strip()))
    client = os.path.join(root, "usr/bin/ferrowyn-client")
    out = run("file", "-b", client).stdout
    check("stripped" in out and "not stripped" not in out, "the installed client is stripped: " + out.strip())

    # systemd-analyze verifies an instance, with the machine's units beside
    # it in the root (the targets it names).
    units = os.path.join(root, "lib/systemd/system")
    check_units = tempfile.mkdtemp(prefix="ferrowyn-units-")
    verify_root = os.path.join(check_units, "root")
    shutil.copytree(root, verify_root, symlinks=True)
    vunits = os.path.join(verify_root, "lib/systemd/system")
    for name in os.listdir("/lib/systemd/system"):
        src = os.path.join("/lib/systemd/system", name)
        if not os.path.exists(os.path.join(vunits, name)) and os.path.isfile(src):
            shutil.copy(src, vunits, follow_symlinks=False)
    shutil.copy(os.path.join(units, UNIT), os.path.join(vunits, "ferrowyn-client@check.service"))
    r = run("systemd-analyze", "verify", "--root=" + verify_root, "ferrowyn-client@check.service")
    check(r.returncode == 0 and not r.stderr.strip(), "systemd-analyze verify " + r.stderr.strip())
    r = run("systemd-analyze", "security", "--offline=yes", "--root=" + verify_root, "ferrowyn-client@check.service")
    score = re.search(r"Overall exposure level for \S+: ([\d.]+)", r.stdout + r.stderr)
    check(score is not None and float(score.group(1)) <= 2.0,
          "systemd-analyze security: exposure " + (score.group(1) if score else "?") + " (at most 2.0)")
    shutil.rmtree(check_units)

    # ---- the installed client, run as the unit runs it ----
    devserver = subprocess.Popen([os.path.join(BUILD, "ferrowyn-devserver"), "--key", "package-key-8642",
                                  "--port", "0", "--http-port", "0"], stdout=subprocess.PIPE, text=True)
    procs.append(devserver)
    control = devserver.stdout.readline().split()[1].removeprefix("ws://").removesuffix("/ws")
    visitors = devserver.stdout.readline().split()[1]
    app = subprocess.Popen([os.path.join(BUILD, "ferrowyn-demo-app"), "--port", "0"], stdout=subprocess.PIPE, text=True)
    procs.append(app)
    app_port = app.stdout.readline().strip().rsplit(":", 1)[1].rstrip("/")

    etc = os.path.join(work, "etc")
    os.makedirs(etc)
    with open(os.path.join(etc, "demo.env"), "w") as f:
        f.write(f"# as /etc/ferrowyn-client/demo.env\nFERROWYN_OPTIONS=--server {control} --port {app_port} --no-p2p\n"
                "FERROWYN_INSPECT=127.0.0.1:0\n")
    creds = os.path.join(work, "credentials")
    os.makedirs(creds, mode=0o700)
    key_file = os.path.join(creds, "ferrowyn-key")
    with open(key_file, "w") as f:
        f.write("package-key-8642\n")
    os.chmod(key_file, 0o400)
    notify_path = os.path.join(work, "notify")
    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    notify.bind(notify_path)
    notify.settimeout(15)

    # systemd's reading of the env file and of "$FERROWYN_OPTIONS" (split at
    # white space) in ExecStart; the environment systemd gives a unit.
    env_vars = {}
    for line in open(os.path.join(etc, "demo.env")):
        line = line.strip()
        if line and not line.startswith("#"):
            k, v = line.split("=", 1)
            env_vars[k] = v
    exec_start = next(l for l in open(os.path.join(units, UNIT)) if l.startswith("ExecStart="))
    argv = [root + exec_start.split("=", 1)[1].split()[0]] + env_vars["FERROWYN_OPTIONS"].split()
    runtime = os.path.join(work, "run")
    os.makedirs(runtime, mode=0o700)
    env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "CREDENTIALS_DIRECTORY": creds, "NOTIFY_SOCKET": notify_path,
           "XDG_RUNTIME_DIR": runtime, **env_vars}
    client_proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    procs.append(client_proc)

    datagrams = []
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and not any("READY=1" in d for d in datagrams):
        try:
            datagrams.append(notify.recv(4096).decode())
        except socket.timeout:
            break
    check(any(d.startswith("READY=1\nSTATUS=已就绪 " + visitors.rstrip("/")) for d in datagrams),
          "READY=1 with its status: " + repr(datagrams))
    check(any(d.startswith("STATUS=正在连接 ") for d in datagrams[:1]), "the first status: connecting")

    with urllib.request.urlopen(visitors + "api/hello", timeout=10) as answer:
        body = answer.read().decode()
        check(answer.status == 200 and body != "", "a request through the tunnel: " + body[:60])

    # The inspector's token file is in the unit's runtime directory, the
    # user's alone, and goes with the client.
    tokens = os.listdir(runtime)
    check(len(tokens) == 1 and tokens[0].startswith("ferrowyn-inspect-")
          and os.stat(os.path.join(runtime, tokens[0])).st_mode & 0o777 == 0o600,
          "the inspector's token file in the runtime directory: " + repr(tokens))

    client_proc.send_signal(signal.SIGTERM)
    try:
        out, err = client_proc.communicate(timeout=10)
    except subprocess.TimeoutExpired:
        client_proc.kill()
        out, err = client_proc.communicate()
    check(client_proc.returncode == 0, f"stopped with 0 ({client_proc.returncode}) {err.strip()}")
    check(notify.recv(4096).decode() == "STOPPING=1\nSTATUS=正在关闭", "STOPPING=1 with the stop")
    check(out.endswith("\n  已关闭\n"), "the closing line")
    check("package-key-8642" not in out + err, "the key is never printed")
    check(os.listdir(runtime) == [], "the token file went with the client")
    check("  [检查器] 本地检查器: http://127.0.0.1:" in out and "(令牌见文件 " + runtime in out,
          "the inspector's line names the file, not the token")
    notify.close()

    # ---- removed, then purged ----
    r = run(*dpkg, "-r", "ferrowyn-client")
    check(r.returncode == 0, "dpkg --root -r " + r.stderr.strip())
    left = [os.path.relpath(os.path.join(d, n), root) for d, _, names in os.walk(root) for n in names
            if not os.path.relpath(os.path.join(d, n), root).startswith("var/lib/dpkg")]
    check(left == [], "nothing left after removal: " + " ".join(left))
    r = run(*dpkg, "--purge", "ferrowyn-client")
    check(r.returncode == 0, "dpkg --root --purge " + r.stderr.strip())
    leftdirs = [os.path.relpath(d, root) for d, _, _ in os.walk(root)
                if not os.path.relpath(d, root).startswith("var")]
    check(leftdirs == ["."], "no directory left after purging: " + " ".join(leftdirs))
finally:
    for p in procs:
        if p.poll() is None:
            p.kill()
            p.wait()
    shutil.rmtree(root, ignore_errors=True)
    shutil.rmtree(work, ignore_errors=True)

if failures:
    print(f"package check: {len(failures)} failed", flush=True)
    sys.exit(1)
print("package check: ok", flush=True)
