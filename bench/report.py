"""Prints the benchmarks of one kestrow_bench JSON report as tables: every reply shape and size
normalised by the library and by its peers side by side, with ratios; the small round trips
against plain libcurl; and per-call instruction and allocation counts measured with valgrind
(instructions: the median of KESTROW_INSTRUCTION_RUNS measures, 5 unless told)."""

import json
import os
import random
import statistics
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

WAYS = ["normaliser", "exports", "curl", "simdjson", "ondemand", "rapidjson", "parse_then_dump", "memcpy", "scan"]


def load(report_path):
    entries = json.load(open(report_path))["benchmarks"]
    results, spread = {}, {}
    for b in entries:
        name = b.get("run_name", b["name"]).replace("/min_time:0.200", "").replace("/real_time", "")
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                results[name] = b
            elif b.get("aggregate_name") == "stddev":
                spread[name] = b
        else:
            results.setdefault(name, b)
    return results, spread


def mb_per_s(b):
    return b["bytes_per_second"] / 1e6 if b and b.get("bytes_per_second") and not b.get("error_occurred") else None


def in_turn(*speeds):
    """The speed of doing each of the steps at these speeds one after the other."""
    return 1 / sum(1 / v for v in speeds) if all(speeds) else None


def size_text(size):
    return f"{size >> 20} MiB" if size >= 1 << 20 else f"{size >> 10} KiB"


