#!/usr/bin/env python3
"""The whole program against a page that loads it, at full scale: the
program's peak memory (VmHWM) and how long SIGTERM takes to end it.

  unshare -n sh -c 'ip link set lo up && bench/page_load/run.py build/app/quorvane globals reply calls targets'

The program binds 127.0.0.1:8080, so run it in a network namespace of its
own as above. Scenarios (each started on a fresh folder):
  globals  200 SetGlobalVar calls of 15 MB under different keys, three at a time
  reply    one raw DevTools call whose reply is 100 MB
  calls    20,000 unawaited raw calls, half never answered, then a flood
           that goes on through SIGTERM
  targets  500 pages (targets) open in the controlled browser
--runs N repeats each scenario; every run prints one line of figures.
"""
import argparse
import http.server
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

# Inside an async function of a step: `cdp` calls the raw DevTools bridge,
# `session` is a session of the page's own, and `report(text)` ends the run.
ATTACH = (
    "const cdp = window.external.CDP; "
    "const targets = await cdp('Target.getTargets'); "
    "const page = targets.result.targetInfos.find(t => t.type === 'page' && t.url === location.href); "
    "const session = (await cdp('Target.attachToTarget', { targetId: page.targetId, flatten: true }))"
    ".result.sessionId; "
    "const report = text => fetch('/seen?what=' + encodeURIComponent(text)); "
    "const never = () => cdp('Runtime.evaluate', { expression: 'new Promise(() => {})', awaitPromise: true },"
    " session); "
)

SCENARIOS = {
    "globals": (
        "const value = 'v'.repeat(15000000); let kept = 0; const refusals = new Set(); "
        "const set = i => window.external.SetGlobalVar('g' + i, value).then(() => kept++, "
        "e => refusals.add(String(e).replace(/ \\d+ kept$/, ''))); "
        "for (let i = 0; i < 200; i += 3) await Promise.all([i, i + 1, i + 2].filter(k => k < 200).map(set)); "
        "await report('kept ' + kept + ', refused: ' + [...refusals].join(' / '));"
    ),
    "reply": (
        "let outcome; try { const r = await cdp('Runtime.evaluate', "
        "{ expression: \"'x'.repeat(100000000)\", returnByValue: true }, session); "
        "outcome = 'answered ' + JSON.stringify(r).slice(0, 60); } catch (e) { outcome = String(e); } "
        "await report(outcome);"
    ),
    "calls": (
        "const calls = []; let settled = 0; "
        "for (let i = 0; i < 20000; i++) calls.push(cdp('Browser.getVersion').then(() => settled++, () => settled++)); "
        "for (let i = 0; i < 20000; i++) calls.push(never().then(() => settled++, () => settled++)); "
        "await Promise.all(calls); "
        "for (let i = 0; i < 20000; i++) never(); "
        "setInterval(() => { for (let i = 0; i < 1000; i++) never(); }, 100); "
        "await report('settled ' + settled);"
    ),
    "targets": (
        "for (let i = 0; i < 500; i += 10) await Promise.all([...Array(10).keys()].map(() => "
        "cdp('Target.createTarget', { url: 'about:blank' }))); "
        "const all = await cdp('Target.getTargets'); "
        "await report('pages ' + all.result.targetInfos.filter(t => t.type === 'page').length);"
    ),
}


class Site(http.server.ThreadingHTTPServer):
    """Serves a blank page and keeps what the page reports to /seen."""

    def __init__(self):
        self.seen = None
        self.seen_event = threading.Event()
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                url = urllib.parse.urlparse(self.path)
                if url.path == "/seen":
                    site.seen = urllib.parse.parse_qs(url.query).get("what", [""])[0]
                    site.seen_event.set()
                body = b"<!DOCTYPE html><html><head><title>p</title></head><body>page</body></html>"
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        super().__init__(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def url(self):
        return "http://127.0.0.1:%d/" % self.server_address[1]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def processes_naming(text):
    """The ids of processes whose command line holds `text` (the browser the program left)."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == os.getpid():
            continue
        try:
            with open("/proc/%s/cmdline" % name, "rb") as f:
                if text.encode() in f.read():
                    found.append(int(name))
        except OSError:
            pass
    return found


def status_kb(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


def run_once(exe, name, timeout):
    folder = tempfile.mkdtemp(prefix="quorvane-bench-")
    try:
        for entry in os.listdir(os.path.dirname(exe)):
            if entry == os.path.basename(exe) or entry.endswith(".so"):
                shutil.copy2(os.path.join(os.path.dirname(exe), entry), folder)
        os.makedirs(os.path.join(folder, "home"))
        os.makedirs(os.path.join(folder, "run"), mode=0o700)
        site = Site()
        with open(os.path.join(folder, "config.ini"), "w", newline="") as f:
            f.write("[Browser]\r\nSaveLog=0\r\nUserAgent=\r\nTimeout=600000\r\nPort=%d\r\n" % free_port())
        with open(os.path.join(folder, "cmd.txt"), "w", newline="") as f:
            f.write(site.url() + "\r\n(async () => { " + ATTACH + SCENARIOS[name] + " })()\r\n")
        home = os.path.join(folder, "home")
        env = {
            "HOME": home, "XDG_RUNTIME_DIR": os.path.join(folder, "run"),
            "XDG_CONFIG_HOME": home + "/.config", "XDG_DATA_HOME": home + "/.local/share",
            "XDG_CACHE_HOME": home + "/.cache", "PATH": "/usr/bin:/bin", "QT_QPA_PLATFORM": "offscreen",
            "QTWEBENGINE_DISABLE_SANDBOX": "1", "QTWEBENGINE_CHROMIUM_FLAGS": "--disable-gpu",
        }
        program_exe = os.path.join(folder, os.path.basename(exe))
        output = open(os.path.join(folder, "output.txt"), "w")
        program = subprocess.Popen([program_exe], env=env, stdout=output, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 60
        while not os.path.exists(os.path.join(folder, "run", os.path.basename(exe) + ".sock")):
            if time.monotonic() > deadline or program.poll() is not None:
                raise RuntimeError("the program did not start")
            time.sleep(0.05)
        post = subprocess.run([program_exe, "--post", "WM_APP_INITCDP"], env=env, stdout=output,
                              stderr=subprocess.STDOUT, timeout=120)
        if post.returncode != 0:
            raise RuntimeError("--post failed: %d" % post.returncode)
        if not site.seen_event.wait(timeout):
            raise RuntimeError("no report within %d s" % timeout)
        peak_kb = status_kb(program.pid, "VmHWM")
        start = time.monotonic()
        program.send_signal(signal.SIGTERM)
        code = program.wait(30)
        took_ms = (time.monotonic() - start) * 1000
        site.shutdown()
        print("%-8s peak %4d MB  SIGTERM %5.0f ms  exit %d  load %s  page: %s" % (
            name, peak_kb // 1024, took_ms, code, os.getloadavg()[0], site.seen), flush=True)
    finally:
        for pid in processes_naming(folder + "/"):
            os.kill(pid, signal.SIGKILL)
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("exe", help="the program, e.g. build/app/quorvane")
    parser.add_argument("scenarios", nargs="+", choices=sorted(SCENARIOS))
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--timeout", type=int, default=900, help="seconds the page may take")
    args = parser.parse_args()
    for _ in range(args.runs):
        for name in args.scenarios:
            run_once(os.path.abspath(args.exe), name, args.timeout)


if __name__ == "__main__":
    sys.exit(main())
