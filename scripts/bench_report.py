#!/usr/bin/env python3
"""The benchmark table: reads the JSON files of the benchmark programs (Google
Benchmark's --benchmark_out format) and prints one table of medians: each
scenario's figure beside the baseline measured in the same run, their ratio,
and the aim set for it. scripts/bench.sh runs it after the programs.

    scripts/bench_report.py [--pinning TEXT] [--placement LABEL=FILE ...] build/release/bench-results/*.json

Each ratio comes with its spread: the half-range of the figure's repetitions
and of the baseline's, relative to their medians, added. A row whose spread
is wider than its margin to the aim says "unsure" instead of yes or no.

Each --placement names one run of the wire rows (scripts/bench.sh: one CPU,
two CPUs, a CPU each); a second table gives every wire row's ratio in each,
and names the placements (by number) whose ratios differ by more than their
spreads added and a tenth of their mean: what a rerun on one machine does
not hold still.
"""
import json
import math
import os
import statistics
import sys

# The one place that pairs each scenario's figure with its baseline and gives
# the aim (the largest acceptable figure/baseline ratio; None: no aim).
# metric "time" is the real time per iteration; anything else is a counter.
# base_metric reads the baseline's figure from another metric (by default the
# same), for a benchmark that measures both in one iteration.
SCENARIOS = []


def add(scenario, figure, baseline=None, metric="time", aim=None, base_metric=None, higher=False):
    # higher: the aim is the smallest acceptable ratio (a throughput).
    SCENARIOS.append((scenario, figure, baseline, metric, aim, base_metric or metric, higher))


for n, label in ((1000, "1e3"), (100000, "1e5"), (1000000, "1e6")):
    add(f"Subscribe new key, {label} live keys", f"BM_Subscribe_NewKey/{n}",
        f"BM_Subscribe_NewKey_Baseline/{n}", aim=1.5)
    add(f"  same, stand-in pid fixed", f"BM_Subscribe_NewKey_FixedPid/{n}",
        f"BM_Subscribe_NewKey_Baseline/{n}", aim=1.5)
    add(f"  same, vs a baseline that drains on the caller's thread", f"BM_Subscribe_NewKey/{n}",
        f"BM_Subscribe_NewKey_SameThreadBaseline/{n}")
    add(f"Subscribe existing key, {label} live keys", f"BM_Subscribe_ExistingKey/{n}",
        f"BM_Subscribe_ExistingKey_Baseline/{n}", aim=1.5)
    add(f"  same, stand-in pid fixed", f"BM_Subscribe_ExistingKey_FixedPid/{n}",
        f"BM_Subscribe_ExistingKey_Baseline/{n}", aim=1.5)
    add(f"  same, vs a baseline that drains on the caller's thread", f"BM_Subscribe_ExistingKey/{n}",
        f"BM_Subscribe_ExistingKey_SameThreadBaseline/{n}")
add("  part: stand-in GetCurrentProcessId", "BM_SubscribePart_GetCurrentProcessId")
add("  part: SetEvent with a waiting thread", "BM_SubscribePart_SetEventWithWaiter")
for n, label in ((1000, "1e3"), (100000, "1e5")):
    add(f"Drain {label} subscriptions to GetData (vs vector)", f"BM_DrainSubscriptions/{n}",
        f"BM_DrainSubscriptions_Baseline/{n}", aim=1.3)
    add(f"  same, vs a std::map of the records", f"BM_DrainSubscriptions/{n}",
        f"BM_DrainSubscriptions_MapBaseline/{n}")
add("Burst of 1e5 Subscribe until the daemon has all rows", "BM_SubscribeBurst",
    "BM_SubscribeBurst_Baseline")
add("  rows per GetData message", "BM_SubscribeBurst", metric="rows_per_GetData")
add("  GetData messages per burst", "BM_SubscribeBurst", metric="GetData_per_burst")
add("Lone Subscribe until the daemon has its row (vs a bare event wake)", "BM_LoneSubscribeLatency",
    "BM_LoneSubscribeLatency_Baseline")
add("Memory per subscription, bytes asked", "BM_SubscriptionMemory/100000",
    "BM_SubscriptionMemory_Baseline/100000", metric="bytes_per_subscription")
add("  bytes malloc handed out", "BM_SubscriptionMemory/100000",
    "BM_SubscriptionMemory_Baseline/100000", metric="usable_bytes_per_subscription")
