"""Prints one table from a kestrow_bench JSON report, per-call instruction counts measured with
callgrind, and python3's json doing the same normalisation on the same replies."""

import json
import os
import subprocess
import sys
import time


def python_normalise_mb_per_s(path):
    data = open(path, "rb").read()
    repeats = max(1, int(2e7 // len(data)))
    best = float("inf")
    for _ in range(3):
        start = time.perf_counter()
        for _ in range(repeats):
            json.dumps(json.loads(data), sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()
        best = min(best, (time.perf_counter() - start) / repeats)
    return len(data) / best / 1e6


def instructions_per_call(bench, kind):
    counts = []
    for calls in (500, 1000):
        out = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", bench,
                              f"--calls={calls}", kind], capture_output=True, text=True).stderr
        line = [l for l in out.splitlines() if "refs:" in l][0]
        counts.append(int(line.split()[-1].replace(",", "")))
    return (counts[1] - counts[0]) / 500


def main(report_path, replies_dir, bench):
    results = {b["name"]: b for b in json.load(open(report_path))["benchmarks"]
               if b.get("run_type") != "aggregate" or b.get("aggregate_name") == "median"}
    by_name = {}
    for name, b in results.items():
        by_name[name.replace("_median", "")] = b
    print(f"{'benchmark':34} {'time':>12} {'MB/s':>9} {'peak heap':>10} {'python MB/s':>12} {'ratio':>7}")
    for name, b in by_name.items():
        time_text = f"{b['real_time']:.3g} {b['time_unit']}"
        mbps = b.get("bytes_per_second")
        peak = b.get("peak_x")
        py = ratio = ""
        if name.startswith(("NormaliseLog/", "NormalisePlayers/")):
            shape = "log" if "Log" in name else "players"
            py_value = python_normalise_mb_per_s(os.path.join(replies_dir, f"{shape}-{name.split('/')[1]}.json"))
            py, ratio = f"{py_value:.1f}", f"{mbps / 1e6 / py_value:.2f}x"
        print(f"{name:34} {time_text:>12} {(f'{mbps / 1e6:.1f}' if mbps else ''):>9} "
              f"{(f'{peak:.2f}x' if peak else ''):>10} {py:>12} {ratio:>7}")
    for library, curl in (("LibraryPing", "CurlPing"), ("LibraryKick", "CurlKick")):
        if library in by_name and curl in by_name:
            print(f"{library} / {curl}: {by_name[library]['real_time'] / by_name[curl]['real_time']:.3f}x median latency")
    if subprocess.run(["which", "valgrind"], capture_output=True).returncode == 0:
        curl_ping = instructions_per_call(bench, "curl-ping")
        for kind in ("ping", "kick"):
            own = instructions_per_call(bench, kind)
            print(f"instructions per {kind}: {own:,.0f} (plain libcurl {curl_ping:,.0f}; outside the transfer {own - curl_ping:,.0f})")


if __name__ == "__main__":
    main(*sys.argv[1:])
