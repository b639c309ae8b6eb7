"""Scripted TCP peers for what one test process cannot do by itself.

    peer.py MODE [ARGS...]

Listening modes print the port they listen on (127.0.0.1, chosen by the system), serve one
connection and exit:
    send-close DATA   send DATA, then close
    reset [DATA]      send DATA, then close with SO_LINGER 0 so the kernel sends a reset
    dribble DATA      send DATA one byte at a time, 5 ms apart, then close
    silent            never send; wait for the client to close
    reset-reading N   read N bytes, then reset the connection while the client still sends
    half-close DATA   send DATA and shut down the sending side, then read until the client
                      closes; prints the count received and whether it was the pattern
    stall SECONDS     read nothing for SECONDS, then read until the client closes; prints
                      the count received and whether it was the pattern
Connecting mode (prints its argument port back so the caller reads a line either way):
    connect-late PORT DELAY DATA   connect, wait DELAY seconds, send DATA, close
Every peer gives up after 10 seconds whatever happens.
"""
import signal
import socket
import struct
import sys
import time

signal.alarm(10)
mode, args = sys.argv[1], sys.argv[2:]


def announce(port):
    print(port, flush=True)


def serve():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    announce(listener.getsockname()[1])
    conn, _ = listener.accept()
    listener.close()
    return conn


PATTERN = bytes(i % 251 for i in range(251 + (1 << 16)))


def read_pattern(conn):
    """Reads until the peer closes; the count and whether byte i was i % 251 throughout."""
    count, intact = 0, True
    while True:
        data = conn.recv(1 << 16)
        if not data:
            return count, intact
        start = count % 251
        intact = intact and data == PATTERN[start:start + len(data)]
        count += len(data)


def reset(conn):
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.close()


def data_arg(index=0):
    return args[index].encode("latin-1") if len(args) > index else b""


if mode == "send-close":
    conn = serve()
    conn.sendall(data_arg())
    conn.close()
elif mode == "reset":
    conn = serve()
    conn.sendall(data_arg())
    time.sleep(0.05)
    reset(conn)
elif mode == "reset-reading":
    conn = serve()
    wanted = int(args[0])
    while wanted > 0:
        data = conn.recv(min(wanted, 1 << 16))
        if not data:
            break
        wanted -= len(data)
    reset(conn)
elif mode == "half-close":
    conn = serve()
    conn.sendall(data_arg())
    conn.shutdown(socket.SHUT_WR)
    print(*read_pattern(conn), flush=True)
    conn.close()
elif mode == "stall":
    conn = serve()
    time.sleep(float(args[0]))
    print(*read_pattern(conn), flush=True)
    conn.close()
elif mode == "dribble":
    conn = serve()
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    for byte in data_arg():
        conn.send(bytes([byte]))
        time.sleep(0.005)
    conn.close()
elif mode == "silent":
    conn = serve()
    while conn.recv(65536):
        pass
    conn.close()
elif mode == "connect-late":
    port, delay = int(args[0]), float(args[1])
    announce(port)
    conn = socket.create_connection(("127.0.0.1", port))
    time.sleep(delay)
    conn.sendall(data_arg(2))
    conn.close()
else:
    sys.exit("unknown mode " + mode)
