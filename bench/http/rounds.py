"""What the HTTP and https benchmark drivers share: the nginx they run against, the run of one
client (pinned, timed, its peak RSS) and the rounds of every client with the table of medians
and ratios they end in."""
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROUNDS = int(os.environ.get("ROUNDS", "5"))
SERVER_CPU = os.environ.get("SERVER_CPU", "2")
CLIENT_CPU = os.environ.get("CLIENT_CPU", "3")
NGINX = "/usr/sbin/nginx"
PYTHON = "/usr/bin/python3"
MiB = 1 << 20


def free_port():
    import socket
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    return port


def write_bodies(html, large_mib):
    """The bodies every driver fetches: small.bin (1 KiB) and large.bin (large_mib MiB)."""
    os.makedirs(html)
    with open(os.path.join(html, "small.bin"), "wb") as f:
        f.write(bytes(range(256)) * 4)
    with open(os.path.join(html, "large.bin"), "wb") as f:
        f.truncate(large_mib * MiB)  # sparse: read from memory, no disk in the way


def start_nginx(root, port, http_block):
    """nginx as an ordinary process: one worker, logs, pid and temporary files in root, with
    http_block (the server block and the driver's own directives) in its http block. Returns
    the process once the port accepts connections."""
    temps = "\n".join("  %s_temp_path %s/tmp_%s;" % (k, root, k)
                      for k in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    conf = os.path.join(root, "nginx.conf")
    with open(conf, "w") as f:
        f.write("""error_log %(root)s/error.log;
pid %(root)s/nginx.pid;
events { worker_connections 1024; }
http {
  access_log off;
  default_type application/octet-stream;
%(temps)s
%(http_block)s
}
""" % dict(root=root, temps=temps, http_block=http_block))
    server = subprocess.Popen(["taskset", "-c", SERVER_CPU, NGINX, "-e", root + "/error.log",
                               "-p", root, "-c", conf, "-g", "daemon off; master_process off;"])
    import socket
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return server
        except OSError:
            time.sleep(0.05)
    server.kill()
    sys.exit("nginx did not start")


def run_measured(command, env=None):
    """Runs a client pinned to the client CPU; returns its seconds, body bytes and peak RSS in
    KiB. The RSS comes from /usr/bin/time, whose small process is the one that forks the
    client: a fork of this driver would pass its own high-water mark on to the client."""
    with tempfile.NamedTemporaryFile("r") as rss:
        child = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", rss.name, "taskset", "-c",
                                CLIENT_CPU] + command, env=env, capture_output=True, text=True,
                               timeout=900)
        if child.returncode != 0:
            sys.exit("%s failed: %s %s" % (" ".join(command), child.stdout, child.stderr))
        kib = int(rss.read().split()[-1])
    fields = child.stdout.split()
    return float(fields[0]), int(fields[1]), kib


def interpreters():
    return [i for i in ("lua5.1", "luajit") if os.path.exists("/usr/bin/" + i)]


def measure(title, clients, expected, unit, per_unit, references, requests):
    """ROUNDS rounds of every client, the order turning by one place each round; prints the
    medians, the rate in `unit` (of bytes per `per_unit` for a MiB/s unit, else of `requests`)
    and the ratio of each rate to each of the references'. A client is (name, command, env),
    or (name, command, env, bytes) when its count of bytes is not `expected`."""
    seconds, rss = {}, {}
    for round_number in range(ROUNDS):
        turn = round_number % len(clients)
        for client in clients[turn:] + clients[:turn]:
            name, command, env = client[:3]
            wanted = client[3] if len(client) > 3 else expected
            t, total, kib = run_measured(command, env)
            if total != wanted:
                sys.exit("%s received %d bytes, expected %d" % (name, total, expected))
            seconds.setdefault(name, []).append(t)
            rss.setdefault(name, []).append(kib)
    amount = expected / per_unit if "MiB/s" in unit else requests / per_unit
    rate = {name: amount / statistics.median(ts) for name, ts in seconds.items()}
    header = "| client | seconds | %s | %s | peak RSS MiB |" % (
        unit, " | ".join("vs " + r for r in references))
    print("\n%s (%d rounds, medians)" % (title, ROUNDS))
    print(header)
    print("|" + "---|" * (4 + len(references)))
    for client in clients:
        name = client[0]
        ratios = " | ".join("%.2f" % (rate[name] / rate[r]) if r in rate else "-"
                            for r in references)
        print("| %s | %.3f | %.1f | %s | %.1f |" % (
            name, statistics.median(seconds[name]), rate[name], ratios,
            statistics.median(rss[name]) / 1024))
    sys.stdout.flush()
