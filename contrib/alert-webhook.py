#!/usr/bin/env python3
"""A small Alertmanager webhook receiver: it writes each notification it receives as one
JSON line (the body Alertmanager posted, compacted) to a file, and answers 200.

    alert-webhook.py --listen 127.0.0.1:9095 --out notifications.jsonl

Point a receiver of the Alertmanager configuration at http://ADDRESS/ with
webhook_configs. Each line holds "status", "groupLabels" and "alerts"; every alert has its
"status" (firing or resolved), "labels" (alertname, instance, chain, fan, ...),
"annotations", "startsAt" and "endsAt".
"""

import argparse
import json
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from threading import Lock

MAX_BODY = 4 << 20  # Alertmanager's notifications are a few kB; refuse anything absurd


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--listen", default="127.0.0.1:9095", help="HOST:PORT to listen on")
    parser.add_argument("--out", required=True, help="file the JSON lines are appended to")
    args = parser.parse_args()
    host, _, port = args.listen.rpartition(":")
    out = open(args.out, "a", encoding="utf-8")
    lock = Lock()

    class Handler(BaseHTTPRequestHandler):
        def do_POST(self):
            try:
                length = int(self.headers.get("Content-Length", "0"))
            except ValueError:
                length = -1
            if length < 0 or length > MAX_BODY:
                self.send_error(413, "body too large or without a length")
                return
            body = self.rfile.read(length)
            try:
                note = json.loads(body)
            except ValueError:
                self.send_error(400, "not JSON")
                return
            with lock:
                out.write(json.dumps(note, separators=(",", ":"), sort_keys=True) + "\n")
                out.flush()
            self.send_response(200)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def log_message(self, fmt, *a):
            sys.stderr.write("alert-webhook: " + (fmt % a) + "\n")

    server = ThreadingHTTPServer((host or "127.0.0.1", int(port)), Handler)
    print(f"alert-webhook: listening on {args.listen}, writing {args.out}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
