"""Python's http.client over ssl in the https benchmarks (the default context: verification
against the CAs in SSL_CERT_FILE).
    client.py small PORT PATH COUNT   COUNT GETs, each on a new connection
    client.py large PORT PATH         one GET, the body read in 64 KiB steps and dropped
Prints "seconds bytes"."""
import http.client
import ssl
import sys
import time

mode, port, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
count = int(sys.argv[4]) if len(sys.argv) > 4 else 1
context = ssl.create_default_context()
total = 0
start = time.monotonic()
if mode == "small":
    for _ in range(count):
        connection = http.client.HTTPSConnection("localhost", port, context=context)
        connection.request("GET", path)
        response = connection.getresponse()
        body = response.read()
        if response.status != 200:
            sys.exit("status %d" % response.status)
        total += len(body)
        connection.close()
else:
    connection = http.client.HTTPSConnection("localhost", port, context=context)
    connection.request("GET", path)
    response = connection.getresponse()
    while True:
        block = response.read(65536)
        if not block:
            break
        total += len(block)
    connection.close()
print("%.6f %d" % (time.monotonic() - start, total))
