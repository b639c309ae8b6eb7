"""Python's http.client in the HTTP benchmarks.
    client.py small PORT PATH COUNT   COUNT GETs, each on a new connection
    client.py keep PORT PATH COUNT    COUNT GETs one after another on one kept connection
    client.py large PORT PATH         one GET, the body read in 64 KiB steps and dropped
    client.py gunzip PORT PATH        one GET asking for gzip, the body decompressed with zlib
                                      as it is read in 64 KiB steps (the decoded bytes counted)
Prints "seconds bytes"."""
import http.client
import sys
import time
import zlib

mode, port, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
count = int(sys.argv[4]) if len(sys.argv) > 4 else 1
total = 0
start = time.monotonic()
if mode == "small":
    for _ in range(count):
        connection = http.client.HTTPConnection("127.0.0.1", port)
        connection.request("GET", path)
        response = connection.getresponse()
        body = response.read()
        if response.status != 200:
            sys.exit("status %d" % response.status)
        total += len(body)
        connection.close()
elif mode == "keep":
    connection = http.client.HTTPConnection("127.0.0.1", port)
    for _ in range(count):
        connection.request("GET", path)
        response = connection.getresponse()
        body = response.read()
        if response.status != 200:
            sys.exit("status %d" % response.status)
        total += len(body)
    connection.close()
elif mode == "gunzip":
    connection = http.client.HTTPConnection("127.0.0.1", port)
    connection.request("GET", path, headers={"Accept-Encoding": "gzip"})
    response = connection.getresponse()
    if response.getheader("content-encoding") != "gzip":
        sys.exit("not gzip")
    decoder = zlib.decompressobj(31)
    while True:
        block = response.read(65536)
        if not block:
            break
        total += len(decoder.decompress(block))
    total += len(decoder.flush())
    if not decoder.eof:
        sys.exit("truncated")
    connection.close()
else:
    connection = http.client.HTTPConnection("127.0.0.1", port)
    connection.request("GET", path)
    response = connection.getresponse()
    while True:
        block = response.read(65536)
        if not block:
            break
        total += len(block)
    connection.close()
print("%.6f %d" % (time.monotonic() - start, total))
