"""The Python reference for the echo run: the same server over selectors (epoll).
    echo_server.py COUNT [LIMIT]"""
import resource
import selectors
import socket
import sys

count = int(sys.argv[1])
limit = float(sys.argv[2]) if len(sys.argv) > 2 else 60


def rss_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])


server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen(4096)
server.setblocking(False)
print(server.getsockname()[1], flush=True)
base = rss_kib("VmRSS")
sel = selectors.DefaultSelector()
sel.register(server, selectors.EVENT_READ)
pending = {}
accepted = opened = moved = 0


def drop(conn):
    global opened
    sel.unregister(conn)
    pending.pop(conn, None)
    conn.close()
    opened -= 1


def flush(conn):
    global moved
    data = pending[conn]
    try:
        n = conn.send(data)
    except BlockingIOError:
        n = 0
    except OSError:
        drop(conn)
        return
    moved += n
    if n == len(data):
        del pending[conn]
        sel.modify(conn, selectors.EVENT_READ)
    else:
        pending[conn] = data[n:]
        sel.modify(conn, selectors.EVENT_READ | selectors.EVENT_WRITE)


while accepted < count or opened > 0:
    events = sel.select(limit)
    if not events:
        break
    for key, mask in events:
        conn = key.fileobj
        if conn is server:
            while True:
                try:
                    client, _ = server.accept()
                except BlockingIOError:
                    break
                client.setblocking(False)
                sel.register(client, selectors.EVENT_READ)
                accepted += 1
                opened += 1
            continue
        if mask & selectors.EVENT_READ:
            try:
                data = conn.recv(8192)
            except BlockingIOError:
                data = None
            except OSError:
                data = b""
            if data:
                pending[conn] = pending.get(conn, b"") + data
                flush(conn)
            elif data == b"":
                drop(conn)
                continue
        if mask & selectors.EVENT_WRITE and conn in pending:
            flush(conn)

print("peak_kib=%d base_kib=%d connections=%d bytes=%d"
      % (rss_kib("VmHWM"), base, accepted, moved), flush=True)
