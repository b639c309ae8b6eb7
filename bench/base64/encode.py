# Base64 of a file in 64 KiB reads with Python's base64 module: encode.py INPUT OUTPUT
import base64
import sys

with open(sys.argv[1], "rb") as src, open(sys.argv[2], "wb") as dst:
    carry = b""
    while True:
        block = src.read(65536)
        if not block:
            break
        data = carry + block
        cut = len(data) - len(data) % 3
        dst.write(base64.b64encode(data[:cut]))
        carry = data[cut:]
    dst.write(base64.b64encode(carry))
