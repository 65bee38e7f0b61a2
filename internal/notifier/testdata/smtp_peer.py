"""A loopback SMTP server for the e-mail sender's tests.

Prints "READY <port>" once it listens on --port, then writes one JSON line per
received message to --out: {"from", "rcpt", "data" (base64 of the raw
message)}. It runs until its standard input closes.
"""

import argparse
import base64
import hmac
import json
import ssl
import sys

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

USER = b"alerts"
PASSWORD = b"pa55 word"


class Handler:
    def __init__(self, out, refuse):
        self.out = out
        self.refuse = refuse

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address == self.refuse:
            return "550 5.1.1 no such user"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        with open(self.out, "a") as f:
            f.write(json.dumps({
                "from": envelope.mail_from,
                "rcpt": envelope.rcpt_tos,
                "data": base64.b64encode(envelope.original_content).decode(),
            }) + "\n")
        return "250 OK"


def authenticate(server, session, envelope, mechanism, auth_data):
    ok = isinstance(auth_data, LoginPassword) and auth_data.login == USER and auth_data.password == PASSWORD
    return AuthResult(success=ok)


class PeerSMTP(SMTP):
    async def auth_CRAM__MD5(self, server, args):
        challenge = b"<1896.697170952@localhost>"
        answer = await server.challenge_auth(challenge)
        if not isinstance(answer, bytes) or b" " not in answer:
            return AuthResult(success=False, handled=False)
        user, digest = answer.split(b" ", 1)
        want = hmac.new(PASSWORD, challenge, "md5").hexdigest().encode()
        return AuthResult(success=user == USER and hmac.compare_digest(digest, want), handled=False)

    async def auth_XTEST(self, server, args):
        return AuthResult(success=False, handled=False)


class PeerController(Controller):
    def __init__(self, handler, mechanisms, **kwargs):
        self.mechanisms = mechanisms
        super().__init__(handler, **kwargs)

    def factory(self):
        every = ["PLAIN", "LOGIN", "CRAM-MD5", "XTEST"]
        return PeerSMTP(self.handler, authenticator=authenticate,
                        auth_exclude_mechanism=[m for m in every if m not in self.mechanisms],
                        **self.SMTP_kwargs)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--out", required=True)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--mode", choices=["plain", "starttls", "ssl"], default="plain")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--auth", default="PLAIN,LOGIN,CRAM-MD5", help="mechanisms offered; 'none' announces no AUTH")
    p.add_argument("--refuse", default="")
    a = p.parse_args()

    ctx = None
    if a.cert:
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(a.cert, a.key)
    kwargs = {"hostname": "127.0.0.1", "port": a.port, "auth_require_tls": a.auth == "none"}
    if a.mode == "ssl":
        kwargs["ssl_context"] = ctx
    elif a.mode == "starttls":
        kwargs["tls_context"] = ctx
        kwargs["require_starttls"] = True
    mechanisms = [] if a.auth == "none" else a.auth.split(",")
    c = PeerController(Handler(a.out, a.refuse), mechanisms, **kwargs)
    c.start()
    print(f"READY {a.port}", flush=True)
    sys.stdin.read()
    c.stop()


if __name__ == "__main__":
    main()
