"""Sends COUNT mails of about SIZE bytes to 127.0.0.1:PORT with smtplib, one connection each,
and prints the seconds taken. bench/smtp/send.py PORT COUNT SIZE"""
import smtplib
import sys
import time

port, count, size = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
line = ("0123456789abcdefghijklmnopqrstuvwxyz" * 3)[:76] + "\r\n"
body = line * (size // len(line))
text = ("From: <bench@example.test>\r\nTo: <sink@example.test>\r\nSubject: bench\r\n\r\n"
        + body).encode("ascii")

start = time.time()
for _ in range(count):
    client = smtplib.SMTP("127.0.0.1", port, local_hostname="bench.example.test")
    client.sendmail("<bench@example.test>", ["<sink@example.test>"], text)
    client.quit()
print(time.time() - start)
