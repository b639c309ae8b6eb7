"""Runs the https benchmarks against one nginx with TLS (a test CA made here with the openssl
command; sessions neither cached nor ticketed, so every connection is a full handshake): every
client in the same run, alternating (the order turns by one place each round), several rounds;
prints medians, ratios and peak RSS. Started by run.sh, which builds the peers."""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
BUILD = os.environ["NETWIRE_BUILD_DIR"]
ROUNDS = int(os.environ.get("ROUNDS", "5"))
REQUESTS = int(os.environ.get("REQUESTS", "5000"))
LARGE_MIB = int(os.environ.get("LARGE_MIB", "1024"))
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


def start_nginx(root):
    """nginx as an ordinary process: one worker, TLS with the test CA's localhost certificate,
    no session cache and no tickets."""
    subprocess.run(["sh", os.path.join(ROOT, "tests", "support", "make_test_ca.sh"), root],
                   check=True, stdout=subprocess.DEVNULL)
    port = free_port()
    html = os.path.join(root, "html")
    os.makedirs(html)
    with open(os.path.join(html, "small.bin"), "wb") as f:
        f.write(bytes(range(256)) * 4)
    with open(os.path.join(html, "large.bin"), "wb") as f:
        f.truncate(LARGE_MIB * MiB)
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
  server {
    listen 127.0.0.1:%(port)d ssl backlog=4096;
    server_name localhost;
    ssl_certificate %(root)s/server.pem;
    ssl_certificate_key %(root)s/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_session_cache off;
    ssl_session_tickets off;
    root %(html)s;
  }
}
""" % dict(root=root, temps=temps, port=port, html=html))
    server = subprocess.Popen(["taskset", "-c", SERVER_CPU, NGINX, "-e", root + "/error.log",
                               "-p", root, "-c", conf, "-g", "daemon off; master_process off;"])
    import socket
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return server, port
        except OSError:
            time.sleep(0.05)
    server.kill()
    sys.exit("nginx did not start")


def run_measured(command, env):
    """Runs a client pinned to the client CPU; returns its seconds, body bytes and peak RSS in
    KiB (from /usr/bin/time, whose small process forks the client)."""
    with tempfile.NamedTemporaryFile("r") as rss:
        child = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", rss.name, "taskset", "-c",
                                CLIENT_CPU] + command, env=env, capture_output=True, text=True,
                               timeout=900)
        if child.returncode != 0:
            sys.exit("%s failed: %s %s" % (" ".join(command), child.stdout, child.stderr))
        kib = int(rss.read().split()[-1])
    fields = child.stdout.split()
    return float(fields[0]), int(fields[1]), kib


def environment(ca, blocksize=None):
    """Every client trusts the test CA: OpenSSL's default store takes SSL_CERT_FILE; libcurl
    takes CAFILE (curl_client.c)."""
    env = dict(os.environ, SSL_CERT_FILE=ca, CAFILE=ca,
               LUA_CPATH=os.path.join(BUILD, "lua", "?.so") + ";;")
    env.pop("BLOCKSIZE", None)
    env.pop("DEADLINE", None)
    if blocksize:
        env["BLOCKSIZE"] = str(blocksize)
    return env


def interpreters():
    return [i for i in ("lua5.1", "luajit") if os.path.exists("/usr/bin/" + i)]


def has_lua_http():
    return os.path.exists("/usr/share/lua/5.1/http/request.lua")


def small_clients(port, ca):
    url = "https://localhost:%d/small.bin" % port
    env = environment(ca)
    found = [("C OpenSSL", [os.path.join(BUILD, "bench", "https", "https_bench_openssl"),
                            "small", str(port), "/small.bin", str(REQUESTS)], env),
             # The same with the groups socket.tls offers first: what the group choice is worth.
             ("C OpenSSL, X25519 first", [os.path.join(BUILD, "bench", "https",
                                                       "https_bench_openssl"),
                                          "small", str(port), "/small.bin", str(REQUESTS)],
              dict(env, GROUPS="X25519:P-256:P-384:P-521"))]
    curl = os.path.join(BUILD, "bench", "http", "http_bench_curl")
    if os.path.exists(curl):
        found.append(("libcurl", [curl, url, str(REQUESTS)], env))
    found.append(("python", [PYTHON, os.path.join(HERE, "client.py"), "small", str(port),
                             "/small.bin", str(REQUESTS)], env))
    if has_lua_http():
        found.append(("lua-http (lua5.1)", ["/usr/bin/lua5.1",
                                            os.path.join(HERE, "lua_http_client.lua"), "small",
                                            url, str(REQUESTS)], env))
    for interp in interpreters():
        found.append((interp, ["/usr/bin/" + interp, os.path.join(ROOT, "bench", "http",
                                                                  "client.lua"),
                               "small", url, str(REQUESTS)], env))
    return found


def large_clients(port, ca):
    url = "https://localhost:%d/large.bin" % port
    env = environment(ca)
    found = [("C OpenSSL", [os.path.join(BUILD, "bench", "https", "https_bench_openssl"),
                            "large", str(port), "/large.bin"], env)]
    if shutil.which("curl"):
        found.append(("curl -o /dev/null", ["curl", "--cacert", ca, "-s", "-o", "/dev/null",
                                            "-w", "%{time_total} %{size_download}", url], env))
    found.append(("python", [PYTHON, os.path.join(HERE, "client.py"), "large", str(port),
                             "/large.bin"], env))
    if has_lua_http():
        found.append(("lua-http (lua5.1)", ["/usr/bin/lua5.1",
                                            os.path.join(HERE, "lua_http_client.lua"), "large",
                                            url], env))
    for interp in interpreters():
        for blocksize in (None, 65536):
            name = interp + (", BLOCKSIZE %d" % blocksize if blocksize else ", default BLOCKSIZE")
            found.append((name, ["/usr/bin/" + interp, os.path.join(ROOT, "bench", "http",
                                                                    "client.lua"),
                                 "large", url], environment(ca, blocksize)))
    return found


def measure(title, clients, expected, unit, per_unit, references):
    seconds, rss = {}, {}
    for round_number in range(ROUNDS):
        turn = round_number % len(clients)
        for name, command, env in clients[turn:] + clients[:turn]:
            t, total, kib = run_measured(command, env)
            if total != expected:
                sys.exit("%s received %d bytes, expected %d" % (name, total, expected))
            seconds.setdefault(name, []).append(t)
            rss.setdefault(name, []).append(kib)
    amount = expected / per_unit if unit.endswith("MiB/s") else REQUESTS / per_unit
    rate = {name: amount / statistics.median(ts) for name, ts in seconds.items()}
    print("\n%s (%d rounds, medians)" % (title, ROUNDS))
    print("| client | seconds | %s | %s | peak RSS MiB |" % (
        unit, " | ".join("vs " + r for r in references)))
    print("|" + "---|" * (4 + len(references)))
    for name, _, _ in clients:
        ratios = " | ".join("%.2f" % (rate[name] / rate[r]) if r in rate else "-"
                            for r in references)
        print("| %s | %.3f | %.1f | %s | %.1f |" % (
            name, statistics.median(seconds[name]), rate[name], ratios,
            statistics.median(rss[name]) / 1024))
    sys.stdout.flush()


def main():
    chosen = sys.argv[1:] or ["small", "large"]
    root = tempfile.mkdtemp(prefix="https-bench-")
    server = None
    try:
        server, port = start_nginx(root)
        ca = os.path.join(root, "ca.pem")
        if "small" in chosen:
            measure("%d sequential https GETs of 1 KiB, a new connection and a full handshake "
                    "each" % REQUESTS, small_clients(port, ca), REQUESTS * 1024, "requests/s",
                    1, ["C OpenSSL", "libcurl", "python", "lua-http (lua5.1)"])
        if "large" in chosen:
            measure("one https GET of %d MiB into a null sink" % LARGE_MIB,
                    large_clients(port, ca), LARGE_MIB * MiB, "MiB/s", MiB,
                    ["C OpenSSL", "curl -o /dev/null", "python"])
    finally:
        if server:
            server.terminate()
            server.wait(timeout=30)
        shutil.rmtree(root, ignore_errors=True)


main()
