"""One FTP transfer with Python's ftplib, the peer of client.lua:
    ftplib_client.py get|put URL FILE
retrbinary into a file, storbinary from a file, each at ftplib's default block size."""
import ftplib
import sys
from urllib.parse import unquote, urlsplit


def main():
    mode, url, path = sys.argv[1:4]
    parts = urlsplit(url)
    ftp = ftplib.FTP()
    ftp.connect(parts.hostname, parts.port or 21)
    ftp.login(unquote(parts.username or "anonymous"), unquote(parts.password or ""))
    remote = unquote(parts.path.lstrip("/"))
    if mode == "get":
        with open(path, "wb") as out:
            ftp.retrbinary("RETR " + remote, out.write)
    elif mode == "put":
        with open(path, "rb") as source:
            ftp.storbinary("STOR " + remote, source)
    else:
        sys.exit("usage: ftplib_client.py get|put URL FILE")
    ftp.quit()


main()