add("  through Subscribe, window thread", "BM_SubscribeMemory/100000",
    "BM_SubscriptionMemory_Baseline/100000", metric="bytes_per_subscription")
for p in ("p50", "p99", "p99.9"):
    add(f"DataReady to OnDataReady latency, {p}", "BM_DataReadyLatency",
        "BM_DataReadyLatency_Baseline", metric=f"{p}_ns", aim=1.2)
add("Data-ready lookup, 1e5 keys of a lower type, notice of a higher type",
    "BM_DataReadyLookup_HigherType", "BM_DataReadyLookup_FirstKeysType", aim=2.0)
add("GetAllUpdatedData 1e4 x 3 (daemon copies the reply)", "BM_GetAllUpdatedData",
    "BM_GetAllUpdatedData_Baseline", aim=1.3)
add("  reply handed over: the batcher's own work", "BM_GetAllUpdatedData_Handover",
    "BM_GetAllUpdatedData_Handover_Baseline", aim=1.3)
add("Memory kept per live subscription once sent (vs a bare map node of the VARIANT)",
    "BM_KeptSubscriptionMemory/100000", "BM_KeptSubscriptionMemory_Baseline/100000",
    metric="kept_usable_bytes_per_subscription", aim=1.5)
for p, aim in (("p50", 1.2), ("p99", 2.0)):
    add(f"Daemon sync send, 64 B echo, {p} (vs raw socket ping-pong, same codec)", "BM_DaemonSyncEcho64/2",
        "BM_DaemonSyncEcho64_CodecBaseline", metric=f"{p}_ns", aim=aim)
    add(f"  same, daemon with 1 I/O thread, {p}", "BM_DaemonSyncEcho64/1",
        "BM_DaemonSyncEcho64_CodecBaseline", metric=f"{p}_ns")
    add(f"  same, vs the raw ping-pong of ready-made bytes, {p}", "BM_DaemonSyncEcho64/2",
        "BM_DaemonSyncEcho64_Baseline", metric=f"{p}_ns")
    add(f"Daemon sync send, 618-cell table reply, {p} (vs raw, same codec)", "BM_DaemonSyncTable",
        "BM_DaemonSyncTable_CodecBaseline", metric=f"{p}_ns", aim=1.5 if p == "p50" else None)
    add(f"  same, vs the raw ping-pong of ready-made bytes, {p}", "BM_DaemonSyncTable",
        "BM_DaemonSyncTable_Baseline", metric=f"{p}_ns")
    add(f"GetAllUpdatedData 1e4 over the daemon, {p} (vs embedded)", "BM_DaemonGetAllUpdatedData",
        "BM_DaemonGetAllUpdatedData_Baseline", metric=f"{p}_ns", aim=1.5 if p == "p50" else None)
    add(f"  same, vs a raw socket polling 50 us for the same bytes, {p}", "BM_DaemonGetAllUpdatedData",
        "BM_DaemonGetAllUpdatedData_RawSocket/spin_us:50", metric=f"{p}_ns", aim=4.0 if p == "p50" else None)
    add(f"  same, vs a raw socket blocking for the same bytes, {p}", "BM_DaemonGetAllUpdatedData",
        "BM_DaemonGetAllUpdatedData_RawSocket/spin_us:0", metric=f"{p}_ns")
# Like for like: the library's caller spins (up to 50 us, learned), so its
# baselines are raw clients that busy-poll for 50 us before they block; the
# blocking raw clients stay beside them.
add("Daemon sync send, 64 B echo, p50 (vs raw client polling 50 us, same codec)", "BM_DaemonSyncEcho64/2",
    "BM_DaemonSyncEcho64_CodecPollBaseline", metric="p50_ns", aim=1.3)
add("  same, p99 (vs raw polling, same codec)", "BM_DaemonSyncEcho64/2",
    "BM_DaemonSyncEcho64_CodecPollBaseline", metric="p99_ns")
add("  same, vs raw polling of ready-made bytes, p50", "BM_DaemonSyncEcho64/2",
    "BM_DaemonSyncEcho64_PollBaseline", metric="p50_ns")
add("  spin off, p50 (vs raw blocking, same codec)", "BM_DaemonSyncEcho64_Levers/io:2/inline:1/spin_us:0",
    "BM_DaemonSyncEcho64_CodecBaseline", metric="p50_ns")
add("  every call spinning 50 us (not learned), p50 (vs raw polling, same codec)", "BM_DaemonSyncEcho64_FixedSpin",
    "BM_DaemonSyncEcho64_CodecPollBaseline", metric="p50_ns")
