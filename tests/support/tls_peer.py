"""Scripted TLS peers (Python's ssl) for what a real server will not do on demand.

    tls_peer.py MODE CERT KEY [DATA]

Listens on 127.0.0.1 (a port the system picks), prints that port, serves one connection and
exits; then it prints what it saw, one line each: "handshake ok" or "handshake failed", and
"data N" with the number of application bytes the client sent.
    record      handshake, then read what the client sends until it closes
    truncate    handshake, read one request (up to a blank line), send DATA, close the
                socket without close_notify
    clean       as truncate, but end with close_notify
    renegotiate TLS 1.2 (pyOpenSSL, which can ask for it): read one line, ask the client to
                renegotiate, send DATA, read again; prints "renegotiation refused" when the
                client refused, "renegotiated" when it went along
The peer gives up after 10 seconds whatever happens.
"""
import signal
import socket
import ssl
import sys

signal.alarm(10)
mode, cert, key = sys.argv[1:4]
data = sys.argv[4].encode("latin-1") if len(sys.argv) > 4 else b""


def renegotiate():
    from OpenSSL import SSL
    tls12 = SSL.Context(SSL.TLSv1_2_METHOD)
    tls12.use_certificate_chain_file(cert)
    tls12.use_privatekey_file(key)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print(listener.getsockname()[1], flush=True)
    raw, _ = listener.accept()
    conn = SSL.Connection(tls12, raw)
    conn.set_accept_state()
    conn.do_handshake()
    print("handshake ok")
    received = len(conn.recv(65536))
    try:
        conn.renegotiate()
        conn.do_handshake()
        conn.sendall(data)
        received += len(conn.recv(65536))
        conn.do_handshake()
        print("renegotiated" if conn.total_renegotiations() > 0 else "renegotiation pending")
    except SSL.Error as e:
        print("renegotiation refused" if "renegotiation" in str(e) else "failed %s" % e)
    raw.close()
    print("data", received, flush=True)
    sys.exit(0)


if mode == "renegotiate":
    renegotiate()

context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(1)
print(listener.getsockname()[1], flush=True)
raw, _ = listener.accept()
received = 0
try:
    conn = context.wrap_socket(raw, server_side=True)
    print("handshake ok")
except (ssl.SSLError, OSError) as e:
    print("handshake failed", e)
    conn = None
if conn is not None:
    try:
        if mode == "record":
            while True:
                got = conn.recv(65536)
                if not got:
                    break
                received += len(got)
        else:
            request = b""
            while b"\r\n\r\n" not in request:
                got = conn.recv(65536)
                if not got:
                    break
                request += got
            received = len(request)
            conn.sendall(data)
            if mode == "clean":
                conn.unwrap()
    except (ssl.SSLError, OSError):
        pass
    # Python's close frees the connection without sending close_notify.
    conn.close()
raw.close()
print("data", received, flush=True)
