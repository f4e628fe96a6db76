#!/usr/bin/env python3
"""Hostile clients against a local HTTP server, for run.sh.

attack.py PORT TOKEN PATH [PID]

Prints one line per attack: how long a fresh client waited for PATH while
the attack ran (max; for the crowds also median and p99 and how many fresh
clients were closed without an answer or answered 503), and, given the
server's PID, how far its resident memory rose above its idle figure. The last step (with PID) holds idle and slow
connections open, sends SIGTERM and prints how long the server took to end.
"""
import os
import resource
import signal
import socket
import sys
import threading
import time

port, token, path = int(sys.argv[1]), sys.argv[2], sys.argv[3]
# Room for the crowd of idle connections below.
_, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 16384), hard))
pid = int(sys.argv[4]) if len(sys.argv) > 4 else None


def rss_mb():
    if pid is None:
        return 0.0
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0.0


class PeakMemory:
    """Samples the server's memory every 20 ms while an attack runs."""

    def __init__(self):
        self.peak = rss_mb()
        self.running = True
        self.thread = threading.Thread(target=self.sample, daemon=True)
        self.thread.start()

    def sample(self):
        while self.running:
            self.peak = max(self.peak, rss_mb())
            time.sleep(0.02)

    def stop(self):
        self.running = False
        self.thread.join()
        return self.peak


def connect():
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def fresh_request():
    """One request on a new connection, read to the server's close: the
    milliseconds it took and the answer's status (0: closed without one)."""
    started = time.perf_counter()
    head = b""
    try:
        s = connect()
        s.settimeout(10)
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nX-App-Token: {token}\r\n"
                  "Connection: close\r\n\r\n".encode())
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            if len(head) < 12:
                head += chunk[:12]
        s.close()
    except OSError:
        return float("inf"), 0
    status = int(head[9:12]) if head.startswith(b"HTTP/1.") and head[9:12].isdigit() else 0
    return (time.perf_counter() - started) * 1000, status


def fresh_requests_ms(count=20, statuses=None):
    times = []
    for _ in range(count):
        took, status = fresh_request()
        times.append(took)
        if statuses is not None:
            statuses.append(status)
        time.sleep(0.05)
    return sorted(times)


def answers(statuses):
    unanswered = sum(1 for s in statuses if s == 0)
    busy = sum(1 for s in statuses if s == 503)
    return f"{unanswered}/{len(statuses)} closed unanswered, {busy} answered 503"


def fresh_requests_max_ms(count=20):
    return fresh_requests_ms(count)[-1]


def open_quietly(count, first=b""):
    sockets = []
    for _ in range(count):
        try:
            s = connect()
            if first:
                s.sendall(first)
            sockets.append(s)
        except OSError:
            break
    return sockets


def trickle(sockets, stop, every=3.0):
    """Slowloris: one more header byte on each connection every few seconds."""
    while not stop.wait(every):
        for s in sockets:
            try:
                s.send(b"x")
            except OSError:
                pass


def send_until_closed(first, chunk, seconds):
    """Streams bytes until the server closes or stops reading; returns bytes sent."""
    sent = 0
    try:
        s = connect()
        s.settimeout(2)
        s.sendall(first)
        deadline = time.time() + seconds
        while time.time() < deadline:
            s.sendall(chunk)
            sent += len(chunk)
        s.close()
    except OSError:
        pass
    return sent


def report(name, peak, idle, worst_ms):
    growth = f"{peak - idle:+8.1f} MB" if pid else "       -"
    print(f"{name:<34} fresh client max {worst_ms:8.1f} ms   memory {growth}", flush=True)


idle_mb = rss_mb()
report("no attack", idle_mb, idle_mb, fresh_requests_max_ms())

# 1000 idle connections and 100 slowloris connections, held together.
memory = PeakMemory()
idle = open_quietly(1000)
slow = open_quietly(100, f"GET {path} HTTP/1.1\r\nX-Slow: ".encode())
stop = threading.Event()
trickler = threading.Thread(target=trickle, args=(slow, stop), daemon=True)
trickler.start()
time.sleep(1)
worst = fresh_requests_max_ms()
report(f"{len(idle)} idle + {len(slow)} slowloris", memory.stop(), idle_mb, worst)
stop.set()
trickler.join()
for s in idle + slow:
    s.close()

