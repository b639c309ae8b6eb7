"""select.select over COUNT connected sockets of which the last has unread data: TCP
connections to the peer on PEER (which writes to the last one), or without PEER datagram
sockets connected to a local sink that sends to the last one.
Usage: python3 select_bench.py COUNT CALLS [PEER] -> prints calls per second."""
import select
import socket
import sys
import time

count, calls = int(sys.argv[1]), int(sys.argv[2])
peer = int(sys.argv[3]) if len(sys.argv) > 3 else None
sockets = []
if peer:
    for _ in range(count):
        sockets.append(socket.create_connection(("127.0.0.1", peer)))
else:
    sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sink.bind(("127.0.0.1", 0))
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        s.connect(sink.getsockname())
        sockets.append(s)
    sink.sendto(b"x", sockets[-1].getsockname())
time.sleep(0.2)
t0 = time.perf_counter()
for _ in range(calls):
    r, _, _ = select.select(sockets, [], [], 1)
    if r[0] is not sockets[-1]:
        raise SystemExit("not ready")
print("%.1f" % (calls / (time.perf_counter() - t0)))
