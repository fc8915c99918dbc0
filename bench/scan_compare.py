#!/usr/bin/env python3
"""The scan and memory rows of compare.py, for one or more agent builds side
by side in the same run (a build before a change beside the build after it).

Each agent runs fresh in its default (on-demand) mode. The idle CPU is read
from the kernel's per-thread run times (nanoseconds), so that a 10-minute
window shows figures far below one clock tick. Under the load of compare.py
(sleeping processes, one process holding TCP, UDP and unix sockets), each
round times /v1/health and /v1/connections on every agent and `ss -tunapx`:
wall time by curl minus a /v1/health request, and the CPU the agent spent
minus a /v1/health request's, beside ss's own CPU. Then the resident memory
after 60 /v1/connections and 60 /v1/processes requests, two at a time on new
connections. Loopback only; everything started here is stopped by its pid.

  bench/scan_compare.py [--idle-seconds 600] [--rounds 7] build/brackenwatch-agent [other/brackenwatch-agent ...]
"""

import argparse
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare  # noqa: E402  (the load helpers and measurements of the main table)


def run_ns(pid):
    """CPU time of every thread of `pid`, in nanoseconds."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total


def wakeups(pid):
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/status") as f:
                total += sum(int(line.split()[1]) for line in f if "ctxt_switches" in line)
        except OSError:
            pass
    return total


def children_cpu_ms():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (usage.ru_utime + usage.ru_stime) * 1000


def timed(agent, path, count):
    """Wall and agent CPU per request, in ms."""
    cpu, wall = run_ns(agent["proc"].pid), time.perf_counter()
    for _ in range(count):
        subprocess.run(["curl", "-sk", "-o", "/dev/null", agent["base"] + path], check=True)
    return (time.perf_counter() - wall) * 1000 / count, (run_ns(agent["proc"].pid) - cpu) / 1e6 / count


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("agents", nargs="+", help="agent executables")
    ap.add_argument("--idle-seconds", type=int, default=60)
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--processes", type=int, default=2000)
    ap.add_argument("--tcp", type=int, default=10500)
    args = ap.parse_args()
    resource.setrlimit(resource.RLIMIT_NOFILE, (20000, 20000))
    started = compare.Started()
    agents, works = [], []
    try:
        load_start = os.getloadavg()[0]
        for path in args.agents:
            work = tempfile.mkdtemp(prefix="bw-scan-")
            works.append(work)
            port = compare.free_port()
            with open(f"{work}/config.json", "w") as f:
                json.dump({"port": port}, f)
            proc = started.add(subprocess.Popen([os.path.realpath(path), "run"], env=dict(os.environ, BW_DATA_DIR=work),
                                                stdout=open(f"{work}/agent.log", "w"), stderr=subprocess.STDOUT))
            agent = {"path": path, "proc": proc, "base": f"https://127.0.0.1:{port}"}
            if not compare.wait_http(agent["base"] + "/v1/health"):
                raise SystemExit(f"{path} did not start; see {work}/agent.log")
            agents.append(agent)
        time.sleep(2)
        for agent in agents:
            agent["start_rss"] = compare.rss_kib(agent["proc"].pid) / 1024

        compare.log(f"idle CPU over {args.idle_seconds} s ...")
        before = {a["path"]: (run_ns(a["proc"].pid), wakeups(a["proc"].pid)) for a in agents}
        time.sleep(args.idle_seconds)
        for agent in agents:
            ns, switches = before[agent["path"]]
            agent["idle_pct"] = (run_ns(agent["proc"].pid) - ns) / 1e9 / args.idle_seconds * 100
            agent["idle_wakeups"] = wakeups(agent["proc"].pid) - switches

        compare.log("load: sleeping processes and sockets ...")
        compare.start_helper(started, compare.SLEEPERS, args.processes)
        compare.start_helper(started, compare.SOCKET_HOLDER, args.tcp // 2, 200, 500)

        compare.log("connections ...")
        for agent in agents:
            agent["wall"], agent["cpu"] = [], []
            timed(agent, "/v1/connections", 1)
        ss_wall, ss_cpu = [], []
        for _ in range(args.rounds):
            for agent in agents:
                health_wall, health_cpu = timed(agent, "/v1/health", 3)
                wall, cpu = timed(agent, "/v1/connections", 3)
                agent["wall"].append(wall - health_wall)
                agent["cpu"].append(cpu - health_cpu)
            cpu, wall = children_cpu_ms(), time.perf_counter()
            for _ in range(3):
                subprocess.run(["ss", "-tunapx"], stdout=subprocess.DEVNULL, check=True)
            ss_wall.append((time.perf_counter() - wall) * 1000 / 3)
            ss_cpu.append((children_cpu_ms() - cpu) / 3)

        compare.log("memory after bursts ...")
        for agent in agents:
            compare.burst(agent["base"] + "/v1/connections", 60)
            compare.burst(agent["base"] + "/v1/processes", 60)
        time.sleep(3)
        for agent in agents:
            agent["after_rss"] = compare.rss_kib(agent["proc"].pid) / 1024

        med = statistics.median
        print(f"Load average: {load_start:.1f} at start, {os.getloadavg()[0]:.1f} at end, on {os.cpu_count()} cores; "
              f"medians of {args.rounds} rounds of 3 requests")
        print("| Agent | /v1/connections server side, wall | same, agent CPU | ss wall / CPU | Ratios (wall, CPU) "
              "| RSS start → after bursts | Idle CPU, wake-ups |")
        print("|---|---|---|---|---|---|---|")
        for agent in agents:
            wall, cpu = med(agent["wall"]), med(agent["cpu"])
            print(f"| {agent['path']} | {wall:.1f} ms | {cpu:.1f} ms | {med(ss_wall):.1f} / {med(ss_cpu):.1f} ms "
                  f"| {wall / med(ss_wall):.2f}, {cpu / med(ss_cpu):.2f} "
                  f"| {agent['start_rss']:.1f} → {agent['after_rss']:.1f} MB "
                  f"| {agent['idle_pct']:.5f} % over {args.idle_seconds} s, {agent['idle_wakeups']} |")
    finally:
        started.stop()
        for work in works:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
