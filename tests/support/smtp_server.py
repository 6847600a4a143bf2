#!/usr/bin/env python3
"""A loopback SMTP server for the alert tests, on Debian's aiosmtpd.

Listens on 127.0.0.1 and a port the system picks, which it prints as
"port <n>" on the first line of standard output. With --mode starttls it
offers STARTTLS and refuses mail and AUTH before it; with --mode tls it
speaks TLS from the first byte (smtps). Either way it takes AUTH PLAIN and
LOGIN for one user and refuses mail without it. With --mode plain it offers
no TLS at all (and takes AUTH without it), as a server a client must refuse. Each accepted message is
written to the spool folder as <n>.eml, with X-Envelope-From and
X-Envelope-To lines before the message, renamed into place once complete.
Ends when standard input closes, or on SIGTERM.
"""

import argparse
import asyncio
import logging
import os
import signal
import ssl
import sys
import warnings

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", choices=["starttls", "tls", "plain"], required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--spool", required=True)
    args = parser.parse_args()
    # AUTH over implicit TLS looks to aiosmtpd like AUTH without TLS.
    warnings.simplefilter("ignore")
    logging.getLogger("mail.log").setLevel(logging.ERROR)

    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(args.cert, args.key)
    starttls = args.mode == "starttls"
    count = 0

    class Spool:
        async def handle_DATA(self, server, session, envelope):
            nonlocal count
            count += 1
            path = os.path.join(args.spool, "%04d.eml" % count)
            head = "X-Envelope-From: %s\r\nX-Envelope-To: %s\r\n" % (
                envelope.mail_from, ", ".join(envelope.rcpt_tos))
            with open(path + ".part", "wb") as f:
                f.write(head.encode())
                f.write(envelope.original_content)
            os.rename(path + ".part", path)
            return "250 2.0.0 Message accepted"

    def authenticate(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword)
              and auth_data.login == args.user.encode()
              and auth_data.password == args.password.encode())
        # Not handled here: the server answers a refusal with its own 535.
        return AuthResult(success=ok, handled=False)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)

    def factory():
        return SMTP(Spool(), hostname="mail.test", loop=loop,
                    tls_context=context if starttls else None,
                    require_starttls=starttls, auth_required=True,
                    auth_require_tls=starttls, authenticator=authenticate)

    server = loop.run_until_complete(loop.create_server(
        factory, host="127.0.0.1", port=0, ssl=context if args.mode == "tls" else None))
    print("port %d" % server.sockets[0].getsockname()[1], flush=True)
    loop.add_reader(sys.stdin.fileno(), lambda: sys.stdin.buffer.read1(4096) or loop.stop())
    loop.add_signal_handler(signal.SIGTERM, loop.stop)
    loop.run_forever()


if __name__ == "__main__":
    main()
