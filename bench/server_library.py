#!/usr/bin/env python3
"""Would an event-driven server library from Debian reach the TLS targets?

Serves kept-alive TLS requests, in one run and in turns, from nginx (P-256
self-signed, static 1 KB JSON), the agent (/v1/health) and the libevent probe
(bench/evhttp_probe.cpp, /v1/health with the agent's headers), once with
OpenSSL directly on the socket and once as a filter over a socket
bufferevent, and the same probe on libh2o-evloop where it is built.
wrk -t2 -c32, medians of the repetitions: server CPU per request
(utime+stime from /proc), requests per second, p99. Then system calls per
request (strace -c on a short extra run), a new client's request beside 200
connections stuck before the handshake, the start time of `--version` and
`version` beside /bin/true, and resident memory at start beside
node-exporter's. Loopback only; everything started here is stopped by pid.

  bench/server_library.py [--build build] [--repeat 3] [--wrk-seconds 10] [--no-strace]
"""

import argparse
import json
import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare  # noqa: E402  (the agent, nginx and wrk helpers)

from compare import Started, command_ms, free_port, log, rss_kib, tree_pids, wait_http, wrk  # noqa: E402


def start_probe(started, probe, *flags):
    p = started.add(subprocess.Popen([probe, "--port", "0", *flags], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True))
    line = p.stdout.readline().split()
    if len(line) != 2 or line[0] != "listening":
        raise SystemExit("probe did not start")
    return p, int(line[1])


def max_rss_mb(argv):
    """Peak resident memory of a short command. GNU time forks it from a small
    process: the rusage Python reports for its own children carries the
    Python parent's size into the child until exec."""
    if not os.path.exists("/usr/bin/time"):
        return float("nan")
    out = subprocess.run(["/usr/bin/time", "-f", "%M", *argv], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                         text=True).stderr.split()
    return int(out[-1]) / 1024 if out and out[-1].isdigit() else float("nan")