add("  CPU per call, process (vs spin off)", "BM_DaemonSyncEcho64/2",
    "BM_DaemonSyncEcho64_Levers/io:2/inline:1/spin_us:0", metric="cpu_ns")
add("Daemon sync send, 618-cell table reply, p50 (vs raw polling, same codec)", "BM_DaemonSyncTable",
    "BM_DaemonSyncTable_CodecPollBaseline", metric="p50_ns", aim=1.5)
add("  same, vs raw polling of ready-made bytes, p50", "BM_DaemonSyncTable", "BM_DaemonSyncTable_PollBaseline",
    metric="p50_ns")
# A daemon of the benchmark's own that answers after delay_us.
slow = "BM_DaemonSyncSlow/delay_us:{}/spin_us:{}/learn:{}"
add("Slow daemon, reply at once: p50 (vs raw client polling 50 us)", slow.format(0, 50, 1),
    "BM_DaemonSyncSlow_Raw/delay_us:0/poll_us:50", metric="p50_ns", aim=1.3)
add("  same, vs raw blocking client, p50", slow.format(0, 50, 1), "BM_DaemonSyncSlow_Raw/delay_us:0/poll_us:0",
    metric="p50_ns")
for delay, label in ((0, "at once"), (100, "after 100 us"), (1000, "after 1 ms")):
    add(f"Slow daemon, reply {label}: CPU per call, process, spin (vs spin off)", slow.format(delay, 50, 1),
        slow.format(delay, 0, 1), metric="cpu_ns", aim=1.1 if delay else None)
    add(f"  calling thread's CPU per call, spin (vs spin off)", slow.format(delay, 50, 1),
        slow.format(delay, 0, 1), metric="thread_cpu_ns")
    add(f"  process CPU per call, every call spinning 50 us (vs spin off)", slow.format(delay, 50, 0),
        slow.format(delay, 0, 1), metric="cpu_ns")
    add(f"  p50, spin (vs spin off)", slow.format(delay, 50, 1), slow.format(delay, 0, 1), metric="p50_ns")
    if delay:
        raw = "BM_DaemonSyncSlow_Raw/delay_us:{}/poll_us:{}"
        add(f"  p50, spin (vs raw blocking client)", slow.format(delay, 50, 1), raw.format(delay, 0), metric="p50_ns")
        add(f"  raw client's process CPU per call, polling 50 us (vs blocking)", raw.format(delay, 50),
            raw.format(delay, 0), metric="cpu_ns")
add("Slow daemon, reply after 100 ms: p50, spin (vs spin off)", slow.format(100000, 50, 1),
    slow.format(100000, 0, 1), metric="p50_ns")
add("  calling thread's CPU per call, spin (vs spin off)", slow.format(100000, 50, 1), slow.format(100000, 0, 1),
    metric="thread_cpu_ns")
add("  process CPU per call, spin (vs spin off)", slow.format(100000, 50, 1), slow.format(100000, 0, 1),
    metric="cpu_ns")
# Each lever of the 64 B echo on its own (server I/O threads, frames handled
# where they are read or on the pool, the caller's spin in microseconds).
for io, inline, spin in ((1, 0, 0), (2, 0, 0), (2, 1, 0), (3, 1, 0), (1, 0, 20), (2, 1, 20), (2, 1, 50)):
    add(f"  lever: {io} I/O thread{'s' if io > 1 else ''}, {'inline' if inline else 'pool'}, spin {spin} us, p50",
        f"BM_DaemonSyncEcho64_Levers/io:{io}/inline:{inline}/spin_us:{spin}",
        "BM_DaemonSyncEcho64_CodecBaseline", metric="p50_ns")
add("Daemon async sends, messages/s (vs raw socket writes, frame by frame; higher is better)",
    "BM_DaemonAsyncThroughput", "BM_DaemonAsyncThroughput_Baseline", metric="msgs_per_s", aim=1.0, higher=True)
add("  messages/s (aim: 2e6)", "BM_DaemonAsyncThroughput", metric="msgs_per_s")
add("  vs ZeroMQ PUSH/PULL, same messages (higher is better)", "BM_DaemonAsyncThroughput",
    "BM_DaemonAsyncThroughput_ZeroMQ", metric="msgs_per_s", aim=0.8, higher=True)
add("  sender's own time per message (vs ZeroMQ's)", "BM_DaemonAsyncThroughput",
    "BM_DaemonAsyncThroughput_ZeroMQ", metric="send_ns")
