#!/usr/bin/env python3
"""The agent beside its peers on this machine, in one run.

Starts the agent from the build folder, prometheus-node-exporter and nginx
(TLS with a self-signed P-256 certificate, a static 1 KB JSON file), puts the
machine under load (sleeping processes and one process holding TCP, UDP and
unix sockets on loopback), runs every row of the table and prints it with
the ratios. Peers are Debian packages, installed when missing. Loopback only;
everything started here is stopped by its pid.

  bench/compare.py [--build build] [--repeat 5] [--idle-seconds 60]
"""

import argparse
import json
import os
import re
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

TICK = os.sysconf("SC_CLK_TCK")
PEERS = {"hyperfine": "hyperfine", "time": "time", "strace": "strace", "nginx": "nginx-light", "prometheus-node-exporter": "prometheus-node-exporter", "wrk": "wrk",
         "ps": "procps", "ss": "iproute2", "curl": "curl", "openssl": "openssl"}


def log(text):
    print(text, file=sys.stderr, flush=True)


def ensure_packages():
    missing = sorted({pkg for cmd, pkg in PEERS.items() if shutil.which(cmd) is None and
                      not os.path.exists("/usr/sbin/" + cmd) and not os.path.exists("/usr/bin/" + cmd)})
    if not missing:
        return
    log("installing " + " ".join(missing))
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    if subprocess.run(sudo + ["apt-get", "install", "-y", "--no-install-recommends"] + missing, env=env).returncode:
        subprocess.run(sudo + ["apt-get", "update"], env=env, check=True)
        subprocess.run(sudo + ["apt-get", "install", "-y", "--no-install-recommends"] + missing, env=env, check=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def tree_pids(pid):
    """The process and its children (nginx workers)."""
    out = [pid]
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            out += [int(p) for p in f.read().split()]
    except OSError:
        pass
    return out


def tree_ticks(pid):
    return sum(cpu_ticks(p) for p in tree_pids(pid))


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def wait_http(url, seconds=15):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if subprocess.run(["curl", "-sk", "-o", "/dev/null", "--max-time", "1", url]).returncode == 0:
            return True
        time.sleep(0.1)
    return False


def curl_ms(url, repeat):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        subprocess.run(["curl", "-sk", "-o", "/dev/null", url], check=True)
        times.append((time.perf_counter() - t) * 1000)
    return statistics.median(times)


def command_ms(argv, repeat):
    times, rss = [], []
    for _ in range(repeat):
        t = time.perf_counter()
        p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _, _, usage = os.wait4(p.pid, 0)
        times.append((time.perf_counter() - t) * 1000)
        rss.append(usage.ru_maxrss)
    return statistics.median(times), statistics.median(rss) / 1024


class Started:
    """Every process started here, stopped by pid at the end."""

    def __init__(self):
        self.procs = []

    def add(self, proc):
        self.procs.append(proc)
        return proc

    def stop(self):
        # Load helpers end (and stop their children) when their input closes.
        for p in self.procs:
            if p.stdin:
                try:
                    p.stdin.close()
                    p.wait(timeout=30)
                except (OSError, subprocess.TimeoutExpired):
                    pass
        for p in reversed(self.procs):
            if p.poll() is None:
                try:
                    os.kill(p.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        for p in reversed(self.procs):
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.kill(p.pid, signal.SIGKILL)
                p.wait()


SOCKET_HOLDER = r"""
import os, resource, socket, sys, time
resource.setrlimit(resource.RLIMIT_NOFILE, (20000, 20000))
pairs, udp, unix = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
keep = []
srv = socket.socket(); srv.bind(("127.0.0.1", 0)); srv.listen(4096); keep.append(srv)
for _ in range(pairs):
    c = socket.create_connection(srv.getsockname()); s, _ = srv.accept(); keep += [c, s]
for _ in range(udp):
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(("127.0.0.1", 0)); keep.append(u)
for _ in range(unix // 2):
    keep += list(socket.socketpair())
print("ready", flush=True)
sys.stdin.read()
"""

SLEEPERS = r"""
import os, signal, sys, time
signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))
n = int(sys.argv[1]); kids = []
for _ in range(n):
    pid = os.fork()
    if pid == 0:
        os.execv("/bin/sleep", ["sleep", "86400"])
    kids.append(pid)
print("ready", flush=True)
try:
    sys.stdin.read()
finally:
    for pid in kids:
        os.kill(pid, signal.SIGTERM)
    for pid in kids:
        os.waitpid(pid, 0)
"""


def start_helper(started, code, *args):
    p = started.add(subprocess.Popen([sys.executable, "-c", code, *map(str, args)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True))
    if p.stdout.readline().strip() != "ready":
        raise SystemExit("load helper failed")
    return p


def write_nginx(dir, port):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", f"{dir}/key.pem", "-out", f"{dir}/cert.pem", "-days", "2", "-subj", "/CN=127.0.0.1"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.makedirs(f"{dir}/www")
    body = {"status": "ok", "items": [{"id": i, "name": f"item-{i:04d}", "value": i * 7} for i in range(24)]}
    text = json.dumps(body)
    text = (text + " " * 1024)[:1024]
    with open(f"{dir}/www/health.json", "w") as f:
        f.write(text)
    with open(f"{dir}/nginx.conf", "w") as f:
        f.write(f"""daemon off;
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/nginx-error.log;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  client_body_temp_path {dir}/tmp; proxy_temp_path {dir}/tmp; fastcgi_temp_path {dir}/tmp;
  uwsgi_temp_path {dir}/tmp; scgi_temp_path {dir}/tmp;
  keepalive_requests 100000;
  server {{
    listen 127.0.0.1:{port} ssl;
    ssl_certificate {dir}/cert.pem;
    ssl_certificate_key {dir}/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    root {dir}/www;
    default_type application/json;
  }}
}}
""")


def wrk(url, pid, seconds):
    before = tree_ticks(pid)
    out = subprocess.run(["wrk", "-t2", "-c32", f"-d{seconds}s", "--latency", url], capture_output=True,
                         text=True, check=True).stdout
    ticks = tree_ticks(pid) - before
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    m = re.search(r"99%\s+([\d.]+)(us|ms|s)", out)
    p99 = float(m.group(1)) * {"us": 0.001, "ms": 1, "s": 1000}[m.group(2)]
    return {"cpu_us": ticks / TICK * 1e6 / max(requests, 1), "rps": rps, "p99": p99}


def stall_ms(url, port, count, tls, repeat):
    """A new client's /v1/health while `count` connections sit idle: plain
    TCP that never starts the handshake, or finished TLS handshakes."""
    held = []
    try:
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", port))
            held.append(ctx.wrap_socket(s) if tls else s)
        time.sleep(0.2)
        times = []
        for _ in range(repeat):
            t = time.perf_counter()
            subprocess.run(["curl", "-sk", "-o", "/dev/null", "--max-time", "30", url])
            times.append((time.perf_counter() - t) * 1000)
        return statistics.median(times)
    finally:
        for s in held:
            s.close()


def tls_health_ms(port, path, repeat):
    """A new client's request from this process (no client start-up): connect,
    TLS handshake, one request, the whole answer."""
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        with socket.create_connection(("127.0.0.1", port), timeout=30) as raw:
            raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)  # as curl and browsers do
            with ctx.wrap_socket(raw) as s:
                s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
                while s.recv(65536):
                    pass
        times.append((time.perf_counter() - t) * 1000)
    return statistics.median(times)


def held_connections(port, path, stuck, idle):
    """`stuck` TCP connections that never start the handshake and `idle`
    kept-alive TLS connections that made one request each."""
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    held = []
    for _ in range(stuck):
        held.append(socket.create_connection(("127.0.0.1", port)))
    for _ in range(idle):
        s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port)))
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
        got = b""
        while b"\r\n\r\n" not in got:
            got += s.recv(65536)
        head, _, body = got.partition(b"\r\n\r\n")
        length = int(re.search(rb"(?i)content-length: (\d+)", head).group(1))
        while len(body) < length:
            body += s.recv(65536)
        held.append(s)
    return held