# Crowds: idle connections that are reopened as soon as the server closes
# them, slowloris connections, and clients that asked for a large file and
# read it slowly (a small receive buffer, 1 KiB a second).
SLOW_READ = b"GET /bench-5m.png HTTP/1.1\r\nHost: 127.0.0.1\r\nX-App-Token: " + token.encode() + b"\r\n\r\n"


def open_slow_readers(count):
    sockets = []
    for _ in range(count):
        try:
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.connect(("127.0.0.1", port))
            s.sendall(SLOW_READ)
            sockets.append(s)
        except OSError:
            break
    return sockets


def read_slowly(sockets, stop):
    while not stop.wait(1.0):
        for s in sockets:
            try:
                s.setblocking(False)
                s.recv(1024)
            except OSError:
                pass


for count, kind in ((5000, "idle"), (10000, "idle"), (2100, "slowloris"), (2100, "slow readers")):
    memory = PeakMemory()
    first = f"GET {path} HTTP/1.1\r\nX-Slow: ".encode() if kind == "slowloris" else b""
    crowd = open_slow_readers(count) if kind == "slow readers" else open_quietly(count, first)
    stop = threading.Event()

    def reopen():
        while not stop.wait(0.2):
            for i, s in enumerate(crowd):
                try:
                    s.setblocking(False)
                    closed = s.recv(1) == b""
                except BlockingIOError:
                    closed = False
                except OSError:
                    closed = True
                if closed and not stop.is_set():
                    s.close()
                    try:
                        crowd[i] = connect()
                        if first:
                            crowd[i].sendall(first)
                    except OSError:
                        pass

    keeper = threading.Thread(target=read_slowly if kind == "slow readers" else reopen, args=(
        (crowd, stop) if kind == "slow readers" else ()), daemon=True)
    keeper.start()
    time.sleep(1)
    statuses = []
    times = fresh_requests_ms(100 if kind == "idle" else 75, statuses)
    name = f"{len(crowd)} {kind}" + (", reopened" if kind != "slow readers" else "")
    report(name, memory.stop(), idle_mb, times[-1])
    print(f"{'':<34} fresh client median {times[len(times) // 2]:6.1f} ms, p99 {times[int(len(times) * 0.99) - 1]:6.1f} ms;"
          f" {answers(statuses)}", flush=True)
    stop.set()
    keeper.join()
    for s in crowd:
        s.close()

# Two million small headers without the token, then headers without end.
memory = PeakMemory()
headers = b"a: b\r\n" * 2_000_000
done = threading.Event()
result = {}
attacker = threading.Thread(
    target=lambda: result.update(sent=send_until_closed(b"GET / HTTP/1.1\r\n", headers, 5)), daemon=True)
attacker.start()
worst = fresh_requests_max_ms(10)
attacker.join()
report(f"headers without end ({result['sent'] >> 20} MB taken)", memory.stop(), idle_mb, worst)

# 16 parallel 100 MB POSTs without the token.
memory = PeakMemory()
posts = [threading.Thread(target=send_until_closed, daemon=True,
                          args=(b"POST / HTTP/1.1\r\nContent-Length: 104857600\r\n\r\n", b"\0" * 65536, 5))
         for _ in range(16)]
for t in posts:
    t.start()
worst = fresh_requests_max_ms(10)
for t in posts:
    t.join()
report("16 x 100 MB POST", memory.stop(), idle_mb, worst)

if pid is not None:
    idle = open_quietly(1000)
    slow = open_quietly(100, f"GET {path} HTTP/1.1\r\nX-Slow: ".encode())
    stop = threading.Event()
    trickler = threading.Thread(target=trickle, args=(slow, stop, 0.1), daemon=True)
    trickler.start()
    started = time.perf_counter()
    os.kill(pid, signal.SIGTERM)
    while os.path.exists(f"/proc/{pid}") and time.perf_counter() - started < 30:
        try:
            with open(f"/proc/{pid}/status") as status:
                if any(line.startswith("State:") and "Z" in line for line in status):
                    break
        except OSError:
            break
        time.sleep(0.01)
    print(f"{'SIGTERM under attack':<34} ended after {time.perf_counter() - started:.2f} s", flush=True)
    stop.set()
    trickler.join()
    for s in idle + slow:
        s.close()
