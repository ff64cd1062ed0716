#!/usr/bin/python3
# A real SMTP server for the e-mail tests (Debian's aiosmtpd): AUTH LOGIN
# against one user, implicit TLS or STARTTLS, every accepted message
# written as <n>.eml into a folder with its envelope beside it.
# Usage: smtp_server.py PORT MODE(tls|starttls|plain) CERT KEY OUTDIR USER PASSWORD
import asyncio, json, os, ssl, sys

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword, SMTP

port, mode, cert, key, outdir, user, password = sys.argv[1:8]
port = int(port)


class Store:
    count = 0

    async def handle_DATA(self, server, session, envelope):
        Store.count += 1
        base = os.path.join(outdir, "%d" % Store.count)
        with open(base + ".eml.tmp", "wb") as f:
            f.write(envelope.original_content)
        with open(base + ".json", "w") as f:
            json.dump({"from": envelope.mail_from, "to": envelope.rcpt_tos}, f)
        os.rename(base + ".eml.tmp", base + ".eml")
        return "250 OK stored"


def authenticate(server, session, envelope, mechanism, auth_data):
    ok = isinstance(auth_data, LoginPassword) and auth_data.login == user.encode() \
        and auth_data.password == password.encode()
    # handled=False: aiosmtpd then answers a refusal with its own 535 (with
    # the default it answers nothing and the client waits).
    return AuthResult(success=ok, handled=False)


context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
context.load_cert_chain(cert, key)
# Mail is taken only after AUTH LOGIN. With implicit TLS aiosmtpd does not
# know the session is encrypted, so it must not ask for STARTTLS then.
kwargs = dict(hostname="127.0.0.1", port=port, authenticator=authenticate, auth_required=True,
              auth_require_tls=(mode == "starttls"), auth_exclude_mechanism=["PLAIN"])
if mode == "tls":
    kwargs["ssl_context"] = context
elif mode == "starttls":
    kwargs["tls_context"] = context
    kwargs["require_starttls"] = True
controller = Controller(Store(), server_hostname="mail.test", **kwargs)
controller.start()
print("ready", flush=True)
try:
    sys.stdin.read()  # runs until the test closes our input
finally:
    controller.stop()
