"""A scripted SMTP server for what a real one will not do on demand.

    smtp_peer.py REPLY...

Listens on 127.0.0.1 (port chosen by the system, printed first), serves one connection and
exits. It sends the first REPLY as the greeting; then, for each further REPLY, it reads one
command line (or, after a reply starting with 354, the data up to the end-of-data line) and
answers with that REPLY. A REPLY is sent followed by CRLF; one starting with "!" is sent
without it (the rest of the text only) and the connection is closed at once; one starting with
"~" (the rest of the text and CRLF) goes out one byte every 0.1 s. When the replies
run out, it reads what else comes until the client closes. Finally it prints, as a Lua chunk,
what it received:

    return { commands = { "EHLO x", ... }, data = { "..." }, rest = "..." }

with the data blocks without their end-of-data line. Gives up after 10 seconds in any case.
"""
import signal
import socket
import sys
import time

signal.alarm(10)
replies = [r.encode("latin-1") for r in sys.argv[1:]]


def lua_string(data):
    out = []
    for byte in data:
        ch = chr(byte)
        if 32 <= byte < 127 and ch not in '"\\':
            out.append(ch)
        else:
            out.append("\\%d" % byte)
    return '"' + "".join(out) + '"'


class Reader:
    def __init__(self, conn):
        self.conn = conn
        self.buffer = b""

    def until(self, marker):
        """Bytes up to marker (removed), or None when the client closed first."""
        while marker not in self.buffer:
            chunk = self.conn.recv(65536)
            if not chunk:
                return None
            self.buffer += chunk
        data, self.buffer = self.buffer.split(marker, 1)
        return data

    def rest(self):
        data = self.buffer
        while True:
            chunk = self.conn.recv(65536)
            if not chunk:
                return data
            data += chunk


def send(conn, reply):
    """Sends a reply; returns False when it was the closing kind."""
    if reply.startswith(b"!"):
        conn.sendall(reply[1:])
        return False
    if reply.startswith(b"~"):
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            for byte in reply[1:] + b"\r\n":
                time.sleep(0.1)
                conn.sendall(bytes([byte]))
        except OSError:
            return False
        return True
    conn.sendall(reply + b"\r\n")
    return True


def main():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print(listener.getsockname()[1], flush=True)
    conn, _ = listener.accept()
    listener.close()
    reader = Reader(conn)
    commands, data = [], []
    open_ = send(conn, replies[0])
    last = replies[0]
    for reply in replies[1:]:
        if not open_:
            break
        if last.startswith(b"354"):
            block = reader.until(b"\r\n.\r\n")
            if block is None:
                break
            data.append(block)
        else:
            line = reader.until(b"\r\n")
            if line is None:
                break
            commands.append(line)
        open_ = send(conn, reply)
        last = reply
    # Half-close, then drain: closing with unread input would reset the connection and could
    # discard what the client has not read yet.
    # A client that gave up may have reset the connection already.
    try:
        conn.shutdown(socket.SHUT_WR)
        rest = reader.rest()
    except OSError:
        rest = reader.buffer
    conn.close()
    print("return { commands = { %s }, data = { %s }, rest = %s }" % (
        ", ".join(lua_string(c) for c in commands), ", ".join(lua_string(d) for d in data),
        lua_string(rest)))


main()
