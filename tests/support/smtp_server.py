"""A real SMTP server (aiosmtpd) on 127.0.0.1 for the tests, the benchmark and the demo.

    smtp_server.py PORT [--host HOST] [--store DIR] [--auth USER:PASSWORD]
                   [--mechanisms LOGIN,PLAIN]
                   [--starttls CERT:KEY | --implicit CERT:KEY]

With --store, message N is written to DIR as N.eml (the data as the server holds it, after it
removed the dot-stuffing) and then N.env (lines "from ADDR", "to ADDR" for each recipient, and
"auth USER" when the session authenticated), both before the server accepts the message, so
a client that saw the 250 finds them. With --auth, mail needs AUTH with those credentials
(offered without TLS: the peer is on loopback); --mechanisms limits what AUTH offers.
--starttls offers STARTTLS with that certificate and key and demands it before anything but
EHLO, AUTH included; --implicit speaks TLS from the first byte.
Runs until killed.
"""
import argparse
import asyncio
import os
import ssl
import warnings

from aiosmtpd.smtp import SMTP, AuthResult

warnings.simplefilter("ignore")


class StoringHandler:
    def __init__(self, store):
        self.store = store
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        if self.store:
            self.count += 1
            base = os.path.join(self.store, str(self.count))
            with open(base + ".eml", "wb") as f:
                f.write(envelope.original_content)
            lines = ["from " + envelope.mail_from]
            lines += ["to " + to for to in envelope.rcpt_tos]
            if session.authenticated:
                lines.append("auth " + str(session.auth_data))
            with open(base + ".env.tmp", "w") as f:
                f.write("\n".join(lines) + "\n")
            os.rename(base + ".env.tmp", base + ".env")
        return "250 OK"


def authenticator_for(user, password):
    def authenticate(server, session, envelope, mechanism, auth_data):
        login = auth_data.login.decode("utf-8", "replace")
        given = auth_data.password.decode("utf-8", "replace")
        if login == user and given == password:
            return AuthResult(success=True, auth_data=mechanism + " " + login)
        return AuthResult(success=False, handled=False)
    return authenticate


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--store")
    parser.add_argument("--auth")
    parser.add_argument("--mechanisms")
    parser.add_argument("--starttls")
    parser.add_argument("--implicit")
    args = parser.parse_args()
    context = None
    if args.starttls or args.implicit:
        cert, key = (args.starttls or args.implicit).split(":", 1)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)

    options = {"hostname": "localhost"}
    if args.auth:
        user, password = args.auth.split(":", 1)
        options.update(authenticator=authenticator_for(user, password), auth_required=True,
                       auth_require_tls=bool(args.starttls))
        if args.mechanisms:
            offered = set(args.mechanisms.split(","))
            options["auth_exclude_mechanism"] = [m for m in ("LOGIN", "PLAIN") if m not in offered]
    if args.starttls:
        options.update(tls_context=context, require_starttls=True)
    handler = StoringHandler(args.store)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    loop.run_until_complete(
        loop.create_server(lambda: SMTP(handler, **options), args.host, args.port,
                           ssl=context if args.implicit else None))
    loop.run_forever()


if __name__ == "__main__":
    main()
