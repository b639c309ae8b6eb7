"""A real FTP server (pyftpdlib) for the tests and benchmarks, on 127.0.0.1.

    ftp_server.py PORT HOME USER PASSWORD [PASSIVE_FIRST PASSIVE_LAST]

USER logs in with PASSWORD and full rights in HOME; passive data connections take ports from
PASSIVE_FIRST..PASSIVE_LAST when given. Runs until it is killed (the starter bounds it).
"""
import logging
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

port, home, user, password = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
logging.basicConfig(level=logging.WARNING)

authorizer = DummyAuthorizer()
authorizer.add_user(user, password, home, perm="elradfmwMT")


class Handler(FTPHandler):
    pass


Handler.authorizer = authorizer
if len(sys.argv) > 6:
    Handler.passive_ports = range(int(sys.argv[5]), int(sys.argv[6]) + 1)

server = FTPServer(("127.0.0.1", port), Handler)
server.serve_forever()
