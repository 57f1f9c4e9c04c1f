#!/usr/bin/env bash
# Installs the wheel into a plain virtual environment (no system site packages, no package index)
# and makes a first call from there, with no KESTROW_LIBRARY: the library inside the wheel is
# used. Then again as on a machine without libcurlpp, where PLAIN_LIBRARY (a library that needs
# it) must fail to load, to show that libcurlpp was hidden indeed.
#   check_wheel.sh WHEEL PLAIN_LIBRARY
set -euo pipefail
wheel=$1
plain_library=$2
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
python3 -m venv "$scratch/venv"
"$scratch/venv/bin/pip" install --quiet --no-index --disable-pip-version-check "$wheel"
cat >"$scratch/session.py" <<'PY'
import http.server, sys, threading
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
assert kestrow.__file__.startswith(sys.prefix), kestrow.__file__
with kestrow.Client(f"http://127.0.0.1:{server.server_address[1]}/admin") as client:
    assert client.ping() == {"Status": "OK"}
assert kestrow.library_version() == kestrow.__version__, (kestrow.library_version(), kestrow.__version__)
print("wheel: installed offline into a plain venv, library", kestrow.library_version())
PY
cd "$scratch"
run() { env -u KESTROW_LIBRARY -u PYTHONPATH -u KESTROW_URL -u KESTROW_PASSWORD no_proxy='*' NO_PROXY='*' "$@"; }
run "$scratch/venv/bin/python" session.py
run "$here/../../without-curlpp.sh" sh -c '
  if "$1" -c "import ctypes, sys; ctypes.CDLL(sys.argv[1])" "$2" 2>/dev/null; then
    echo "libcurlpp was not hidden: $2 loaded" >&2; exit 1
  fi
  "$1" session.py' sh "$scratch/venv/bin/python" "$plain_library"
echo "wheel: works without libcurlpp"
