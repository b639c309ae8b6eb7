"""A scripted name server on 127.0.0.1 for the loop's lookups: answers every A query for a name
ending in ".slow.test" with 192.0.2.<n> (n: the name's first label's length) after DELAY
seconds; at once, names ending in ".six.test" with the AAAA record ::1 only, names ending in
".four.test" with the A record 127.0.0.1 only, and names ending in ".two.test" with A 127.0.0.1
and AAAA ::1; other record types of those names with no records, and every other query with
"no such name". Prints its port, then serves until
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


LOOPBACK6 = bytes(15) + b"\x01"


def answer(packet, peer):
    ident, flags = struct.unpack("!HH", packet[:4])
    end, labels = question_end(packet)
    name = ".".join(labels).lower()
    question = packet[12:end]
    qtype = struct.unpack("!H", packet[end - 4 : end - 2])[0]
    records = []
    if name.endswith(".slow.test"):
        if qtype == 1:
            time.sleep(delay)
            records.append((1, bytes([192, 0, 2, len(labels[0])])))
    elif name.endswith(".six.test"):
        if qtype == 28:
            records.append((28, LOOPBACK6))
    elif name.endswith(".four.test"):
        if qtype == 1:
            records.append((1, bytes([127, 0, 0, 1])))
    elif name.endswith(".two.test"):
        if qtype == 1:
            records.append((1, bytes([127, 0, 0, 1])))
        elif qtype == 28:
            records.append((28, LOOPBACK6))
    else:
        header = struct.pack("!HHHHHH", ident, 0x8183, 1, 0, 0, 0)
        sock.sendto(header + question, peer)
        return
    rrs = b"".join(
        b"\xc0\x0c" + struct.pack("!HHIH", kind, 1, 60, len(data)) + data for kind, data in records
    )
    header = struct.pack("!HHHHHH", ident, 0x8180, 1, len(records), 0, 0)
    sock.sendto(header + question + rrs, peer)


sock.settimeout(0.2)
end_at = time.time() + lifetime
while time.time() < end_at:
    try:
        packet, peer = sock.recvfrom(512)
    except socket.timeout:
        continue
    threading.Thread(target=answer, args=(packet, peer), daemon=True).start()
