"""A proxy that opens one CONNECT tunnel: connect_proxy.py [refuse]

Listens on 127.0.0.1 (a port the system picks), prints that port, and serves one connection:
reads the CONNECT request, connects to the host and port it names (loopback only, as the
tests use it), answers 200 and relays bytes both ways until either side closes; then prints
the request's head. With "refuse" it answers 403 instead. Gives up after 10 seconds.
"""
import select
import signal
import socket
import sys

signal.alarm(10)
refuse = len(sys.argv) > 1 and sys.argv[1] == "refuse"
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(1)
print(listener.getsockname()[1], flush=True)
client, _ = listener.accept()
head = b""
while b"\r\n\r\n" not in head:
    got = client.recv(1)
    if not got:
        break
    head += got
target = head.split(b" ")[1].decode()
host, _, port = target.rpartition(":")
if refuse or host not in ("localhost", "127.0.0.1"):
    client.sendall(b"HTTP/1.1 403 Forbidden\r\ncontent-length: 0\r\n\r\n")
else:
    upstream = socket.create_connection(("127.0.0.1", int(port)))
    client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
    ends = [client, upstream]
    open_ends = True
    while open_ends:
        ready, _, _ = select.select(ends, [], [], 10)
        if not ready:
            break
        for end in ready:
            data = end.recv(65536)
            if not data:
                open_ends = False
                break
            (upstream if end is client else client).sendall(data)
    upstream.close()
client.close()
sys.stdout.write(head.decode("latin-1"))
