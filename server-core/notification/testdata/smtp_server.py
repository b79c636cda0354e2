#!/usr/bin/python3
"""A real SMTP server for the e-mail tests, built on aiosmtpd.

Listens on --host at a free port and prints "PORT <n>" once it accepts connections. Every
message received and every AUTH attempt is appended to --log as one JSON line, so the test can
see what arrived and how (over TLS, authenticated or not). Runs until killed.

Modes:
  --tls CERT KEY   offer STARTTLS with this certificate
  --auth USER:PASS accept AUTH PLAIN/LOGIN for this account
  --auth-plaintext also offer AUTH before STARTTLS (a careless server)
  --no-ehlo        refuse EHLO so that clients fall back to HELO
  --smtputf8       offer SMTPUTF8 (8BITMIME is always offered)
"""

import argparse
import warnings
import asyncio
import json
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult

warnings.simplefilter("ignore", DeprecationWarning)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--log", required=True)
    ap.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    ap.add_argument("--auth")
    ap.add_argument("--auth-plaintext", action="store_true")
    ap.add_argument("--no-ehlo", action="store_true")
    ap.add_argument("--smtputf8", action="store_true")
    args = ap.parse_args()

    def record(entry):
        with open(args.log, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")

    class Handler:
        async def handle_DATA(self, server, session, envelope):
            record({
                "event": "message",
                "mail_from": envelope.mail_from,
                "mail_options": envelope.mail_options,
                "rcpt_tos": envelope.rcpt_tos,
                "content": envelope.original_content.decode("utf-8", "replace"),
                "tls": session.ssl is not None,
                "login": session.auth_data or "",
                "authenticated": bool(session.authenticated),
            })
            return "250 OK"

    def authenticator(server, session, envelope, mechanism, auth_data):
        login = auth_data.login.decode("utf-8", "replace")
        password = auth_data.password.decode("utf-8", "replace")
        ok = args.auth is not None and f"{login}:{password}" == args.auth
        record({"event": "auth", "mechanism": mechanism, "login": login,
                "tls": session.ssl is not None, "ok": ok})
        # handled=False: the server itself answers a refusal ("535 5.7.8 ...").
        return AuthResult(success=ok, handled=False, auth_data=login)

    class Server(SMTP):
        async def smtp_EHLO(self, hostname):
            if args.no_ehlo:
                await self.push("502 5.5.2 Error: command not recognized")
                return
            await super().smtp_EHLO(hostname)

    tls_context = None
    if args.tls:
        tls_context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls_context.load_cert_chain(args.tls[0], args.tls[1])

    def factory():
        return Server(
            Handler(),
            hostname="mail.test",
            enable_SMTPUTF8=args.smtputf8,
            tls_context=tls_context,
            authenticator=authenticator if args.auth else None,
            auth_require_tls=not args.auth_plaintext,
        )

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    server = loop.run_until_complete(loop.create_server(factory, host=args.host, port=0))
    port = server.sockets[0].getsockname()[1]
    sys.stdout.write(f"PORT {port}\n")
    sys.stdout.flush()
    loop.run_forever()


if __name__ == "__main__":
    main()
