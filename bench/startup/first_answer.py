#!/usr/bin/env python3
"""Starts one server and times, from exec, its first HTTP answer on
127.0.0.1:PORT (any status) and, optionally, the first standard-error line
that holds MARK; then ends it with SIGTERM. Prints two numbers in
milliseconds ("-" for a mark not asked for).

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
    mark = None if mark == "-" else mark.encode()
    start = time.perf_counter()
    child = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    os.set_blocking(child.stderr.fileno(), False)
    answered = marked = None
    pending = b""
    try:
        while (answered is None or (mark and marked is None)) and time.perf_counter() - start < TIMEOUT_S:
            if child.poll() is not None:
                sys.exit(f"{command[0]} ended with {child.returncode}")
            if answered is None and answers(port):
                answered = time.perf_counter()
            if mark and marked is None:
                ready, _, _ = select.select([child.stderr], [], [], 0.0005)
                if ready:
                    pending += child.stderr.read() or b""
                    if mark in pending:
                        marked = time.perf_counter()
                    pending = pending[-len(mark):]
            else:
                time.sleep(0.0005)
    finally:
        child.send_signal(signal.SIGTERM)
        try:
            child.wait(timeout=30)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()
    if answered is None or (mark and marked is None):
        sys.exit(f"{command[0]} did not answer within {TIMEOUT_S} s")
    ms = lambda t: f"{(t - start) * 1000:.1f}"
    print(ms(answered), ms(marked) if mark else "-")


if __name__ == "__main__":
    main()
