"""A real FTP server (pyftpdlib) for the tests and benchmarks, on 127.0.0.1 (or HOST).

    ftp_server.py [--host HOST] [--tls CERT KEY] PORT HOME USER PASSWORD [PASSIVE_FIRST PASSIVE_LAST]

USER logs in with PASSWORD and full rights in HOME; passive data connections take ports from
PASSIVE_FIRST..PASSIVE_LAST when given. With --tls the server is explicit FTPS (pyftpdlib's
TLS_FTPHandler, needing pyOpenSSL) and demands TLS on the control and the data connections.
Runs until it is killed (the starter bounds it).
"""
import logging
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

host = "127.0.0.1"
if sys.argv[1] == "--host":
    host = sys.argv[2]
    del sys.argv[1:3]
tls = None
if sys.argv[1] == "--tls":
    tls = sys.argv[2:4]
    del sys.argv[1:4]
port, home, user, password = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
logging.basicConfig(level=logging.WARNING)

authorizer = DummyAuthorizer()
authorizer.add_user(user, password, home, perm="elradfmwMT")


if tls:
    from pyftpdlib.handlers import TLS_FTPHandler

    class Handler(TLS_FTPHandler):
        certfile, keyfile = tls
        tls_control_required = True
        tls_data_required = True
else:
    class Handler(FTPHandler):
        pass


Handler.authorizer = authorizer
if len(sys.argv) > 6:
    Handler.passive_ports = range(int(sys.argv[5]), int(sys.argv[6]) + 1)

server = FTPServer((host, port), Handler)
server.serve_forever()