def reply_tables(results):
    replies = {}
    for name, b in results.items():
        parts = name.split("/")
        if parts[0] == "Reply" and len(parts) == 4:
            replies.setdefault((parts[1], int(parts[2])), {})[parts[3]] = b
        if b.get("error_occurred"):
            print(f"FAILED {name}: {b.get('error_message')}")
    print("Reply normalisation, MB/s (all in one run, the same bytes; every output checked against "
          "parse-then-dump's)")
    header = (f"{'shape':8} {'size':>7} " + " ".join(f"{w[:9]:>9}" for w in WAYS) +
              f" {'/simdjson':>9} {'/ondemand':>9} {'/rapidjson':>10} {'exports/':>9} {'in turn/':>9} {'%memcpy':>8} {'peak/reply':>10}"
              f" {'call peak':>9} {'fresh peak':>10}")
    print(header)
    shapes = []
    for shape, _ in replies:
        if shape not in shapes:
            shapes.append(shape)
    for shape in shapes:
        for size in sorted(s for sh, s in replies if sh == shape):
            ways = replies[(shape, size)]
            speed = {w: mb_per_s(ways.get(w)) for w in WAYS}
            own = speed["normaliser"]
            ratio = lambda a, b: f"{a / b:.2f}x" if a and b else "-"
            peak = ways.get("normaliser", {}).get("peak_x")
            call_peak = ways.get("exports", {}).get("peak_x")
            fresh_peak = ways.get("exports", {}).get("fresh_peak_x")
            share = f"{100 * own / speed['memcpy']:.1f}" if own and speed["memcpy"] else "-"
            peak_text = f"{peak:.2f}x" if peak is not None else "-"
            call_peak_text = f"{call_peak:.2f}x" if call_peak is not None else "-"
            fresh_peak_text = f"{fresh_peak:.2f}x" if fresh_peak is not None else "-"
            print(f"{shape:8} {size_text(size):>7} " +
                  " ".join(f"{(f'{v:.0f}' if v else '-'):>9}" for v in speed.values()) +
                  f" {ratio(own, speed['simdjson']):>9} {ratio(own, speed['ondemand']):>9} {ratio(own, speed['rapidjson']):>10}"
                  f" {ratio(speed['exports'], own):>9} {ratio(in_turn(own, speed['curl']), own):>9}"
                  f" {share:>8} {peak_text:>10} {call_peak_text:>9} {fresh_peak_text:>10}")
    print("  simdjson: its DOM parser; ondemand: its On-Demand reader, built for the kernel the DOM parser runs; "
          "the three peers write the sorted compact form with one writer, the library's string escaping; "
          "/simdjson, /ondemand, /rapidjson: the normaliser's speed over the peer's; exports/: a whole call through "
          "the exports (loopback transfer included) over the normaliser alone; exports and curl (plain libcurl "
          "posting to the same server, the reply kept and not parsed: the floor of a call) are timed by the clock; "
          "in turn/: what exports/ would be for a call that is the plain transfer and then the normaliser, and "
          "nothing else; "
          "peak/reply: what the normaliser adds at its peak to the memory resident in the process (heap and "
          "mappings alike; the reply it reads and the host's buffer are there before it), over the reply's size; "
          "call peak: a whole call through the exports, what it adds at its peak to the memory resident in the "
          "process, every thread and mapping counted (the reply's room, the normalising thread, libcurl's "
          "buffers, the in-process server's), plus the host's buffer it writes, over the reply's size; fresh "
          "peak: the same call written into a host's buffer allocated just before it and not yet resident, its "
          "pages counted as the call writes them; all three "
          "from the resident set's high-water mark, restarted before each measured call, the most of "
          "three calls (buffers up to 1 MiB are kept between calls, so small replies add next to nothing)")
    faults_of = lambda ways, way: f"{ways[way].get('page_faults', 0):.0f}" if way in ways else "-"
    for shape in shapes:
        sized = {s: ways["normaliser"] for (sh, s), ways in replies.items() if sh == shape and "normaliser" in ways}
        costs = {s: b["ns_per_byte"] for s, b in sized.items() if b.get("ns_per_byte")}
        if costs:
            per_size = ", ".join(f"{size_text(s)} {c:.2f}" for s, c in sorted(costs.items()))
            faults = ", ".join(f"{sized[s].get('page_faults', 0):.0f}" for s in sorted(sized))
            calls = ", ".join(f"{faults_of(replies[(shape, s)], 'exports')}/{faults_of(replies[(shape, s)], 'curl')}"
                              for s in sorted(sized))
            print(f"{shape}: ns per byte within {max(costs.values()) / min(costs.values()):.2f}x over the sizes "
                  f"({per_size}); page faults per call, the normaliser alone {faults}; a whole call against "
                  f"the plain transfer, over the process {calls}")
    following = {}
    for name, b in results.items():
        parts = name.split("/")
        if parts[0] == "Boundaries" and len(parts) == 3:
            following.setdefault(parts[1], []).append(f"{parts[2]} {b['real_time']:.2f}")
    if following:
        print("reading as a reply arrives, the receiving thread's share (following each 64 KiB piece), ms per 10 MiB: " +
              "; ".join(f"{shape} {', '.join(ways)}" for shape, ways in following.items()))
    for name, b in results.items():
        parts = name.split("/")
        if parts[0] == "Encoded" and len(parts) == 4:
            plain = replies.get((parts[1], int(parts[2])), {}).get("exports")
            against = f", {b['real_time'] / plain['real_time']:.2f}x the reply served as it is" if plain else ""
            print(f"a {size_text(int(parts[2]))} {parts[1]} reply served {parts[3].split('-')[-1]}-encoded "
                  f"({100 * b.get('encoded_share', 0):.1f} % of its size on the wire): {b['real_time']:.1f} ms "
                  f"a whole call{against}")
    deep = {int(n.split("/")[1]): b["real_time"] for n, b in results.items() if n.startswith("NormaliseDeep/")}
    if 1 in deep:
        print("one string nested out of order, time against the flat object: " +
              ", ".join(f"{d} deep {t / deep[1]:.2f}x" for d, t in sorted(deep.items())))


