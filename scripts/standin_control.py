"""The control channel of the stand-ins (the tracking server here, the proxy of the tests):
one JSON object a line on the standard streams."""

import json
import sys


def serve_commands(hello, command):
    """Writes `hello` as the first line, then answers each line read from standard input with
    one line: what `command` returns for it, with "ok": true, or "ok": false and the error.
    Returns when standard input closes."""
    out = sys.stdout
    out.write(json.dumps(hello) + "\n")
    out.flush()
    for raw in sys.stdin.buffer:
        try:
            reply = command(json.loads(raw.decode("utf-8")))
            reply["ok"] = True
        except Exception as e:  # reported to the test, which fails on it
            reply = {"ok": False, "error": "%s: %s" % (type(e).__name__, e)}
        out.write(json.dumps(reply) + "\n")
        out.flush()
