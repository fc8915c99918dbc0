#!/usr/bin/env python3
"""Dashboard-like load for bench/soak.sh: polls the agent's documents at the
rates an open dashboard uses, keeps a connection for a few requests and then
closes it and opens a new one, and sets and clears connection tags on a fixed
set of hosts. Counts answers and failures (anything but 2xx, or a broken
connection) into a JSON file, rewritten every few seconds and at the end. A
request on a kept-alive connection that the server closed while it was idle
is sent again on a new one, as browsers do, and counted under "retried".
    soak_load.py PORT STATS_FILE
"""
import http.client
import json
import signal
import ssl
import sys
import time

port = int(sys.argv[1])
stats_path = sys.argv[2]
context = ssl.create_default_context()
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE

# (period in seconds, method, path, body)
schedule = [
    (2, "GET", "/v1/health", None),
    (5, "GET", "/v1/processes?limit=50", None),
    (5, "GET", "/v1/connections", None),
    (10, "GET", "/v1/activity", None),
    (10, "GET", "/v1/health-watch", None),
    (30, "GET", "/v1/history?range=1h", None),
    (30, "GET", "/v1/history?range=7d", None),
    (30, "GET", "/v1/baseline", None),
    (60, "GET", "/v1/diagnostics", None),
    (60, "GET", "/v1/profile", None),
    (60, "GET", "/", None),
]
hosts = [f"soak-{i}.example" for i in range(20)]
stats = {"requests": 0, "failed": 0, "connections": 0, "errors": {}}
running = True


def stop(*_):
    global running
    running = False


signal.signal(signal.SIGTERM, stop)
signal.signal(signal.SIGINT, stop)


def save():
    with open(stats_path, "w") as f:
        json.dump(stats, f)


conn = None
used = 0
last_answer = 0.0


def send(method, path, body):
    """One request on the current connection: its status."""
    headers = {"Content-Type": "application/json"} if body is not None else {}
    conn.request(method, path, body=body, headers=headers)
    answer = conn.getresponse()
    answer.read()
    return answer.status


def request(method, path, body=None):
    global conn, used, last_answer
    if conn is None or used >= 8:
        if conn is not None:
            conn.close()
        conn = http.client.HTTPSConnection("127.0.0.1", port, context=context, timeout=30)
        stats["connections"] += 1
        used = 0
    reused = used > 0
    idle = time.monotonic() - last_answer
    used += 1
    stats["requests"] += 1
    try:
        try:
            status = send(method, path, body)
        except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError):
            # A kept-alive connection the server closed while idle: like a
            # browser, send the request once more on a new connection, and
            # count it apart.
            if not reused:
                raise
            stats["retried"] = stats.get("retried", 0) + 1
            stats.setdefault("retried_after_idle_s", []).append(round(idle, 2))
            conn.close()
            conn = http.client.HTTPSConnection("127.0.0.1", port, context=context, timeout=30)
            stats["connections"] += 1
            used = 1
            status = send(method, path, body)
        last_answer = time.monotonic()
        if not 200 <= status < 300:
            stats["failed"] += 1
            key = f"{method} {path} {status}"
            stats["errors"][key] = stats["errors"].get(key, 0) + 1
    except Exception as e:  # a broken connection counts as a failure
        stats["failed"] += 1
        key = f"{method} {path} {type(e).__name__}"
        stats["errors"][key] = stats["errors"].get(key, 0) + 1
        conn.close()
        conn = None


start = time.monotonic()
due = [0.0] * len(schedule)
tick = 0
while running:
    now = time.monotonic() - start
    for i, (period, method, path, body) in enumerate(schedule):
        if now >= due[i]:
            due[i] = now + period
            request(method, path, body)
    if tick % 10 == 0:
        host = hosts[(tick // 10) % len(hosts)]
        request("POST", "/v1/connections/tags", json.dumps({"remoteHost": host, "tags": ["soak", "web"]}))
        if (tick // 10) % 3 == 0:
            request("DELETE", f"/v1/connections/tags?host={host}")
        save()
    tick += 1
    time.sleep(1)
save()
