#!/usr/bin/env python3
"""A fleet node's figures, each beside its peer in the same run.

  bench/fleet_node.py startup [--build build] [--repeat 20]
      exec to READY=1 (a stand-in notify socket) and exec to the first
      answered /v1/health of a default start, median of the runs, beside
      prometheus-node-exporter's exec to its first answered scrape.
  bench/fleet_node.py steady [--build build] [--minutes 60] [--work DIR]
      the enrolled agent (test build) against the stand-in fleet
      (bw_soak_fleet, quiet), background collection on, sensors and health
      watch with a few watches; beside node-exporter scraped every 15 s by a
      real Prometheus over the same stretch. CPU and RSS sampled every 10 s
      into DIR/steady.csv; the rows are printed at the end and written to
      DIR/steady.txt ("steady-report DIR" prints them again from the CSV).
  bench/fleet_node.py sockets [--build build] [--sizes 10000,50000,100000]
      /v1/connections at each number of sockets beside `ss -tuanp`, inside a
      network namespace of the bench's own (loopback only), and the agent's
      peak and settled resident memory at the largest size.

Loopback only; everything started here is stopped by its pid.
"""

import argparse
import os
import resource
import shutil
import signal
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

from compare import TICK, cpu_ticks, free_port

EXPORTER = shutil.which("prometheus-node-exporter") or "/usr/bin/prometheus-node-exporter"
PROMETHEUS = shutil.which("prometheus") or "/usr/bin/prometheus"


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def stop(proc):
    if proc and proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


# Made once: a context per attempt would time the loading of the system's
# certificates, not the agent.
TLS = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
TLS.check_hostname = False
TLS.verify_mode = ssl.CERT_NONE


def answered(port, path, tls):
    """One GET on a new connection; True on any HTTP answer."""
    try:
        raw = socket.create_connection(("127.0.0.1", port), timeout=2)
    except OSError:
        return False
    try:
        # As curl and browsers do: without it the request waits behind the
        # handshake's last message for the server's delayed ACK (40 ms).
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        conn = TLS.wrap_socket(raw) if tls else raw
        conn.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
        return conn.recv(16).startswith(b"HTTP/1.")
    except OSError:
        return False
    finally:
        raw.close()


def first_answer_ms(start, port, path, tls, limit=10.0):
    while time.perf_counter() - start < limit:
        if answered(port, path, tls):
            return (time.perf_counter() - start) * 1000
        time.sleep(0.0005)
    return float("nan")


# ---- startup -------------------------------------------------------------------------------