def other_tables(results, spread):
    print(f"\n{'benchmark':34} {'time':>12}")
    for name, b in results.items():
        if name.startswith(("Library", "Curl", "Build")):
            time_text = f"{b['real_time']:.3g} {b['time_unit']}"
            print(f"{name:34} {time_text:>12}")
    for library, curl in (("LibraryPing", "CurlKeptPing"), ("LibraryKick", "CurlKeptKick"),
                          ("LibraryPing", "CurlPing"), ("LibraryKick", "CurlKick")):
        if library in results and curl in results:
            sd = lambda n: spread.get(n, {}).get("real_time", 0.0)
            runs = results[curl].get("repetitions", 1)
            print(f"{library} / {curl}: {results[library]['real_time'] / results[curl]['real_time']:.3f}x median "
                  f"latency ({results[library]['real_time']:.1f} +- {sd(library):.1f} against "
                  f"{results[curl]['real_time']:.1f} +- {sd(curl):.1f} {results[curl]['time_unit']}, {runs} "
                  f"run{'s' if runs != 1 else ''}); the library's allocations per call outside the transfer: "
                  f"{results[library].get('allocs', 0):.0f}")


def instructions_per_call(bench, kind):
    """One measure: the instructions of 1000 calls less those of 500, over 500."""
    counts = []
    for calls in (500, 1000):
        out = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", bench,
                              f"--calls={calls}", kind], capture_output=True, text=True).stderr
        line = [l for l in out.splitlines() if "refs:" in l][0]
        counts.append(int(line.split()[-1].replace(",", "")))
    return (counts[1] - counts[0]) / 500


def median_instructions_per_call(bench, kinds, runs):
    """The median of `runs` measures of each kind, all of them made in one random order (a few at
    a time), so that the machine's busy spells fall on every kind alike: a call's count moves by a
    few hundred instructions with how often libcurl finds the reply not there yet."""
    jobs = [kind for kind in kinds for _ in range(runs)]
    random.shuffle(jobs)
    with ThreadPoolExecutor(max(1, min(4, (os.cpu_count() or 2) // 2))) as pool:
        counts = list(pool.map(lambda kind: instructions_per_call(bench, kind), jobs))
    by_kind = {}
    for kind, count in zip(jobs, counts):
        by_kind.setdefault(kind, []).append(count)
    return {kind: statistics.median(values) for kind, values in by_kind.items()}


def allocations_per_call(bench, kind):
    """Every allocation of a call, libcurl's included, as memcheck counts them."""
    counts = []
    for calls in (20, 220):
        out = subprocess.run(["valgrind", "--tool=memcheck", bench, f"--calls={calls}", kind],
                             capture_output=True, text=True).stderr
        line = [l for l in out.splitlines() if "total heap usage" in l][0]
        counts.append(int(line.split()[4].replace(",", "")))
    return (counts[1] - counts[0]) / 200


def main(report_path, bench):
    results, spread = load(report_path)
    reply_tables(results)
    other_tables(results, spread)
    if subprocess.run(["which", "valgrind"], capture_output=True).returncode == 0:
        runs = int(os.environ.get("KESTROW_INSTRUCTION_RUNS", "5"))
        counts = median_instructions_per_call(
            bench, [prefix + kind for kind in ("ping", "kick") for prefix in ("", "curl-kept-", "curl-", "engine-")], runs)
        print(f"instructions per call: the median of {runs} measures of each, made in one random order")
        for kind in ("ping", "kick"):
            own, floor = counts[kind], counts["curl-kept-" + kind]
            reset = counts["curl-" + kind]
            print(f"instructions per {kind}: {own:,.0f} against plain libcurl's {floor:,.0f} with the library's "
                  f"options set once ({own / floor:.3f}x; the floor), {reset:,.0f} with them set and reset for "
                  f"each call ({own / reset:.3f}x); allocations per call, libcurl's included: "
                  f"{allocations_per_call(bench, kind):.0f} against {allocations_per_call(bench, 'curl-kept-' + kind):.0f}")
            engine = counts["engine-" + kind]
            print(f"instructions per {kind} through the engine (a pool of one thread): {engine:,.0f} against "
                  f"the blocking export's {own:,.0f} ({engine / own:.3f}x)")
    if any(b.get("error_occurred") for b in results.values()):
        sys.exit("some benchmarks failed")


if __name__ == "__main__":
    main(*sys.argv[1:])