for io, inline, coalesce in ((1, 0, 0), (2, 1, 0), (1, 0, 1), (2, 1, 1)):
    add(f"  lever: {io} I/O thread{'s' if io > 1 else ''}, {'inline' if inline else 'pool'}, "
        f"{'coalesced' if coalesce else 'a write per send'}",
        f"BM_DaemonAsyncThroughput_Levers/io:{io}/inline:{inline}/coalesce:{coalesce}",
        "BM_DaemonAsyncThroughput_Baseline", metric="msgs_per_s")
for n, label in ((100000, "1e5"), (1000000, "1e6")):
    add(f"Restore after a daemon restart, {label} live keys (vs the same burst to a live daemon)",
        f"BM_DaemonRestore/{n}", f"BM_DaemonRestore/{n}", metric="restore_ns", base_metric="burst_ns", aim=2.0)
    add("  rows per GetData, restore", f"BM_DaemonRestore/{n}", metric="restore_rows_per_GetData")
    add("  rows per GetData, burst", f"BM_DaemonRestore/{n}", metric="burst_rows_per_GetData")
# The NATS source end to end (bench_nats): each figure and its baseline are
# counters of one iteration.
for p, aim in (("p50", 2.5), ("p99", 3.0)):
    add(f"NATS publish to the host's value, {p} (vs a libnats subscriber in the host)", "BM_NatsLatency/2000",
        "BM_NatsLatency/2000", metric=f"{p}_ns", base_metric=f"base_{p}_ns", aim=aim)
fan = "BM_NatsFanIn/subjects:100000/rate:1000000/spin_us:50"
add("NATS 1e5 subjects at 1e6 msg/s: window thread CPU, ms (vs a direct subscriber posting each)", fan, fan,
    metric="window_cpu_ms", base_metric="base_window_cpu_ms", aim=1.0)
add("  messages/s published (aim: 1e6; vs the direct run's)", fan, fan, metric="published_per_s",
    base_metric="base_published_per_s")
add("  daemon intake, messages/s (vs published; higher is better)", fan, fan, metric="daemon_in_per_s",
    base_metric="published_per_s", aim=0.95, higher=True)
add("  messages not yet taken by the daemon when the publishers stopped", fan, metric="lag_at_stop")
add("  daemon's drain after the publishers stopped, ms", fan, metric="drain_ms")
add("  keys stale after the quiet time (vs the direct subscriber's; aim 0)", fan, fan, metric="stale_keys",
    base_metric="base_stale_keys")
add("  direct subscriber's posts refused (queue full), retried", fan, metric="base_refused_posts")
lever = "BM_NatsFanIn/subjects:100000/rate:250000/spin_us:50"
add("  lever: 2.5e5 msg/s, window thread CPU, ms (vs direct)", lever, lever, metric="window_cpu_ms",
    base_metric="base_window_cpu_ms")
add("  lever: 2.5e5 msg/s, daemon intake (vs published)", lever, lever, metric="daemon_in_per_s",
    base_metric="published_per_s")
add("  lever: 2.5e5 msg/s, messages not yet taken at the stop", lever, metric="lag_at_stop")
add("  lever: 2.5e5 msg/s, keys stale after the quiet time (vs direct)", lever, lever, metric="stale_keys",
    base_metric="base_stale_keys")
nospin = "BM_NatsFanIn/subjects:100000/rate:1000000/spin_us:0"
add("  lever: fetch sleeps at once (no spin), window thread CPU, ms (vs direct)", nospin, nospin,
    metric="window_cpu_ms", base_metric="base_window_cpu_ms")
add("  lever: fetch sleeps at once, daemon intake (vs published)", nospin, nospin, metric="daemon_in_per_s",
    base_metric="published_per_s")
add("NATS daemon memory per subscribed subject (vs the simulated source per topic)", "BM_NatsDaemonMemory/100000",
    "BM_NatsDaemonMemory/100000", metric="bytes_per_subject", base_metric="base_bytes_per_topic")
add("Stand-in SysAllocString (vs std::wstring)", "BM_SysAllocString", "BM_Baseline_WstringCopy")
add("Stand-in SafeArrayCopy 1e4 x 3 (vs vector copy)", "BM_SafeArrayCopy_10000x3",
    "BM_Baseline_VectorCopy_10000x3")
add("Stand-in SetEvent/WaitForMultipleObjects round trip (vs condvar)",
    "BM_SetEventWaitForMultipleObjects_PingPong", "BM_Baseline_CondVarPingPong")