def syscalls_per_request(url, pid, seconds):
    """System calls of the serving process (all threads) per request under
    wrk's keep-alive load, counted by strace -c -f."""
    out = f"/tmp/bw-strace-{pid}.txt"
    tracer = subprocess.Popen(["strace", "-c", "-f", "-o", out, "-p", str(pid)] +
                              [a for c in tree_pids(pid)[1:] for a in ("-p", str(c))],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    res = subprocess.run(["wrk", "-t2", "-c32", f"-d{seconds}s", url], capture_output=True, text=True,
                         check=True).stdout
    tracer.send_signal(signal.SIGINT)
    tracer.wait(timeout=30)
    requests = int(re.search(r"(\d+) requests in", res).group(1))
    total = 0
    with open(out) as f:
        for line in f:
            m2 = re.match(r"^[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?total$", line.strip())
            if m2:
                total = int(m2.group(1))
    os.unlink(out)
    return total / max(requests, 1)


def version_ms(agent, runs):
    """`agent version` beside /bin/true, timed by hyperfine (no shell, warmed
    up), and the agent's peak memory from GNU time. Forking this script for
    each run would charge its own size to every child."""
    out = f"/tmp/bw-hyperfine-{os.getpid()}.json"
    subprocess.run(["hyperfine", "-N", "--warmup", "5", "-r", str(runs), "--export-json", out, "/bin/true",
                    f"{agent} version"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    with open(out) as f:
        results = json.load(f)["results"]
    os.unlink(out)
    peak = subprocess.run(["/usr/bin/time", "-f", "%M", agent, "version"], capture_output=True, text=True).stderr
    peak_mb = int(peak.strip().splitlines()[-1]) / 1024
    return results[1]["median"] * 1000, peak_mb, results[0]["median"] * 1000


def checkin_pass_ms(build):
    """CPU of one check-in pass (4 posts) against the stand-in fleet, with a
    new connection per post (as before sessions) and with one kept-alive
    session, 10 ms apart (bench/fleet_bench.cpp)."""
    out = subprocess.run([os.path.join(build, "bench", "bw_fleet_bench"),
                          "--benchmark_filter=CheckinPass/.*pause_ms:10"], capture_output=True, text=True).stdout
    cpu = {}
    for line in out.splitlines():
        m = re.match(r"BM_CheckinPass/keepalive:(\d)\S*\s+[\d.]+ (ms|us)\s+([\d.]+) (ms|us)", line)
        if m:
            cpu[m.group(1)] = float(m.group(3)) * (0.001 if m.group(4) == "us" else 1)
    return cpu.get("0", 0.0), cpu.get("1", 0.0)


def idle_cpu_percent(pids, seconds):
    before = {p: tree_ticks(p) for p in pids}
    time.sleep(seconds)
    return {p: (tree_ticks(p) - before[p]) / TICK / seconds * 100 for p in pids}


def burst(url, count, pairs=2):
    """`count` requests, two at a time, each on a new connection."""
    for _ in range(count // pairs):
        procs = [subprocess.Popen(["curl", "-sk", "-o", "/dev/null", url]) for _ in range(pairs)]
        for p in procs:
            p.wait()


def fresh_idle_rss(agent, work, started):
    """A second agent, fresh: its memory at start, with 1,000 idle kept-alive
    TLS connections, and 3 s after they close (MB)."""
    folder = os.path.join(work, "fresh")
    os.makedirs(folder)
    port = free_port()
    with open(f"{folder}/config.json", "w") as f:
        json.dump({"port": port}, f)
    p = started.add(subprocess.Popen([agent, "run"], env=dict(os.environ, BW_DATA_DIR=folder),
                                     stdout=open(f"{folder}/agent.log", "w"), stderr=subprocess.STDOUT))
    if not wait_http(f"https://127.0.0.1:{port}/v1/health"):
        raise SystemExit("fresh agent did not start; see " + f"{folder}/agent.log")
    time.sleep(1)
    start = rss_kib(p.pid) / 1024
    held = held_connections(port, "/v1/health", 0, 1000)
    time.sleep(1)
    during = rss_kib(p.pid) / 1024
    for s in held:
        s.close()
    time.sleep(3)
    after = rss_kib(p.pid) / 1024
    p.terminate()
    p.wait()
    return start, during, after


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--repeat", type=int, default=7)
    ap.add_argument("--idle-seconds", type=int, default=60)
    ap.add_argument("--wrk-seconds", type=int, default=10)
    ap.add_argument("--processes", type=int, default=2000)
    ap.add_argument("--tcp", type=int, default=10500)
    args = ap.parse_args()
    ensure_packages()
    resource.setrlimit(resource.RLIMIT_NOFILE, (20000, 20000))
    agent = os.path.realpath(os.path.join(args.build, "brackenwatch-agent"))
    exporter = shutil.which("prometheus-node-exporter") or "/usr/bin/prometheus-node-exporter"
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    work = tempfile.mkdtemp(prefix="bw-compare-")
    started = Started()
    rows = []
    try:
        load = os.getloadavg()[0]
        # The agent, fresh, in its default (on-demand) mode.
        aport, eport, nport = free_port(), free_port(), free_port()
        with open(f"{work}/config.json", "w") as f:
            json.dump({"port": aport}, f)
        a = started.add(subprocess.Popen([agent, "run"], env=dict(os.environ, BW_DATA_DIR=work),
                                         stdout=open(f"{work}/agent.log", "w"), stderr=subprocess.STDOUT))
        base = f"https://127.0.0.1:{aport}"
        if not wait_http(base + "/v1/health"):
            raise SystemExit("agent did not start; see " + f"{work}/agent.log")
        e = started.add(subprocess.Popen([exporter, f"--web.listen-address=127.0.0.1:{eport}"],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        write_nginx(work, nport)
        os.makedirs(f"{work}/tmp")
        n = started.add(subprocess.Popen([nginx, "-c", f"{work}/nginx.conf", "-e", f"{work}/nginx-error.log"],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        nurl = f"https://127.0.0.1:{nport}/health.json"
        eurl = f"http://127.0.0.1:{eport}/metrics"
        wait_http(nurl)
        wait_http(eurl)
        time.sleep(1)
        agent_start_rss = rss_kib(a.pid) / 1024
        exporter_start_rss = rss_kib(e.pid) / 1024

        log("idle CPU ...")
        idle = idle_cpu_percent([a.pid, e.pid], args.idle_seconds)

        log("load: sleeping processes and sockets ...")
        start_helper(started, SLEEPERS, args.processes)
        start_helper(started, SOCKET_HOLDER, args.tcp // 2, 200, 500)
        nproc = len([d for d in os.listdir("/proc") if d.isdigit()])

        log("processes and connections ...")
        curl_ms(base + "/v1/health", 2)
        health = curl_ms(base + "/v1/health", args.repeat)
        procs = curl_ms(base + "/v1/processes?limit=50", args.repeat)
        ps, _ = command_ms(["ps", "-eo", "pid,comm,pcpu,rss,nlwp,user,lstart"], args.repeat)
        conns = curl_ms(base + "/v1/connections", args.repeat)
        ss, _ = command_ms(["ss", "-tunapx"], args.repeat)
        true_ms, _ = command_ms(["/bin/true"], args.repeat)

        log("memory after bursts ...")
        burst(base + "/v1/connections", 60)
        burst(base + "/v1/processes", 60)
        time.sleep(3)
        agent_after_rss = rss_kib(a.pid) / 1024
        for _ in range(37):
            subprocess.run(["curl", "-s", "-o", "/dev/null", eurl])
        time.sleep(1)
        exporter_after_rss = rss_kib(e.pid) / 1024

        log("stalled and idle connections ...")
        stall_agent = stall_ms(base + "/v1/health", aport, 200, False, 3)
        stall_nginx = stall_ms(nurl, nport, 200, False, 3)
        idle_tls_agent = stall_ms(base + "/v1/health", aport, 200, True, 3)
        idle_tls_nginx = stall_ms(nurl, nport, 200, True, 3)

        log("keep-alive TLS with wrk ...")
        wa = [wrk(base + "/v1/health", a.pid, args.wrk_seconds) for _ in range(3)]
        wn = [wrk(nurl, n.pid, args.wrk_seconds) for _ in range(3)]
        med = lambda rs, k: statistics.median(r[k] for r in rs)

        log("system calls per request ...")
        sys_agent = syscalls_per_request(base + "/v1/health", a.pid, 5)
        sys_nginx = syscalls_per_request(nurl, n.pid, 5)

        log("1,000 idle kept-alive TLS connections and 200 stuck ones ...")
        quiet_rss = rss_kib(a.pid) / 1024
        held = held_connections(aport, "/v1/health", 0, 1000)
        time.sleep(1)
        held_rss = rss_kib(a.pid) / 1024
        held += held_connections(aport, "/v1/health", 200, 0)
        time.sleep(0.5)
        beside_agent = tls_health_ms(aport, "/v1/health", args.repeat)
        for s in held:
            s.close()
        held = held_connections(nport, "/health.json", 200, 1000)
        time.sleep(0.5)
        beside_nginx = tls_health_ms(nport, "/health.json", args.repeat)
        for s in held:
            s.close()
        time.sleep(3)
        closed_rss = rss_kib(a.pid) / 1024
        alone_agent = tls_health_ms(aport, "/v1/health", args.repeat)

        fresh_start, fresh_held, fresh_closed = fresh_idle_rss(agent, work, started)

        log("check-in pass ...")
        pass_new_conn, pass_session = checkin_pass_ms(args.build)

        log("version ...")
        ver_ms, ver_mb, true_ms = version_ms(agent, args.repeat * 10)
        load_end = os.getloadavg()[0]

        def row(work, agent_value, peer, peer_value, ratio):
            rows.append((work, agent_value, peer, peer_value, ratio))

        r = lambda x, y: f"{x / y:.2f}" if y else "—"
        row(f"GET /v1/processes?limit=50 by curl, {nproc} processes", f"{procs:.1f} ms",
            "ps -eo pid,comm,pcpu,rss,nlwp,user,lstart", f"{ps:.1f} ms", r(procs, ps))
        row("  server side (minus a /v1/health request)", f"{procs - health:.1f} ms", "ps", f"{ps:.1f} ms",
            r(procs - health, ps))
        row(f"GET /v1/connections by curl, {args.tcp} TCP + 200 UDP + 500 unix", f"{conns:.1f} ms",
            "ss -tunapx", f"{ss:.1f} ms", r(conns, ss))
        row("  server side (minus a /v1/health request)", f"{conns - health:.1f} ms", "ss", f"{ss:.1f} ms",
            r(conns - health, ss))
        row("Resident memory at start", f"{agent_start_rss:.1f} MB", "node-exporter idle",
            f"{exporter_start_rss:.1f} MB", r(agent_start_rss, exporter_start_rss))
        row("Resident memory after 60+60 bursts, idle", f"{agent_after_rss:.1f} MB (start {agent_start_rss:.1f})",
            "node-exporter after 37 scrapes", f"{exporter_after_rss:.1f} MB", r(agent_after_rss, exporter_after_rss))
        row(f"Idle CPU over {args.idle_seconds} s, on-demand mode", f"{idle[a.pid]:.3f} %", "node-exporter",
            f"{idle[e.pid]:.3f} %", "—")
        row("TLS keep-alive wrk -t2 -c32: server CPU per request", f"{med(wa, 'cpu_us'):.0f} µs (/v1/health)",
            "nginx (static 1 KB JSON)", f"{med(wn, 'cpu_us'):.0f} µs", r(med(wa, "cpu_us"), med(wn, "cpu_us")))
        row("  requests per second", f"{med(wa, 'rps'):.0f}", "nginx", f"{med(wn, 'rps'):.0f}",
            r(med(wa, "rps"), med(wn, "rps")))
        row("  p99 latency", f"{med(wa, 'p99'):.2f} ms", "nginx", f"{med(wn, 'p99'):.2f} ms",
            r(med(wa, "p99"), med(wn, "p99")))
        row("/v1/health beside 200 never-handshaking TCP connections", f"{stall_agent:.1f} ms", "nginx",
            f"{stall_nginx:.1f} ms", r(stall_agent, stall_nginx))
        row("/v1/health beside 200 idle TLS connections", f"{idle_tls_agent:.1f} ms", "nginx",
            f"{idle_tls_nginx:.1f} ms", r(idle_tls_agent, idle_tls_nginx))
        row("  system calls per request (strace -c -f)", f"{sys_agent:.1f}", "nginx", f"{sys_nginx:.1f}",
            r(sys_agent, sys_nginx))
        row("Resident memory with 1,000 idle kept-alive TLS connections",
            f"{held_rss:.1f} MB (before {quiet_rss:.1f}, after close {closed_rss:.1f})", "—", "—", "—")
        row("  the same on a fresh agent", f"{fresh_held:.1f} MB (start {fresh_start:.1f}, after close "
            f"{fresh_closed:.1f})", "—", "—", "—")
        row("New client's /v1/health (connect, handshake, answer) beside 200 stuck + 1,000 idle",
            f"{beside_agent:.2f} ms (alone {alone_agent:.2f})", "nginx, same load", f"{beside_nginx:.2f} ms",
            r(beside_agent, beside_nginx))
        row("A check-in pass (4 posts), CPU, 10 ms between passes", f"{pass_session:.2f} ms (one session)",
            "same pass, a new connection per post", f"{pass_new_conn:.2f} ms", r(pass_session, pass_new_conn))
        row("`brackenwatch-agent version`, whole process", f"{ver_ms:.1f} ms, {ver_mb:.1f} MB", "/bin/true",
            f"{true_ms:.1f} ms", r(ver_ms, true_ms))

        print(f"Load average: {load:.1f} at start, {load_end:.1f} at end, on {os.cpu_count()} cores; "
              f"medians of {args.repeat} runs (wrk: 3 runs of {args.wrk_seconds} s)")
        print("| Work | Agent | Peer, same run | Peer | Ratio |")
        print("|---|---|---|---|---|")
        for cells in rows:
            print("| " + " | ".join(cells) + " |")
    finally:
        started.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
