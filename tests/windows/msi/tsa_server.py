#!/usr/bin/env python3
"""A timestamp server (RFC 3161) on loopback for the signing check: each POSTed query is
answered by `openssl ts -reply` with the test authority's timestamping key.

    tsa_server.py DIR

DIR holds tsa.pem and tsa.key (a certificate with the timeStamping usage). Prints the port on
its first line, then serves until it is killed; at most 20 queries, each within 30 s.
"""
import http.server
import os
import subprocess
import sys
import tempfile

CONFIG = """[tsa]
default_tsa = test
[test]
serial = {dir}/serial
crypto_device = builtin
signer_cert = {dir}/tsa.pem
signer_key = {dir}/tsa.key
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256, sha384, sha512
accuracy = secs:1
ordering = yes
tsa_name = yes
ess_cert_id_chain = no
ess_cert_id_alg = sha256
"""


def main():
    top = os.path.abspath(sys.argv[1])
    config = os.path.join(top, "tsa.cnf")
    with open(config, "w") as f:
        f.write(CONFIG.format(dir=top))
    with open(os.path.join(top, "serial"), "w") as f:
        f.write("01\n")

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            if not 0 < length <= 65536:
                self.send_error(400)
                return
            query = self.rfile.read(length)
            with tempfile.TemporaryDirectory(dir=top) as work:
                tsq, tsr = os.path.join(work, "q.tsq"), os.path.join(work, "r.tsr")
                with open(tsq, "wb") as f:
                    f.write(query)
                p = subprocess.run(["openssl", "ts", "-reply", "-config", config, "-queryfile", tsq,
                                    "-out", tsr], capture_output=True, timeout=30)
                if p.returncode != 0:
                    sys.stderr.write(p.stderr.decode("utf-8", "replace"))
                    self.send_error(500)
                    return
                reply = open(tsr, "rb").read()
            self.send_response(200)
            self.send_header("Content-Type", "application/timestamp-reply")
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)

        def log_message(self, *args):
            pass

    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    for _ in range(20):
        server.handle_request()


if __name__ == "__main__":
    main()