add("Stand-in PostMessageW/GetMessageW round trip (vs condvar)", "BM_PostGetDispatch_RoundTrip",
    "BM_Baseline_CondVarPingPong")
add("Stand-in SetEvent+ResetEvent, no waiter (vs mutex)", "BM_SetEvent_NoWaiter",
    "BM_Baseline_MutexLockUnlock")

TO_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def normalize(name):
    # Drops the options Google Benchmark appends (min_time:, iterations:,
    # real_time, ...), keeping the arguments.
    options = ("min_time:", "min_warmup_time:", "iterations:", "repeats:")
    parts = [p for p in name.split("/") if not p.startswith(options) and p not in ("real_time", "manual_time")]
    return "/".join(parts)


def load(paths):
    medians, runs, errors = {}, {}, {}
    for path in paths:
        # A program none of whose benchmarks matched the filter writes nothing.
        if os.path.exists(path) and os.path.getsize(path) == 0:
            continue
        try:
            with open(path) as f:
                data = json.load(f)
        except (OSError, ValueError) as e:
            print(f"bench: cannot read {path}: {e}", file=sys.stderr)
            continue
        for b in data.get("benchmarks", []):
            name = normalize(b.get("run_name", b["name"]))
            if b.get("error_occurred"):
                errors[name] = b.get("error_message", "error")
                continue
            if b.get("run_type") == "aggregate":
                if b.get("aggregate_name") == "median":
                    medians[name] = b
            else:
                runs.setdefault(name, []).append(b)
    return medians, runs, errors


def value(record, metric):
    if metric == "time":
        return record["real_time"] * TO_NS.get(record.get("time_unit", "ns"), 1.0)
    v = record.get(metric)
    return float(v) if v is not None else None


def figure(name, metric, medians, runs):
    if name in medians:
        return value(medians[name], metric)
    values = [value(r, metric) for r in runs.get(name, [])]
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def half_range(name, metric, runs):
    # Half the range of a benchmark's repetitions relative to their median; 0
    # with fewer than two.
    values = [value(r, metric) for r in runs.get(name, [])]
    values = [v for v in values if v is not None]
    if len(values) < 2:
        return 0.0
    mid = statistics.median(values)
    return (max(values) - min(values)) / (2 * mid) if mid else 0.0


def verdict(ratio, spread, aim, higher=False):
    if aim is None or ratio is None:
        return ""
    if spread is not None and spread > abs(ratio - aim):
        return "unsure"
    return "yes" if (ratio >= aim if higher else ratio <= aim) else "NO"


def show(v, metric):
    if v is None or (isinstance(v, float) and math.isnan(v)):
        return "-"
    if metric == "time" or metric.endswith("_ns"):
        for unit, scale in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
            if v >= scale:
                return f"{v / scale:.3g} {unit}"
        return f"{v:.3g} ns"
    if "bytes" in metric:
        return f"{v:.4g} B"
    return f"{v:.4g}"


def ratio_of(fig, base, metric, base_metric, medians, runs):
    # (figure, baseline, ratio, spread); None where missing.
    f = figure(fig, metric, medians, runs)
    b = figure(base, base_metric, medians, runs) if base is not None else None
    ratio = f / b if f is not None and b else None
    spread = None
    if ratio is not None:
        spread = ratio * (half_range(fig, metric, runs) + half_range(base, base_metric, runs))
    return f, b, ratio, spread


# Ratios of two placements this close (relative to their mean), beyond their
# spreads, still agree: repetitions of one run understate what a rerun moves.
AGREE_WITHIN = 0.10


def disagreement(cells):
    # The pairs of placements (numbers from 1) whose ratios differ by more
    # than their spreads added and AGREE_WITHIN of their mean.
    pairs = []
    for i, (number_a, ratio_a, spread_a) in enumerate(cells):
        for number_b, ratio_b, spread_b in cells[i + 1:]:
            margin = (spread_a or 0) + (spread_b or 0) + AGREE_WITHIN * (ratio_a + ratio_b) / 2
            if abs(ratio_a - ratio_b) > margin:
                pairs.append(f"{number_a}~{number_b}")
    return pairs


def print_table(header, rows, align_left=1):
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(len(header))]
    print("  ".join(h.ljust(w) for h, w in zip(header, widths)))
    print("  ".join("-" * w for w in widths))
    for r in rows:
        print("  ".join(str(c).ljust(w) if i < align_left else str(c).rjust(w)
                        for i, (c, w) in enumerate(zip(r, widths))))


