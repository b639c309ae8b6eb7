"""select.select over COUNT connected datagram sockets of which the last holds one unread
datagram. Usage: python3 select_bench.py COUNT CALLS -> prints calls per second."""
import select
import socket
import sys
import time

count, calls = int(sys.argv[1]), int(sys.argv[2])
sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sink.bind(("127.0.0.1", 0))
sockets = []
for _ in range(count):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.connect(sink.getsockname())
    sockets.append(s)
sink.sendto(b"x", sockets[-1].getsockname())
time.sleep(0.05)
t0 = time.perf_counter()
for _ in range(calls):
    r, _, _ = select.select(sockets, [], [], 1)
    if r[0] is not sockets[-1]:
        raise SystemExit("not ready")
print("%.1f" % (calls / (time.perf_counter() - t0)))
