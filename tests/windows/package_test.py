#!/usr/bin/env python3
"""The zip for Windows users (scripts/package-windows): made from a build,
it holds exactly the program, the README (and docs/), and a notice naming
each linked component's licence; made again, it is the same; unpacked, the
program runs under Wine and prints the usage of the version in its name.

    tests/windows/package_test.py [WIN_BUILD_DIR]    (default build-win)

Run by scripts/test-windows, under Wine with WINEPREFIX set."""
import os
import re
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

root = Path(__file__).resolve().parents[2]
build = Path(sys.argv[1] if len(sys.argv) > 1 else root / "build-win").resolve()
# The dependency prefix that the build was configured with.
prefix = re.search(r"^FERROWYN_WINDOWS_DEPS:PATH=(.+)$", (build / "CMakeCache.txt").read_text(), re.M).group(1)

# Each notice and text that shows its licence; for the components built from
# Debian's source packages, Debian's copyright file comes after upstream's.
MIT = "Permission is hereby granted, free of charge"
notices = {
    "openssl": ["Apache License", "Upstream-Name: OpenSSL"],
    "re2": ["Redistribution and use in source and binary forms", "Upstream-Name: RE2", "BSD"],
    "pugixml": [MIT, "Upstream-Name: pugixml"],
    "zlib": ["zlib", "This software is provided 'as-is'"],
    "boost": ["Boost Software License"],
    "nlohmann-json": ["nlohmann", "Expat", MIT],
    "mingw-w64": ["winpthreads", "mingw-w64"],
    "gcc-runtime": ["GCC RUNTIME LIBRARY EXCEPTION"],
    "uplot": ["Leon Sorokin", MIT],
}


def fail(message):
    sys.exit(f"package_test: {message}")


def package(outdir):
    run = subprocess.run([root / "scripts/package-windows", outdir], env=dict(os.environ, WIN_BUILD_DIR=str(build)),
                         capture_output=True, text=True, timeout=120)
    if run.returncode != 0:
        fail(f"scripts/package-windows exited {run.returncode}:\n{run.stderr}")
    zips = list(Path(outdir).iterdir())
    if len(zips) != 1 or not (m := re.fullmatch(r"ferrowyn-client-(.+)-windows-x86_64\.zip", zips[0].name)):
        fail(f"wanted one ferrowyn-client-VERSION-windows-x86_64.zip in the folder, found {[z.name for z in zips]}")
    return zips[0], m.group(1)


def run_under_wine(exe, scratch):
    """exe --help's exit status and standard error. The output goes to files,
    not pipes: Wine's services, when this starts them, inherit it and live
    on. A start that Wine failed (an error before the program wrote anything)
    is tried again, as scripts/lib/wine-run does; a program that ran is never
    run twice."""
    out, err = scratch / "stdout", scratch / "stderr"
    for _ in range(3):
        with open(out, "wb") as o, open(err, "wb") as e:
            status = subprocess.run(["wine", exe, "--help"], cwd=exe.parent, stdout=o, stderr=e,
                                    stdin=subprocess.DEVNULL, timeout=60).returncode
        if status == 0 or out.stat().st_size or err.stat().st_size:
            break
    return status, err.read_text("utf-8", "replace")


with tempfile.TemporaryDirectory() as tmp:
    tmp = Path(tmp)
    (tmp / "a").mkdir()
    (tmp / "b").mkdir()
    made, version = package(tmp / "a")
    again, _ = package(tmp / "b")
    if made.read_bytes() != again.read_bytes():
        fail("the zip differs when made again from the same build")

    top = made.stem
    expected = {f"{top}/ferrowyn-client.exe", f"{top}/README.md"}
    expected |= {f"{top}/licenses/{name}.txt" for name in notices}
    if (root / "docs").is_dir():
        expected |= {f"{top}/{p.relative_to(root).as_posix()}" for p in (root / "docs").rglob("*") if p.is_file()}
    with zipfile.ZipFile(made) as z:
        names = [i.filename for i in z.infolist()]
        if set(names) != expected or len(names) != len(expected):
            fail(f"unexpected entries:\n  extra {sorted(set(names) - expected)}\n"
                 f"  missing {sorted(expected - set(names))}\n  all {names}")
        if z.read(f"{top}/README.md") != (root / "README.md").read_bytes():
            fail("README.md in the zip is not the project's")
        for name, phrases in notices.items():
            text = z.read(f"{top}/licenses/{name}.txt").decode("utf-8", "replace")
            missing = [p for p in phrases if p not in text]
            if missing:
                fail(f"licenses/{name}.txt ({len(text)} characters) lacks {missing}")
            for path in (str(root), str(build), prefix):
                if path in text:
                    fail(f"licenses/{name}.txt names the build's path {path}")
        z.extractall(tmp / "unpacked")

    exe = tmp / "unpacked" / top / "ferrowyn-client.exe"
    status, usage = run_under_wine(exe, tmp)
    if version != subprocess.run([root / "scripts/lib/package-version"], capture_output=True, text=True).stdout.strip():
        fail(f"the zip's version {version} is not the checkout's")
    client_version = re.search(r'Version = "([^"]*)"', (root / "src/client/version.h").read_text()).group(1)
    first = f"Tunnel Client v{client_version} ("
    if status != 0 or not any(line.startswith(first) for line in usage.splitlines()):
        fail(f"the unpacked ferrowyn-client.exe --help exited {status}, wanted 0 and a line "
             f"starting {first!r}; it wrote:\n{usage}")

print(f"package_test: ok ({made.name})")
