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


def allocations_per_call(bench, kind):
    """Every allocation of a call, libcurl's included, as memcheck counts them."""
    counts = []
    for calls in (20, 220):
        out = subprocess.run(["valgrind", "--tool=memcheck", bench, f"--calls={calls}", kind],
                             capture_output=True, text=True).stderr
        line = [l for l in out.splitlines() if "total heap usage" in l][0]
        counts.append(int(line.split()[4].replace(",", "")))
    return (counts[1] - counts[0]) / 200


def main(report_path, replies_dir, bench):
    entries = json.load(open(report_path))["benchmarks"]
    results = {b["name"]: b for b in entries
               if b.get("run_type") != "aggregate" or b.get("aggregate_name") == "median"}
    spread = {b["name"].replace("_stddev", ""): b for b in entries if b.get("aggregate_name") == "stddev"}
    by_name = {}
    for name, b in results.items():
        by_name[name.replace("_median", "")] = b
    print(f"{'benchmark':34} {'time':>12} {'MB/s':>9} {'ns/byte':>8} {'peak heap':>10} {'python MB/s':>12} {'ratio':>7}")
    for name, b in by_name.items():
        time_text = f"{b['real_time']:.3g} {b['time_unit']}"
        mbps = b.get("bytes_per_second")
        peak = b.get("peak_x")
        py = ratio = ""
        if name.startswith(("NormaliseLog/", "NormalisePlayers/")):
            shape = "log" if "Log" in name else "players"
            py_value = python_normalise_mb_per_s(os.path.join(replies_dir, f"{shape}-{name.split('/')[1]}.json"))
            py, ratio = f"{py_value:.1f}", f"{mbps / 1e6 / py_value:.2f}x"
        per_byte = b.get("ns_per_byte")
        print(f"{name:34} {time_text:>12} {(f'{mbps / 1e6:.1f}' if mbps else ''):>9} "
              f"{(f'{per_byte:.2f}' if per_byte else ''):>8} "
              f"{(f'{peak:.2f}x' if peak else ''):>10} {py:>12} {ratio:>7}")
    for shape in ("NormaliseLog", "NormalisePlayers"):
        sized = {int(n.split("/")[1]): b for n, b in by_name.items()
                 if n.startswith(shape + "/") and int(n.split("/")[1]) >= 100 << 10}
        costs = {size: b["ns_per_byte"] for size, b in sized.items()}
        faults = ", ".join(f"{sized[size].get('page_faults', 0):.0f}" for size in sorted(sized))
        if costs:
            print(f"{shape}: ns per byte from 100 KiB to 50 MiB within {max(costs.values()) / min(costs.values()):.2f}x "
                  f"({', '.join(f'{s >> 10} KiB {c:.2f}' for s, c in sorted(costs.items()))}); page faults per call "
                  f"{faults}")
    deep = {int(n.split("/")[1]): b["real_time"] for n, b in by_name.items() if n.startswith("NormaliseDeep/")}
    if 1 in deep:
        print("NormaliseDeep: time against the flat object: " +
              ", ".join(f"{d} deep {t / deep[1]:.2f}x" for d, t in sorted(deep.items())))
    for library, curl in (("LibraryPing", "CurlPing"), ("LibraryKick", "CurlKick")):
        if library in by_name and curl in by_name:
            sd = lambda n: spread.get(n, {}).get("real_time", 0.0)
            runs = by_name[curl].get("repetitions", 1)
            print(f"{library} / {curl}: {by_name[library]['real_time'] / by_name[curl]['real_time']:.3f}x median latency "
                  f"({by_name[library]['real_time']:.1f} +- {sd(library):.1f} against {by_name[curl]['real_time']:.1f} "
                  f"+- {sd(curl):.1f} {by_name[curl]['time_unit']}, {runs} run{'s' if runs != 1 else ''}); the library's allocations per call "
                  f"outside the transfer: {by_name[library].get('allocs', 0):.0f}")
    if subprocess.run(["which", "valgrind"], capture_output=True).returncode == 0:
        for kind in ("ping", "kick"):
            own, floor = instructions_per_call(bench, kind), instructions_per_call(bench, "curl-" + kind)
            print(f"instructions per {kind}: {own:,.0f} against plain libcurl's {floor:,.0f} ({own / floor:.3f}x); "
                  f"allocations per call, libcurl's included: {allocations_per_call(bench, kind):.0f} "
                  f"against {allocations_per_call(bench, 'curl-' + kind):.0f}")
            engine = instructions_per_call(bench, "engine-" + kind)
            print(f"instructions per {kind} through the engine (a pool of one thread): {engine:,.0f} against "
                  f"the blocking export's {own:,.0f} ({engine / own:.3f}x)")


if __name__ == "__main__":
    main(*sys.argv[1:])
