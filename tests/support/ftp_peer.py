"""A scripted FTP server for what a real one will not do on demand.

    ftp_peer.py [NAME=VALUE ...]

Listens on 127.0.0.1 (a port the system picks), prints the port, serves one session and exits;
it gives up after 10 seconds whatever happens. Settings:
    login=331|230|332   reply to USER (default 331; PASS is always accepted)
    transfer=150|226    first reply to a transfer command (default 150)
    final=TEXT          reply after the data of a transfer answered 150
                        (default "226 transfer done")
    pasv_host=A.B.C.D   the address a PASV reply names (default 127.0.0.1)
    pasv_reply=TEXT     the whole PASV reply instead (no data listener is made)
    data=TEXT           what a download sends
    refuse=CODE         in an upload, the reply sent after the first bytes arrived; the rest of
                        the data is still read (and dropped)
    drop=1              with refuse: reset the data connection right after the reply
    slow=1              what a download sends and the final reply of a transfer go out one
                        byte every 0.1 s
    goodbye=N|gone      the reply to QUIT is only the first N bytes of "221 bye" and its
                        CRLF, then the session closes; "gone": the session closes right after
                        a transfer's final reply
When the session ends it prints every command line it received, then "stored BYTES SHA256"
for each upload.
"""
import hashlib
import signal
import socket
import struct
import sys
import time

signal.alarm(10)
settings = dict(arg.split("=", 1) for arg in sys.argv[1:])
login = settings.get("login", "331")
transfer = settings.get("transfer", "150")
final = settings.get("final", "226 transfer done")
data = settings.get("data", "").encode("latin-1")
slow = settings.get("slow") == "1"
goodbye = settings.get("goodbye")

listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(1)
print(listener.getsockname()[1], flush=True)
control, _ = listener.accept()
listener.close()
control.settimeout(8)
# Replies go out at once: held back by Nagle's rule until the client acknowledges the one
# before (up to 40 ms on loopback), a refusal would arrive after a fast upload has ended.
control.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
reader = control.makefile("rb")
seen, stored = [], []
data_listener, active_address = None, None


class Gone(Exception):
    """The session ends here, as goodbye=gone asks."""


def trickle(conn, data):
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    for byte in data:
        time.sleep(0.1)
        conn.sendall(bytes([byte]))


def reply(text):
    control.sendall(text.encode("latin-1") + b"\r\n")


def final_reply(text):
    if slow:
        trickle(control, text.encode("latin-1") + b"\r\n")
    else:
        reply(text)
    if goodbye == "gone":
        raise Gone()


def send_data(conn):
    if slow:
        trickle(conn, data)
    else:
        conn.sendall(data)


def open_data():
    if data_listener is not None:
        data_listener.settimeout(5)
        conn, _ = data_listener.accept()
        return conn
    return socket.create_connection(active_address, timeout=5)


def reset(conn):
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.close()


def download():
    conn = open_data()
    if transfer == "150":
        reply("150 opening data connection")
        send_data(conn)
        conn.close()
        final_reply(final)
    else:
        reply("226 transfer done")
        send_data(conn)
        conn.close()
        if goodbye == "gone":
            raise Gone()


def upload():
    conn = open_data()
    reply(transfer + (" opening data connection" if transfer == "150" else " transfer done"))
    digest, size = hashlib.sha256(), 0
    refuse = settings.get("refuse")
    if refuse:
        first = conn.recv(65536)
        digest.update(first)
        size += len(first)
        reply(refuse + " refused: insufficient storage")
        if settings.get("drop"):
            reset(conn)
            conn = None
    while conn is not None:
        chunk = conn.recv(65536)
        if not chunk:
            conn.close()
            break
        digest.update(chunk)
        size += len(chunk)
    stored.append("stored %d %s" % (size, digest.hexdigest()))
    if transfer == "150" and not refuse:
        final_reply(final)
    elif transfer != "150" and goodbye == "gone":
        raise Gone()


reply("220 scripted server ready")
try:
    while True:
        line = reader.readline()
        if not line:
            break
        line = line.decode("latin-1").rstrip("\r\n")
        seen.append(line)
        verb = line.split(" ", 1)[0].upper()
        argument = line[len(verb) + 1:]
        if verb == "USER":
            reply({"331": "331 password please", "230": "230 welcome",
                   "332": "332 need account for login"}[login])
        elif verb == "PASS":
            reply("230 welcome")
        elif verb == "TYPE":
            reply("200 type set")
        elif verb == "PASV":
            if "pasv_reply" in settings:
                reply(settings["pasv_reply"])
                continue
            data_listener = socket.socket()
            data_listener.bind(("127.0.0.1", 0))
            data_listener.listen(1)
            port = data_listener.getsockname()[1]
            host = settings.get("pasv_host", "127.0.0.1").replace(".", ",")
            reply("227 Entering Passive Mode (%s,%d,%d)" % (host, port // 256, port % 256))
        elif verb == "PORT":
            numbers = [int(n) for n in argument.split(",")]
            active_address = ("%d.%d.%d.%d" % tuple(numbers[:4]), numbers[4] * 256 + numbers[5])
            data_listener = None
            reply("200 port ok")
        elif verb in ("RETR", "LIST", "NLST"):
            download()
        elif verb in ("STOR", "APPE"):
            upload()
        elif verb == "QUIT":
            if goodbye is None:
                reply("221 bye")
            elif goodbye != "gone":
                control.sendall(b"221 bye\r\n"[:int(goodbye)])
            break
        else:
            reply("250 ok")
except Gone:
    pass
except (OSError, socket.timeout) as error:
    seen.append("error: %s" % error)
control.close()
for line in seen + stored:
    print(line)
