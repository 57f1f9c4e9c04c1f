#!/usr/bin/env bash
# Installs the wheel into a plain virtual environment (no system site packages, no package index)
# and makes a first call from there, with no KESTROW_LIBRARY: the library inside the wheel is used.
set -euo pipefail
wheel=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
python3 -m venv "$scratch/venv"
"$scratch/venv/bin/pip" install --quiet --no-index --disable-pip-version-check "$wheel"
cd "$scratch"
env -u KESTROW_LIBRARY -u PYTHONPATH no_proxy='*' NO_PROXY='*' "$scratch/venv/bin/python" - <<'PY'
import http.server, threading
import kestrow

class Endpoint(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers["Content-Length"]))
        body = b'{"Status": "OK"}'
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Endpoint)
threading.Thread(target=server.serve_forever, daemon=True).start()
assert kestrow.__file__.startswith(__import__("sys").prefix), kestrow.__file__
with kestrow.Client(f"http://127.0.0.1:{server.server_address[1]}/admin") as client:
    assert client.ping() == {"Status": "OK"}
print("wheel: installed offline into a plain venv, library", kestrow.library_version())
PY
