"""A helper process of the Windows checks (the stand-in server, the proxy) driven over its
standard streams, one JSON object a line."""
import json
import subprocess


class Controlled:
    def __init__(self, argv):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.hello = json.loads(self.proc.stdout.readline())

    def __call__(self, **msg):
        self.proc.stdin.write(json.dumps(msg) + "\n")
        self.proc.stdin.flush()
        reply = json.loads(self.proc.stdout.readline())
        if not reply.get("ok"):
            raise RuntimeError("stand-in refused %s: %s" % (msg, reply))
        return reply

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)
