#!/usr/bin/env python3
"""What a Prometheus scrape costs: the agent's /v1/metrics beside
node-exporter's /metrics on the same host, in one run.

Starts the agent from the build folder (its defaults, a free port, its own
data folder) and prometheus-node-exporter (its default collectors, a free
port), both on loopback. Each peer is scraped the same way, in turns, over
one kept-alive connection as Prometheus does:

- spaced: --scrapes scrapes --interval seconds apart (the agent's host
  figures live 15 s, so every spaced scrape takes a fresh reading, as it
  does under a 15 s or slower scrape interval);
- back to back: --scrapes scrapes without a pause (the agent answers from
  its last reading).

For each scrape the processor time of the serving process (all its threads,
from /proc/<pid>/task/*/schedstat, in nanoseconds) is read before and after;
the table shows the mean per scrape, the median answer size and the median
latency. Everything started here is stopped by pid.

  bench/metrics_cost.py [--build build] [--scrapes 20] [--interval 16]
"""

import argparse
import http.client
import json
import os
import shutil
import signal
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import time


def log(text):
    print(text, file=sys.stderr, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_ns(pid):
    """Processor time of every thread of `pid` so far, in nanoseconds."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass  # a thread that ended meanwhile
    return total


class Peer:
    def __init__(self, name, pid, host, port, path, tls_ca=None):
        self.name, self.pid, self.path = name, pid, path
        self.host, self.port, self.tls_ca = host, port, tls_ca
        self.conn = None

    def connect(self):
        if self.tls_ca:
            context = ssl.create_default_context(cafile=self.tls_ca)
            self.conn = http.client.HTTPSConnection(self.host, self.port, context=context, timeout=30)
        else:
            self.conn = http.client.HTTPConnection(self.host, self.port, timeout=30)
        self.conn.connect()

    def get(self):
        for attempt in range(2):
            try:
                if self.conn is None:
                    self.connect()
                self.conn.request("GET", self.path)
                answer = self.conn.getresponse()
                body = answer.read()
                if answer.status != 200:
                    raise SystemExit(f"{self.name}: {self.path} answered {answer.status}: {body[:200]!r}")
                if answer.getheader("Connection", "").lower() == "close":
                    self.conn.close()
                    self.conn = None
                return body
            except (OSError, http.client.HTTPException):
                self.conn = None  # the peer closed the kept-alive connection: once more on a new one
                if attempt:
                    raise

    def scrape(self):
        before = cpu_ns(self.pid)
        t = time.perf_counter()
        body = self.get()
        elapsed = time.perf_counter() - t
        return cpu_ns(self.pid) - before, len(body), elapsed


def wait_up(peer, seconds=20):
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            peer.get()
            return True
        except (OSError, http.client.HTTPException, SystemExit):
            time.sleep(0.2)
    return False


def measure(peers, scrapes, interval):
    results = {p.name: [] for p in peers}
    for i in range(scrapes):
        for p in peers:
            results[p.name].append(p.scrape())
        if interval and i + 1 < scrapes:
            time.sleep(interval)
    return results


def summary(rows):
    cpu = [r[0] for r in rows]
    return {
        "cpu_ms_mean": statistics.mean(cpu) / 1e6,
        "cpu_ms_max": max(cpu) / 1e6,
        "bytes_median": statistics.median(r[1] for r in rows),
        "latency_ms_median": statistics.median(r[2] for r in rows) * 1000,
    }


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--scrapes", type=int, default=20)
    ap.add_argument("--interval", type=float, default=16.0)
    ap.add_argument("--json", help="also write the figures to this file")
    args = ap.parse_args()
    agent_bin = os.path.realpath(os.path.join(args.build, "brackenwatch-agent"))
    exporter_bin = shutil.which("prometheus-node-exporter") or "/usr/bin/prometheus-node-exporter"
    for path in (agent_bin, exporter_bin):
        if not os.path.exists(path):
            raise SystemExit(f"missing {path} (build the agent; apt-get install prometheus-node-exporter)")
    work = tempfile.mkdtemp(prefix="bw-metrics-cost-")
    procs = []
    try:
        aport, eport = free_port(), free_port()
        with open(f"{work}/config.json", "w") as f:
            json.dump({"port": aport}, f)
        agent = subprocess.Popen([agent_bin, "run"], env=dict(os.environ, BW_DATA_DIR=work),
                                 stdout=open(f"{work}/agent.log", "w"), stderr=subprocess.STDOUT)
        procs.append(agent)
        exporter = subprocess.Popen([exporter_bin, f"--web.listen-address=127.0.0.1:{eport}"],
                                    stdout=subprocess.DEVNULL, stderr=open(f"{work}/exporter.log", "w"))
        procs.append(exporter)
        a = Peer("agent /v1/metrics", agent.pid, "localhost", aport, "/v1/metrics", f"{work}/certs/bw-local-ca.pem")
        e = Peer("node-exporter /metrics", exporter.pid, "127.0.0.1", eport, "/metrics")
        deadline = time.time() + 20
        while not os.path.exists(a.tls_ca) and time.time() < deadline:
            time.sleep(0.1)
        if not wait_up(a) or not wait_up(e):
            raise SystemExit(f"a peer did not start; see {work}")
        time.sleep(max(args.interval, 1))  # past the figures' lifetime of the warm-up scrape
        log(f"spaced: {args.scrapes} scrapes each, {args.interval} s apart ...")
        spaced = measure([a, e], args.scrapes, args.interval)
        log(f"back to back: {args.scrapes} scrapes each ...")
        burst = measure([a, e], args.scrapes, 0)
        figures = {mode: {name: summary(rows) for name, rows in results.items()}
                   for mode, results in (("spaced", spaced), ("back to back", burst))}
        print(f"| Scrapes ({args.scrapes} each) | Peer | CPU per scrape, mean (max) | Answer size | Latency (median) |")
        print("|---|---|---|---|---|")
        for mode, peers in figures.items():
            for name, s in peers.items():
                print(f"| {mode} | {name} | {s['cpu_ms_mean']:.2f} ms ({s['cpu_ms_max']:.2f} ms) | "
                      f"{s['bytes_median'] / 1024:.1f} KiB | {s['latency_ms_median']:.1f} ms |")
        for mode, peers in figures.items():
            ag, ex = peers[a.name], peers[e.name]
            print(f"\n{mode}: the agent's scrape costs {ag['cpu_ms_mean'] / ex['cpu_ms_mean']:.2f}x node-exporter's "
                  f"processor time and {ag['bytes_median'] / ex['bytes_median']:.2f}x its size", end="")
        print()
        if args.json:
            with open(args.json, "w") as f:
                json.dump(figures, f, indent=2)
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                os.kill(p.pid, signal.SIGTERM)
        for p in procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.kill(p.pid, signal.SIGKILL)
                p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
