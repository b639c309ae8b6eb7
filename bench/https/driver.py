"""Runs the https benchmarks against one nginx with TLS (a test CA made here with the openssl
command; sessions neither cached nor ticketed, so every connection is a full handshake): every
client in the same run, alternating (the order turns by one place each round), several rounds;
prints medians, ratios and peak RSS. Started by run.sh, which builds the peers."""
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "bench", "http"))
import rounds  # noqa: E402 (found through the path above)
from rounds import MiB, PYTHON, free_port, interpreters, measure, write_bodies  # noqa: E402

BUILD = os.environ["NETWIRE_BUILD_DIR"]
REQUESTS = int(os.environ.get("REQUESTS", "5000"))
LARGE_MIB = int(os.environ.get("LARGE_MIB", "1024"))


def start_nginx(root):
    """nginx with TLS with the test CA's localhost certificate, no session cache and no
    tickets."""
    subprocess.run(["sh", os.path.join(ROOT, "tests", "support", "make_test_ca.sh"), root],
                   check=True, stdout=subprocess.DEVNULL)
    port = free_port()
    html = os.path.join(root, "html")
    write_bodies(html, LARGE_MIB)
    server = rounds.start_nginx(root, port, """  server {
    listen 127.0.0.1:%(port)d ssl backlog=4096;
    server_name localhost;
    ssl_certificate %(root)s/server.pem;
    ssl_certificate_key %(root)s/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_session_cache off;
    ssl_session_tickets off;
    root %(html)s;
  }""" % dict(root=root, port=port, html=html))
    return server, port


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
                    1, ["C OpenSSL", "libcurl", "python", "lua-http (lua5.1)"], REQUESTS)
        if "large" in chosen:
            measure("one https GET of %d MiB into a null sink" % LARGE_MIB,
                    large_clients(port, ca), LARGE_MIB * MiB, "MiB/s", MiB,
                    ["C OpenSSL", "curl -o /dev/null", "python"], REQUESTS)
    finally:
        if server:
            server.terminate()
            server.wait(timeout=30)
        shutil.rmtree(root, ignore_errors=True)


main()