def startup(args):
    agent = os.path.realpath(os.path.join(args.build, "brackenwatch-agent"))
    work = tempfile.mkdtemp(prefix="bw-fleetnode-startup-")
    notify_path = os.path.join(work, "notify")
    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    notify.bind(notify_path)
    port = free_port()
    with open(os.path.join(work, "config.json"), "w") as f:
        f.write('{"port": %d}' % port)
    env = {k: v for k, v in os.environ.items() if not k.startswith("BW_")}
    env.update(BW_DATA_DIR=work, NOTIFY_SOCKET=notify_path)
    ready, health = [], []

    def one(measure_health):
        notify.setblocking(False)
        try:
            while True:
                notify.recv(4096)
        except BlockingIOError:
            pass
        notify.setblocking(True)
        start = time.perf_counter()
        p = subprocess.Popen([agent, "run"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            if measure_health:
                health.append(first_answer_ms(start, port, "/v1/health", True))
            else:
                notify.settimeout(10)
                while True:
                    message = notify.recv(4096)
                    if message.startswith(b"READY=1"):
                        ready.append((time.perf_counter() - start) * 1000)
                        break
        finally:
            stop(p)

    one(False)  # the first start makes the certificates
    for i in range(args.repeat):
        one(False)
        one(True)
    # node-exporter: exec to its first answered scrape.
    exporter = []
    for _ in range(args.repeat):
        eport = free_port()
        start = time.perf_counter()
        p = subprocess.Popen([EXPORTER, f"--web.listen-address=127.0.0.1:{eport}"], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        try:
            exporter.append(first_answer_ms(start, eport, "/metrics", False))
        finally:
            stop(p)
    shutil.rmtree(work, ignore_errors=True)
    med = statistics.median
    print(f"| exec to READY=1, default start (median of {args.repeat}) | {med(ready):.1f} ms | "
          f"node-exporter exec to first answered scrape | {med(exporter):.1f} ms |")
    print(f"| exec to first answered /v1/health, default start (median of {args.repeat}) | {med(health):.1f} ms | "
          f"node-exporter exec to first answered scrape | {med(exporter):.1f} ms |")
    print(f"  (READY=1 min/max {min(ready):.1f}/{max(ready):.1f} ms; /v1/health min/max "
          f"{min(health):.1f}/{max(health):.1f} ms; node-exporter min/max {min(exporter):.1f}/{max(exporter):.1f} ms)")


# ---- steady state ------------------------------------------------------------------------------


def steady_report(work):
    rows = []
    with open(os.path.join(work, "steady.csv")) as f:
        next(f)
        for line in f:
            t, a_ticks, a_rss, e_ticks, e_rss, p_ticks, p_rss = (float(x) for x in line.strip().split(","))
            rows.append((t, a_ticks, a_rss, e_ticks, e_rss, p_ticks, p_rss))
    if len(rows) < 2:
        print("no samples yet")
        return
    span = rows[-1][0] - rows[0][0]

    def cpu(i):
        return 100.0 * (rows[-1][i] - rows[0][i]) / TICK / span

    late = [r for r in rows if r[0] - rows[0][0] >= 600]

    def band(i):
        if not late:
            return "n/a"
        values = [r[i] for r in late]
        return f"{min(values) / 1024:.2f}-{max(values) / 1024:.2f} MB (spread {(max(values) - min(values)) / 1024:.2f} MB)"

    text = (f"steady state over {span / 60:.1f} min (samples every 10 s)\n"
            f"| agent CPU, average | {cpu(1):.4f} % of a core | node-exporter (15 s scrapes) | {cpu(3):.4f} % "
            f"| Prometheus itself | {cpu(5):.4f} % |\n"
            f"| agent RSS, minute 10 to the end | {band(2)} | node-exporter | {band(4)} |\n")
    print(text, end="")
    with open(os.path.join(work, "steady.txt"), "w") as f:
        f.write(text)


def steady(args):
    work = os.path.realpath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(os.path.join(work, "bin"))
    os.makedirs(os.path.join(work, "fleet"))
    for name in ("tests/brackenwatch-agent-test", "bench/bw_soak_fleet"):
        shutil.copy2(os.path.join(args.build, name), os.path.join(work, "bin"))
    home = os.path.join(work, "home")
    for i in range(200):
        d = os.path.join(home, "Documents", f"d{i // 20}")
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, f"f{i}"), "w") as f:
            f.write("x")
    procs = []
    try:
        fleet = subprocess.Popen([os.path.join(work, "bin/bw_soak_fleet"), os.path.join(work, "fleet"), "agent-steady",
                                  "300", "quiet"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(fleet)
        for _ in range(100):
            if os.path.exists(os.path.join(work, "fleet/fleet.port")):
                break
            time.sleep(0.1)
        fleet_port = int(open(os.path.join(work, "fleet/fleet.port")).read())
        data = os.path.join(work, "data")
        os.makedirs(data)
        port = free_port()
        with open(os.path.join(data, "config.json"), "w") as f:
            f.write(f'''{{"port": {port}, "mode": "background",
 "consent": {{"acceptedAt": "2026-01-01T00:00:00Z", "version": 1}},
 "subscriber": {{"enrolled": true, "apiBaseUrl": "https://127.0.0.1:{fleet_port}", "agentGuid": "agent-steady",
                "agentSecretEnc": "c3RlYWR5"}},
 "monitoring": {{"enabled": true,
                "watchedServices": [{{"name": "cron", "severity": "high"}}, {{"name": "ssh", "severity": "medium"}}],
                "watchedTasks": [{{"name": "logrotate", "severity": "low", "maxRunAgeMinutes": 1500}}]}}}}''')
        env = {k: v for k, v in os.environ.items() if not k.startswith("BW_") and k.lower() != "https_proxy"}
        env.update(BW_DATA_DIR=data, HOME=home, SSL_CERT_FILE=os.path.join(work, "fleet/fleet-test-ca.pem"))
        agent = subprocess.Popen([os.path.join(work, "bin/brackenwatch-agent-test"), "run"], env=env,
                                 stdout=open(os.path.join(work, "agent.out"), "w"), stderr=subprocess.STDOUT)
        procs.append(agent)
        eport = free_port()
        exporter = subprocess.Popen([EXPORTER, f"--web.listen-address=127.0.0.1:{eport}"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(exporter)
        pport = free_port()
        with open(os.path.join(work, "prometheus.yml"), "w") as f:
            f.write(f"global:\n  scrape_interval: 15s\nscrape_configs:\n  - job_name: node\n    static_configs:\n"
                    f"      - targets: ['127.0.0.1:{eport}']\n")
        prometheus = subprocess.Popen([PROMETHEUS, f"--config.file={work}/prometheus.yml",
                                       f"--storage.tsdb.path={work}/tsdb", f"--web.listen-address=127.0.0.1:{pport}"],
                                      stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "prometheus.log"), "w"))
        procs.append(prometheus)
        time.sleep(5)
        with open(os.path.join(work, "steady.csv"), "w") as out:
            out.write("seconds,agent_ticks,agent_rss_kib,exporter_ticks,exporter_rss_kib,prometheus_ticks,"
                      "prometheus_rss_kib\n")
            start = time.time()
            while time.time() - start < args.minutes * 60:
                for p in (agent, exporter, prometheus):
                    if p.poll() is not None:
                        raise SystemExit(f"{p.args[0]} exited")
                out.write(f"{time.time() - start:.1f},{cpu_ticks(agent.pid)},{status_kib(agent.pid, 'VmRSS')},"
                          f"{cpu_ticks(exporter.pid)},{status_kib(exporter.pid, 'VmRSS')},"
                          f"{cpu_ticks(prometheus.pid)},{status_kib(prometheus.pid, 'VmRSS')}\n")
                out.flush()
                time.sleep(10)
    finally:
        for p in reversed(procs):
            stop(p)
    steady_report(work)


# ---- sockets -------------------------------------------------------------------------------


HOLDER = r'''
import os, resource, socket, sys, time
n = int(sys.argv[1])
hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
listeners = []
for i in range(4):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    s.listen(4096)
    s.setblocking(False)
    listeners.append(s)
held = []
def take(lst):
    while True:
        try:
            a, _ = lst.accept()
        except BlockingIOError:
            return
        held.append(a)
i = 0
while len(held) + len(listeners) < n:
    lst = listeners[i % len(listeners)]
    c = socket.socket()
    c.connect(lst.getsockname())
    held.append(c)
    take(lst)
    i += 1
for lst in listeners:
    take(lst)
print(len(held) + len(listeners), flush=True)
sys.stdin.read()
'''


def in_namespace(name, argv):
    return ["ip", "netns", "exec", name] + argv


def sockets(args):
    agent_bin = os.path.realpath(os.path.join(args.build, "brackenwatch-agent"))
    name = f"bwfn{os.getpid()}"
    work = tempfile.mkdtemp(prefix="bw-fleetnode-sockets-")
    subprocess.run(["ip", "netns", "add", name], check=True)
    procs = []
    try:
        subprocess.run(in_namespace(name, ["ip", "link", "set", "lo", "up"]), check=True)
        subprocess.run(in_namespace(name, ["sysctl", "-qw", "net.ipv4.ip_local_port_range=1024 65000"]), check=True)
        port = free_port()
        with open(os.path.join(work, "config.json"), "w") as f:
            f.write('{"port": %d}' % port)
        env = {k: v for k, v in os.environ.items() if not k.startswith("BW_")}
        env["BW_DATA_DIR"] = work
        agent = subprocess.Popen(in_namespace(name, [agent_bin, "run"]), env=env, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        procs.append(agent)
        time.sleep(0.5)
        agent_pid = agent.pid  # ip netns exec execs the agent

        def fetch():
            out = subprocess.run(in_namespace(name, ["curl", "-sk", "-o", "/dev/null", "-w",
                                                     "%{http_code} %{size_download} %{time_appconnect} %{time_starttransfer}",
                                                     f"https://127.0.0.1:{port}/v1/connections"]),
                                 capture_output=True, text=True)
            return out.stdout

        for _ in range(100):
            if fetch().startswith("200"):
                break
            time.sleep(0.1)
        results = {}
        for size in [int(s) for s in args.sizes.split(",")]:
            # Several holders: one process may not hold more descriptors
            # than its hard limit (20,000 here, not raised without
            # CAP_SYS_RESOURCE).
            share = max(1, resource.getrlimit(resource.RLIMIT_NOFILE)[1] - 2000)
            holders = []
            left = size
            while left > 0:
                holders.append(subprocess.Popen(in_namespace(name, [sys.executable, "-c", HOLDER, str(min(left, share))]),
                                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True))
                left -= min(left, share)
            made = sum(int(h.stdout.readline()) for h in holders)
            before = status_kib(agent_pid, "VmRSS")
            times, ss_times, served = [], [], []
            agent_cpu, ss_cpu = 0.0, 0.0
            peak = 0
            for _ in range(args.repeat):
                ticks = cpu_ticks(agent_pid)
                t = time.perf_counter()
                got = fetch()
                times.append((time.perf_counter() - t) * 1000)
                status, length, connected, first = got.split()
                served.append((float(first) - float(connected)) * 1000)
                got = f"{status} {length} bytes"
                agent_cpu += (cpu_ticks(agent_pid) - ticks) / TICK
                peak = max(peak, status_kib(agent_pid, "VmHWM"))
                t = time.perf_counter()
                ss = subprocess.Popen(in_namespace(name, ["ss", "-tuanp"]), stdout=subprocess.DEVNULL)
                _, _, usage = os.wait4(ss.pid, 0)
                ss_times.append((time.perf_counter() - t) * 1000)
                ss_cpu += usage.ru_utime + usage.ru_stime
            time.sleep(2)
            after = status_kib(agent_pid, "VmRSS")
            results[size] = (made, statistics.median(times), statistics.median(ss_times), before, peak, after, got,
                             1000 * agent_cpu / args.repeat, 1000 * ss_cpu / args.repeat, statistics.median(served))
            for h in holders:
                h.stdin.close()
                h.wait()
        print("| sockets | /v1/connections: curl run, wall | of it the agent's answer (request sent to first byte) "
              "| ss -tuanp run, wall | ratios (curl run / answer) | agent CPU per answer | ss CPU per run | ratio |")
        for size, (made, ms, ss_ms, before, peak, after, got, cpu, ss_cpu, answer) in results.items():
            print(f"| {made} | {ms:.0f} ms | {answer:.0f} ms | {ss_ms:.0f} ms | {ms / ss_ms:.2f} x / {answer / ss_ms:.2f} x "
                  f"| {cpu:.0f} ms | {ss_cpu:.0f} ms | {cpu / ss_cpu:.2f} x |")
        print("(medians of the runs; every answer was", got + ")")
        sizes = sorted(results)
        print(f"| time at {sizes[-1]} / time at {sizes[0]} | {results[sizes[-1]][1] / results[sizes[0]][1]:.1f} x (wall), "
              f"{results[sizes[-1]][7] / results[sizes[0]][7]:.1f} x (CPU) |")
        made, ms, ss_ms, before, peak, after, got, _, _, _ = results[sizes[-1]]
        print(f"| peak RSS (VmHWM) at {made} sockets | {peak / 1024:.1f} MB | before {before / 1024:.1f} MB, "
              f"2 s after {after / 1024:.1f} MB (difference {(after - before) / 1024:+.2f} MB) |")
    finally:
        for p in procs:
            stop(p)
        subprocess.run(["ip", "netns", "delete", name])
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("what", choices=["startup", "steady", "steady-report", "sockets"])
    ap.add_argument("work_dir", nargs="?")
    ap.add_argument("--build", default="build")
    ap.add_argument("--repeat", type=int, default=20)
    ap.add_argument("--minutes", type=float, default=60)
    ap.add_argument("--work", default="/var/tmp/bw-fleetnode-steady")
    ap.add_argument("--sizes", default="10000,50000,100000")
    args = ap.parse_args()
    # A stop ends what this run started (the finally blocks).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    if args.what == "startup":
        startup(args)
    elif args.what == "steady":
        steady(args)
    elif args.what == "steady-report":
        steady_report(args.work_dir or args.work)
    else:
        if args.repeat == 20:
            args.repeat = 5
        sockets(args)


if __name__ == "__main__":
    main()
