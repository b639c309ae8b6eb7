"""The Python client of the TCP benchmarks, with the standard library's socket module:
    client.py MODE PORT AMOUNT   (modes as in client.c)
Prints "seconds count peak_rss_kib"; the count is what it checked."""
import os
import socket
import sys
import time


def peak_rss_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return -1


def bulk_receive(c, amount):
    total = 0
    while True:
        chunk = c.recv(65536)
        if not chunk:
            return total
        total += len(chunk)


def bulk_send(c, amount):
    block = b"s" * 65536
    left = amount
    while left > 0:
        size = min(left, len(block))
        c.sendall(block if size == len(block) else block[:size])
        left -= size
    c.shutdown(socket.SHUT_WR)
    return int(c.makefile("rb").readline())


def count_lines(c, amount):
    reader = c.makefile("rb")
    lines = 0
    while reader.readline():
        lines += 1
    return lines


def ping_pong(c, amount):
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    reader = c.makefile("rb")
    ping = b"0123456789abcde\n"
    for done in range(amount):
        c.sendall(ping)
        if reader.readline() != ping:
            return done
    return amount


def receive_everything(c, amount):
    parts = []
    while True:
        chunk = c.recv(1 << 20)
        if not chunk:
            break
        parts.append(chunk)
    return len(b"".join(parts))


RUN = {"recv": bulk_receive, "send": bulk_send, "lines": count_lines,
       "pingpong": ping_pong, "all": receive_everything}


def main():
    mode, port, amount = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    c = socket.create_connection((os.environ.get("BENCH_HOST", "127.0.0.1"), port))
    start = time.monotonic()
    count = RUN[mode](c, amount)
    elapsed = time.monotonic() - start
    c.close()
    print("%.6f %d %d" % (elapsed, count, peak_rss_kib()))
    sys.exit(0 if count == amount else 1)


main()