def syscalls_per_request(url, pid, seconds):
    """System calls per request over a short wrk run under strace -c."""
    out = tempfile.NamedTemporaryFile(prefix="bw-strace-", delete=False).name
    argv = ["strace", "-c", "-f", "-o", out]
    for p in tree_pids(pid):
        argv += ["-p", str(p)]
    tracer = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    run = subprocess.run(["wrk", "-t2", "-c32", f"-d{seconds}s", url], capture_output=True, text=True)
    tracer.send_signal(2)
    tracer.wait(timeout=30)
    found = re.search(r"(\d+) requests in", run.stdout)
    if run.returncode != 0 or not found:
        os.unlink(out)
        log(f"wrk under strace failed for {url}: {run.stdout} {run.stderr}")
        return float("nan"), "wrk failed"
    requests = int(found.group(1))
    calls = {}
    with open(out) as f:
        for line in f:
            m = re.match(r"\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)$", line)
            if m and m.group(2) != "total":
                calls[m.group(2)] = int(m.group(1))
    os.unlink(out)
    total = sum(calls.values()) / max(requests, 1)
    top = sorted(calls.items(), key=lambda kv: -kv[1])[:5]
    return total, ", ".join(f"{name} {count / max(requests, 1):.1f}" for name, count in top)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--wrk-seconds", type=int, default=10)
    ap.add_argument("--no-strace", action="store_true")
    args = ap.parse_args()
    compare.ensure_packages()
    resource.setrlimit(resource.RLIMIT_NOFILE, (20000, 20000))
    agent = os.path.realpath(os.path.join(args.build, "brackenwatch-agent"))
    probe = os.path.realpath(os.path.join(args.build, "bench", "bw_evhttp_probe"))
    if not os.path.exists(probe):
        raise SystemExit(f"{probe} missing: build bw_evhttp_probe (needs libevent-dev)")
    exporter = shutil.which("prometheus-node-exporter") or "/usr/bin/prometheus-node-exporter"
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    work = tempfile.mkdtemp(prefix="bw-server-library-")
    started = Started()
    try:
        load = os.getloadavg()[0]
        aport, nport, eport = free_port(), free_port(), free_port()
        with open(f"{work}/config.json", "w") as f:
            json.dump({"port": aport}, f)
        a = started.add(subprocess.Popen([agent, "run"], env=dict(os.environ, BW_DATA_DIR=work),
                                         stdout=open(f"{work}/agent.log", "w"), stderr=subprocess.STDOUT))
        if not wait_http(f"https://127.0.0.1:{aport}/v1/health"):
            raise SystemExit(f"agent did not start; see {work}/agent.log")
        compare.write_nginx(work, nport)
        os.makedirs(f"{work}/tmp")
        n = started.add(subprocess.Popen([nginx, "-c", f"{work}/nginx.conf", "-e", f"{work}/nginx-error.log"],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        e = started.add(subprocess.Popen([exporter, f"--web.listen-address=127.0.0.1:{eport}"],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        ps, sport = start_probe(started, probe)
        pf, fport = start_probe(started, probe, "--filter")
        h2o = os.path.realpath(os.path.join(args.build, "bench", "bw_h2o_probe"))
        ph, hport = start_probe(started, h2o) if os.path.exists(h2o) else (None, 0)
        servers = [
            ("nginx (static 1 KB JSON)", n.pid, f"https://127.0.0.1:{nport}/health.json"),
            ("agent, cpp-httplib (/v1/health)", a.pid, f"https://127.0.0.1:{aport}/v1/health"),
            ("libevent probe, OpenSSL on the socket", ps.pid, f"https://127.0.0.1:{sport}/v1/health"),
            ("libevent probe, OpenSSL as a filter", pf.pid, f"https://127.0.0.1:{fport}/v1/health"),
        ]
        if ph:
            servers.append(("h2o probe (libh2o-evloop, shared)", ph.pid, f"https://127.0.0.1:{hport}/v1/health"))
        for _, _, url in servers:
            if not wait_http(url):
                raise SystemExit(f"{url} does not answer")
        wait_http(f"http://127.0.0.1:{eport}/metrics")
        time.sleep(1)
        start_rss = {pid: rss_kib(pid) / 1024 for _, pid, _ in servers}
        start_rss[e.pid] = rss_kib(e.pid) / 1024

        log("keep-alive TLS with wrk, servers in turn ...")
        for _, pid, url in servers:
            wrk(url, pid, 2)  # warm-up: sessions, caches, allocator
        runs = {pid: [] for _, pid, _ in servers}
        for rep in range(args.repeat):
            log(f"  round {rep + 1} of {args.repeat}")
            for _, pid, url in servers:
                runs[pid].append(wrk(url, pid, args.wrk_seconds))
        after_rss = {pid: rss_kib(pid) / 1024 for _, pid, _ in servers}
        med = {pid: {k: statistics.median(r[k] for r in rs) for k in ("cpu_us", "rps", "p99")}
               for pid, rs in runs.items()}
        calls = {}
        if not args.no_strace and shutil.which("strace"):
            log("system calls per request ...")
            for _, pid, url in servers:
                calls[pid] = syscalls_per_request(url, pid, 3)

        log("stalled connections ...")
        stalls = [(name, compare.stall_ms(url, int(url.split(":")[2].split("/")[0]), 200, False, 3))
                  for name, _, url in servers]

        log("start time ...")
        true_ms, _ = command_ms(["/bin/true"], 21)
        ver_ms, _ = command_ms([agent, "version"], 21)
        probe_ms, _ = command_ms([probe, "--version"], 21)
        h2o_ms, _ = command_ms([h2o, "--version"], 21) if ph else (float("nan"), None)
        true_ms_end, _ = command_ms(["/bin/true"], 21)
        true_mb, ver_mb, probe_mb, h2o_mb = (max_rss_mb(argv) for argv in (["/bin/true"], [agent, "version"],
                                                                            [probe, "--version"], [h2o, "--version"]))
        load_end = os.getloadavg()[0]

        base = med[n.pid]
        print(f"Load average: {load:.1f} at start, {load_end:.1f} at end, on {os.cpu_count()} cores; "
              f"wrk -t2 -c32, medians of {args.repeat} runs of {args.wrk_seconds} s, servers in turn")
        print()
        print("| Server | CPU per request | × nginx | Requests/s | × nginx | p99 | × nginx "
              "| System calls per request |")
        print("|---|---|---|---|---|---|---|---|")
        for name, pid, _ in servers:
            m = med[pid]
            sc = f"{calls[pid][0]:.1f} ({calls[pid][1]})" if pid in calls else "—"
            print(f"| {name} | {m['cpu_us']:.0f} µs | {m['cpu_us'] / base['cpu_us']:.2f} | {m['rps']:.0f} | "
                  f"{m['rps'] / base['rps']:.2f} | {m['p99']:.2f} ms | {m['p99'] / base['p99']:.2f} | {sc} |")
        print()
        print("| A new client's request beside 200 TCP connections that never start the handshake | Time |")
        print("|---|---|")
        for name, ms in stalls:
            print(f"| {name} | {ms:.1f} ms |")
        print()
        print("| Start and memory | Value | Peer, same run | Peer | Ratio |")
        print("|---|---|---|---|---|")
        true_mid = statistics.median([true_ms, true_ms_end])
        print(f"| `bw_evhttp_probe --version`, whole process | {probe_ms:.2f} ms, {probe_mb:.1f} MB max RSS | "
              f"/bin/true | {true_mid:.2f} ms, {true_mb:.1f} MB | {probe_ms / true_mid:.2f} |")
        print(f"| `brackenwatch-agent version`, whole process | {ver_ms:.2f} ms, {ver_mb:.1f} MB max RSS | "
              f"/bin/true | {true_mid:.2f} ms, {true_mb:.1f} MB | {ver_ms / true_mid:.2f} |")
        if ph:
            print(f"| `bw_h2o_probe --version`, whole process | {h2o_ms:.2f} ms, {h2o_mb:.1f} MB max RSS | "
                  f"/bin/true | {true_mid:.2f} ms | {h2o_ms / true_mid:.2f} |")
        serving = [("libevent probe (socket), serving", ps.pid), ("libevent probe (filter), serving", pf.pid),
                   ("agent, serving", a.pid)] + ([("h2o probe, serving", ph.pid)] if ph else [])
        for name, pid in serving:
            print(f"| Resident memory at start: {name} | {start_rss[pid]:.1f} MB (after wrk {after_rss[pid]:.1f}) | "
                  f"node-exporter idle | {start_rss[e.pid]:.1f} MB | {start_rss[pid] / start_rss[e.pid]:.2f} |")
    finally:
        started.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
