"""Datagram round trips against the echo peer: ROUNDS times send SIZE bytes on a connected
socket and wait for the reply. Usage: python3 udp_rtt.py PORT ROUNDS SIZE."""
import socket
import sys
import time

port, rounds, size = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.connect(("127.0.0.1", port))
message = b"x" * size
t0 = time.perf_counter()
for _ in range(rounds):
    s.send(message)
    if len(s.recv(8192)) != size:
        raise SystemExit("short reply")
print("%.1f" % (rounds / (time.perf_counter() - t0)))
