"""A scripted name server on 127.0.0.1 for the loop's lookups: answers every A query for a name
ending in ".slow.test" with 192.0.2.<n> (n: the name's first label's length) after DELAY
seconds, and every other query with "no such name". Prints its port, then serves until
LIFETIME seconds have passed.
    dns_peer.py DELAY LIFETIME"""
import socket
import struct
import sys
import threading
import time

delay = float(sys.argv[1])
lifetime = float(sys.argv[2])

sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind(("127.0.0.1", 0))
print(sock.getsockname()[1], flush=True)


def question_end(packet):
    at = 12
    labels = []
    while packet[at]:
        labels.append(packet[at + 1 : at + 1 + packet[at]].decode("ascii", "replace"))
        at += 1 + packet[at]
    return at + 5, labels  # the zero byte, then type and class


def answer(packet, peer):
    ident, flags = struct.unpack("!HH", packet[:4])
    end, labels = question_end(packet)
    name = ".".join(labels).lower()
    question = packet[12:end]
    qtype = struct.unpack("!H", packet[end - 4 : end - 2])[0]
    if name.endswith(".slow.test") and qtype == 1:
        time.sleep(delay)
        rr = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 60, 4) + bytes([192, 0, 2, len(labels[0])])
        header = struct.pack("!HHHHHH", ident, 0x8180, 1, 1, 0, 0)
        sock.sendto(header + question + rr, peer)
    else:
        header = struct.pack("!HHHHHH", ident, 0x8183, 1, 0, 0, 0)
        sock.sendto(header + question, peer)


sock.settimeout(0.2)
end_at = time.time() + lifetime
while time.time() < end_at:
    try:
        packet, peer = sock.recvfrom(512)
    except socket.timeout:
        continue
    threading.Thread(target=answer, args=(packet, peer), daemon=True).start()
