"""Scripted HTTP peers for what a real server will not do on demand.

    http_peer.py MODE [ARGS...]

Each mode listens on 127.0.0.1 (a port the system picks), prints that port, serves its
connections one after another and exits; then it prints every request it read, each as a line
"=== LENGTH" followed by the request's bytes, so the caller can check what the client sent.
    respond REPLY...     one connection per REPLY: read the request (head and any body), send
                         REPLY, close
    silent               read the request and never answer; wait for the client to close
    proxy PORT           one connection: read the request, forward it to 127.0.0.1:PORT with
                         the absolute URI turned into a path, relay the answer, close
    keep CONN...         keep-alive connections: the Nth connection accepted plays the Nth
                         CONN, its replies separated by "{then}", each sent after reading a
                         request ("{drop}": read it and close without a byte of answer); when
                         its replies run out (or the client closes) the connection is closed.
                         Connections are served at once, each in a thread of its own; the
                         peer ends when no connection came for a second after the last one.
                         Any beyond the CONNs are read and answered 500, so that a request
                         sent again shows in the list
A reply may hold "{port}", replaced by the peer's own port (for redirects back to itself), and
"{slow}": what follows it goes out one byte every 0.1 s.
Every peer gives up after 10 seconds whatever happens.
"""
import re
import signal
import socket
import sys
import time

signal.alarm(10)
mode, args = sys.argv[1], sys.argv[2:]
requests = []


def receive(conn):
    """What the next read gives; b"" also when the client reset the connection."""
    try:
        return conn.recv(65536)
    except ConnectionResetError:
        return b""


def read_request(conn):
    """The request's head and its body (by content-length or chunked), as the client sent it
    until it ended the body or closed the connection."""
    data = b""
    while b"\r\n\r\n" not in data:
        got = receive(conn)
        if not got:
            return data
        data += got
    head, _, body = data.partition(b"\r\n\r\n")
    length = re.search(rb"(?im)^content-length:\s*(\d+)", head)
    chunked = re.search(rb"(?im)^transfer-encoding:\s*chunked", head)
    while True:
        if length and len(body) >= int(length.group(1)):
            break
        if chunked and (body.endswith(b"0\r\n\r\n")):
            break
        if not length and not chunked:
            break
        got = receive(conn)
        if not got:
            break
        body += got
    return head + b"\r\n\r\n" + body


def finish(conn, reply=b""):
    """Sends reply and closes after the client has seen everything, so no unread data is left
    to cause a reset. A client that stops reading early and closes is no failure of the peer."""
    try:
        reply, _, slow = reply.partition(b"{slow}")
        conn.sendall(reply)
        if slow:
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            for byte in slow:
                time.sleep(0.1)
                conn.sendall(bytes([byte]))
        conn.shutdown(socket.SHUT_WR)
        conn.settimeout(2)
        while conn.recv(65536):
            pass
    except OSError:
        pass
    conn.close()


def play(conn, replies, port, lock):
    """One kept connection: a reply for each request read; the last goes out with the close."""
    last = b""
    for i, reply in enumerate(replies):
        request = read_request(conn)
        if not request:
            break
        with lock:
            requests.append(request)
        if reply == "{drop}":
            break
        data = reply.replace("{port}", str(port)).encode("latin-1")
        if i == len(replies) - 1:
            last = data
            break
        try:
            conn.sendall(data)
        except OSError:
            break
    finish(conn, last)


def serve_kept(listener, port):
    import threading
    lock = threading.Lock()
    scripts = [conn.split("{then}") for conn in args]
    extra = ["HTTP/1.1 500 Unexpected\r\ncontent-length: 0\r\n\r\n"]
    threads = []
    while True:
        if threads:
            listener.settimeout(1)
        try:
            conn, _ = listener.accept()
        except socket.timeout:
            break
        conn.settimeout(None)
        replies = scripts[len(threads)] if len(threads) < len(scripts) else extra
        thread = threading.Thread(target=play, args=(conn, replies, port, lock))
        thread.start()
        threads.append(thread)
    for thread in threads:
        thread.join()


def main():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    port = listener.getsockname()[1]
    print(port, flush=True)
    if mode == "respond":
        for reply in args:
            conn, _ = listener.accept()
            requests.append(read_request(conn))
            finish(conn, reply.replace("{port}", str(port)).encode("latin-1"))
    elif mode == "silent":
        conn, _ = listener.accept()
        requests.append(read_request(conn))
        while conn.recv(65536):
            pass
        conn.close()
    elif mode == "proxy":
        conn, _ = listener.accept()
        request = read_request(conn)
        requests.append(request)
        forwarded = re.sub(rb"^(\S+) http://[^/ ]*", rb"\1 ", request, count=1)
        upstream = socket.create_connection(("127.0.0.1", int(args[0])))
        upstream.sendall(forwarded)
        while True:
            got = upstream.recv(65536)
            if not got:
                break
            conn.sendall(got)
        upstream.close()
        finish(conn)
    elif mode == "keep":
        serve_kept(listener, port)
    else:
        sys.exit("unknown mode " + mode)
    listener.close()
    out = sys.stdout.buffer
    for request in requests:
        out.write(b"=== %d\n" % len(request) + request)
    out.flush()


main()
