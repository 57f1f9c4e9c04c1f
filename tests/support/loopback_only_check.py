"""Run through loopback-only.sh: nothing can leave the machine, and a name lookup fails at once,
whatever resolver the machine has; the tests' own loopback servers still work."""

import os
import socket
import sys
import time

if os.environ.get("KESTROW_HERMETIC_LOOKUPS") != "1":
    print("skipped: name lookups are not hermetic here:", os.environ.get("KESTROW_HERMETIC_REASON", "?"))
    sys.exit(0)

# No route off the machine: a datagram socket cannot even be pointed at an address outside
# (TEST-NET-1). Connecting one sends nothing, so a failure of this check sends nothing either.
with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as outside:
    try:
        outside.connect(("192.0.2.1", 53))
        sys.exit("there is a route to 192.0.2.1: the network is not private")
    except OSError as error:
        print("off the machine:", error)

start = time.monotonic()
try:
    socket.getaddrinfo("kestrow-test.invalid", 80)
    sys.exit("kestrow-test.invalid resolved")
except socket.gaierror as error:
    print("lookup:", error)
assert time.monotonic() - start < 5, "the lookup waited for a resolver"

with socket.create_server(("127.0.0.1", 0)) as server:
    with socket.create_connection(server.getsockname(), timeout=5):
        print("loopback: connected to", server.getsockname())
