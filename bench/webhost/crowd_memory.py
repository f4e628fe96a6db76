#!/usr/bin/env python3
"""What a crowd of slow readers leaves behind in a local HTTP server.

crowd_memory.py PORT TOKEN PID [COUNT] [HOLD_S]

Asks once for /bench-5m.png (so the server has met the file), takes the
server's resident memory (VmRSS of PID) as its idle figure, then opens COUNT
connections (default 2100) that each ask for the 5 MB file and read it 1 KiB
a second through a 4 KiB receive buffer, holds them HOLD_S seconds (default
5) and closes them all at once. Prints the idle figure, the peak while the
crowd was there and the figures 1, 5 and 10 s after it left.
"""
import resource
import socket
import sys
import threading
import time

port, token, pid = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
count = int(sys.argv[4]) if len(sys.argv) > 4 else 2100
hold = float(sys.argv[5]) if len(sys.argv) > 5 else 5.0
_, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 16384), hard))
REQUEST = (f"GET /bench-5m.png HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nX-App-Token: {token}\r\n\r\n").encode()


def rss_mb():
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def whole_answer():
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(REQUEST.replace(b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n"))
        while s.recv(1 << 20):
            pass


whole_answer()
time.sleep(1)
idle = rss_mb()

peak = idle
sampling = True


def sample():
    global peak
    while sampling:
        peak = max(peak, rss_mb())
        time.sleep(0.02)


sampler = threading.Thread(target=sample, daemon=True)
sampler.start()
crowd = []
for _ in range(count):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    s.sendall(REQUEST)
    s.setblocking(False)
    crowd.append(s)
ends = time.time() + hold
while time.time() < ends:
    for s in crowd:
        try:
            s.recv(1024)
        except OSError:
            pass
    time.sleep(1.0)
sampling = False
sampler.join()
for s in crowd:
    s.close()
left = time.time()
after = {}
for mark in (1, 5, 10):
    time.sleep(max(0.0, left + mark - time.time()))
    after[mark] = rss_mb()
print(f"{count} slow readers of 5 MB, held {hold:g} s: idle {idle:.1f} MB, peak {peak:.1f} MB (+{peak - idle:.1f}),"
      f" after they left: 1 s {after[1] - idle:+.1f} MB, 5 s {after[5] - idle:+.1f} MB, 10 s {after[10] - idle:+.1f} MB",
      flush=True)
