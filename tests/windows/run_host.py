#!/usr/bin/env python3
"""Runs the Windows host program under Wine against two loopback endpoints started here, outside
Wine: one over HTTP that records the request and answers with JSON, and one over HTTPS with a
self-signed certificate, which the library must refuse on Windows (under Wine, whose Schannel
validates no server certificate, the host checks that the TLS transfer works instead).

    run_host.py NAMES_FILE DLL HOST EMULATOR...
"""
import http.server
import os
import ssl
import subprocess
import sys
import tempfile
import threading

REPLY = b'{"b": 1, "a": [true, null]}'
requests = []


class Endpoint(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        requests.append((self.headers.get("Content-Type"), body))
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(REPLY)))
        self.end_headers()
        self.wfile.write(REPLY)

    def log_message(self, *args):
        pass


def serve(server):
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main():
    names, dll, host, *emulator = sys.argv[1:]
    with tempfile.TemporaryDirectory() as scratch:
        cert, key = os.path.join(scratch, "cert.pem"), os.path.join(scratch, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                        "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", cert],
                       check=True, capture_output=True)
        plain = serve(http.server.ThreadingHTTPServer(("127.0.0.1", 0), Endpoint))
        tls = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Endpoint)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        tls.socket = context.wrap_socket(tls.socket, server_side=True)
        serve(tls)
        urls = [f"http://127.0.0.1:{plain.server_port}/admin", f"https://127.0.0.1:{tls.server_port}/admin"]
        result = subprocess.run([*emulator, host, dll, names, *urls], timeout=240)
    print("requests received over HTTP:", requests)
    sent_ping = requests[:1] == [("application/json", b'{"RequestType":"PingServer"}')]
    if not sent_ping:
        print("FAILED: the ping did not arrive as {\"RequestType\":\"PingServer\"} with the JSON content type")
    return 0 if result.returncode == 0 and sent_ping else 1


if __name__ == "__main__":
    sys.exit(main())
