#!/usr/bin/env python3
"""Starts one server and times, from exec, its first HTTP answer on
127.0.0.1:PORT (any status) and, optionally, the first standard-error line
that holds MARK (several marks: one a line of MARK, each timed); then ends it
with SIGTERM. Prints the numbers in milliseconds ("-" for no mark asked for).

    first_answer.py PORT MARK|- COMMAND...
"""
import os
import select
import signal
import socket
import subprocess
import sys
import time

TIMEOUT_S = 60


def answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
            s.sendall(b"GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")
            return s.recv(5).startswith(b"HTTP/")
    except OSError:
        return False


def main():
    port, mark, command = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
    marks = [] if mark == "-" else [m.encode() for m in mark.split("\n")]
    keep = max((len(m) for m in marks), default=0)
    start = time.perf_counter()
    child = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    os.set_blocking(child.stderr.fileno(), False)
    answered = None
    marked = {}
    pending = b""
    try:
        while (answered is None or len(marked) < len(marks)) and time.perf_counter() - start < TIMEOUT_S:
            if child.poll() is not None:
                sys.exit(f"{command[0]} ended with {child.returncode}")
            if answered is None and answers(port):
                answered = time.perf_counter()
            if len(marked) < len(marks):
                ready, _, _ = select.select([child.stderr], [], [], 0.0005)
                if ready:
                    pending += child.stderr.read() or b""
                    now = time.perf_counter()
                    for m in marks:
                        if m not in marked and m in pending:
                            marked[m] = now
                    pending = pending[-keep:]
            else:
                time.sleep(0.0005)
    finally:
        child.send_signal(signal.SIGTERM)
        try:
            child.wait(timeout=30)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()
    if answered is None or len(marked) < len(marks):
        sys.exit(f"{command[0]} did not answer within {TIMEOUT_S} s")
    ms = lambda t: f"{(t - start) * 1000:.1f}"
    print(ms(answered), " ".join(ms(marked[m]) for m in marks) if marks else "-")


if __name__ == "__main__":
    main()