def placement_table(placements):
    # placements: [(label, medians, runs, errors)]. Every scenario with a
    # baseline that some placement ran.
    rows = []
    for scenario, fig, base, metric, aim, base_metric, higher in SCENARIOS:
        if base is None or not any(fig in m or fig in r for _, m, r, _ in placements):
            continue
        row, cells = [scenario], []
        for number, (label, medians, runs, errors) in enumerate(placements, 1):
            _, _, ratio, spread = ratio_of(fig, base, metric, base_metric, medians, runs)
            if ratio is None:
                row.append("error" if fig in errors or base in errors else "-")
                continue
            row.append(f"{ratio:.2f}x +-{spread:.2f}")
            cells.append((number, ratio, spread))
        pairs = disagreement(cells)
        row.append((f">= {aim}x" if higher else f"<= {aim}x") if aim is not None else "-")
        row.append("disagree " + " ".join(pairs) if pairs else "")
        rows.append(tuple(row))
    if not rows:
        return
    print()
    print("The wire rows in each placement: ratio +- spread (medians of the repetitions); \"disagree 1~3\":"
          f" placements 1 and 3 differ by more than their spreads and {AGREE_WITHIN:.0%} of their mean.")
    header = ("Scenario",) + tuple(f"{n}: {label}" for n, (label, _, _, _) in enumerate(placements, 1))
    print_table(header + ("Aim", "Placements"), rows)


def main(args):
    pinning = None
    placements = []
    files = []
    while args:
        if args[0] == "--pinning" and len(args) >= 2:
            pinning, args = args[1], args[2:]
        elif args[0] == "--placement" and len(args) >= 2:
            label, sep, path = args[1].partition("=")
            if not sep:
                print(f"bench: --placement wants LABEL=FILE, not {args[1]}", file=sys.stderr)
                sys.exit(2)
            placements.append((label, path))
            args = args[2:]
        else:
            files.append(args[0])
            args = args[1:]
    medians, runs, errors = load(files)
    names = set(medians) | set(runs) | set(errors)
    used = set()
    rows = []
    for scenario, fig, base, metric, aim, base_metric, higher in SCENARIOS:
        if fig not in names:
            continue
        used.add(fig)
        if base is not None:
            used.add(base)
        f, b, ratio, spread = ratio_of(fig, base, metric, base_metric, medians, runs)
        note = errors.get(fig) or (errors.get(base) if base else None)
        rows.append((scenario, show(f, metric), show(b, base_metric) if base else "",
                     f"{ratio:.2f}x" if ratio is not None else ("error" if note else ""),
                     f"+-{spread:.2f}" if spread is not None else "",
                     (f">= {aim}x" if higher else f"<= {aim}x") if aim is not None else "-",
                     verdict(ratio, spread, aim, higher)))

    # Benchmarks that follow the convention BM_X / BM_X_Baseline but are not
    # listed above are paired by name; any other is shown alone.
    for name in sorted(names - used):
        if "_Baseline" in name:
            continue
        base_name, sep, args = name.partition("/")
        base = f"{base_name}_Baseline{sep}{args}"
        used.add(name)
        f = figure(name, "time", medians, runs)
        b = figure(base, "time", medians, runs) if base in names else None
        if b is not None:
            used.add(base)
        ratio = f / b if f is not None and b else None
        spread = ratio * (half_range(name, "time", runs) + half_range(base, "time", runs)) if ratio else None
        rows.append((name, show(f, "time"), show(b, "time") if b is not None else "(none)",
                     f"{ratio:.2f}x" if ratio is not None else ("error" if name in errors else ""),
                     f"+-{spread:.2f}" if spread is not None else "", "-", ""))
    for name in sorted(names - used):
        rows.append((name, show(figure(name, "time", medians, runs), "time"), "(unpaired baseline)", "", "", "-",
                     ""))

    header = ("Scenario", "Figure", "Baseline", "Ratio", "Spread", "Aim", "Met")
    print()
    print("Medians of each benchmark's repetitions; ratio = figure / baseline (lower is better);"
          " spread: the ratio's half-range over the repetitions.")
    if pinning:
        print(f"Benchmarks {pinning}.")
    print_table(header, rows)
    for name, message in sorted(errors.items()):
        print(f"error: {name}: {message}")
    placement_table([(label,) + load([path]) for label, path in placements])


if __name__ == "__main__":
    main(sys.argv[1:])
