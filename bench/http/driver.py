"""Runs the HTTP benchmarks against one nginx: every client in the same run, alternating (the
order turns by one place each round), several rounds; prints medians, ratios and peak RSS.
Started by run.sh, which builds the peers and sets the paths."""
import os
import shutil
import subprocess
import sys
import tempfile

import rounds
from rounds import MiB, PYTHON, free_port, interpreters, measure, write_bodies

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.environ["NETWIRE_BUILD_DIR"]
PEERS = os.path.join(BUILD, "bench", "http")
REQUESTS = int(os.environ.get("REQUESTS", "20000"))
LARGE_MIB = int(os.environ.get("LARGE_MIB", "1024"))
GZIP_MIB = int(os.environ.get("GZIP_MIB", "256"))


def start_nginx(root):
    """nginx serving the bodies, and with "gzip" chosen a gzip-compressed text under /gz/."""
    port = free_port()
    html = os.path.join(root, "html")
    write_bodies(html, LARGE_MIB)
    if "gzip" in CHOSEN:
        os.makedirs(os.path.join(html, "gz"))
        write_gzip_text(os.path.join(html, "gz", "text"))
    server = rounds.start_nginx(root, port, """  sendfile on;
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:%(port)d backlog=4096; root %(html)s;
    location /gz/ { add_header Content-Encoding gzip; }
  }""" % dict(port=port, html=html))
    return server, port


def write_gzip_text(path):
    """GZIP_MIB MiB of text (lines of words drawn at random, a fixed seed) compressed with gzip
    at level 6, as it is made: a log or a JSON dump, not zeros that decompress for free."""
    import random
    import zlib
    words = ("request response header body connection server client timeout value error "
             "length chunk stream socket buffer status method path query cookie").split()
    draw = random.Random(27)
    lines = []
    size = 0
    while size < 4 * MiB:
        line = "%d %s %d\n" % (draw.randrange(10 ** 9),
                                " ".join(draw.choice(words) for _ in range(draw.randrange(3, 12))),
                                draw.randrange(1000))
        lines.append(line)
        size += len(line)
    block = "".join(lines).encode()[:4 * MiB]
    compressor = zlib.compressobj(6, zlib.DEFLATED, 31)
    with open(path, "wb") as f:
        for _ in range(GZIP_MIB // 4):
            f.write(compressor.compress(block))
        f.write(compressor.flush())
    global GZIP_WIRE
    GZIP_WIRE = os.path.getsize(path)


GZIP_WIRE = 0
CHOSEN = []


def lua_env(blocksize=None, deadline=None):
    env = dict(os.environ, LUA_CPATH=os.path.join(BUILD, "lua", "?.so") + ";;")
    env.pop("BLOCKSIZE", None)
    env.pop("DEADLINE", None)
    if blocksize:
        env["BLOCKSIZE"] = str(blocksize)
    if deadline:
        env["DEADLINE"] = str(deadline)
    return env


# A deadline far beyond what a run takes: the rows with it show what keeping one costs.
DEADLINE = 3600


def small_clients(port):
    url = "http://127.0.0.1:%d/small.bin" % port
    found = [("C", [os.path.join(PEERS, "http_bench_plain"), "small", str(port), "/small.bin",
                    str(REQUESTS)], None)]
    curl = os.path.join(PEERS, "http_bench_curl")
    if os.path.exists(curl):
        found.append(("libcurl", [curl, url, str(REQUESTS)], None))
    found.append(("python", [PYTHON, os.path.join(HERE, "client.py"), "small", str(port),
                             "/small.bin", str(REQUESTS)], None))
    for interp in interpreters():
        for deadline in (None, DEADLINE):
            name = interp + (", deadline" if deadline else "")
            found.append((name, ["/usr/bin/" + interp, os.path.join(HERE, "client.lua"), "small",
                                 url, str(REQUESTS)], lua_env(deadline=deadline)))
    return found


def keep_clients(port):
    url = "http://127.0.0.1:%d/small.bin" % port
    found = [("C keep-alive", [os.path.join(PEERS, "http_bench_plain"), "keep", str(port),
                               "/small.bin", str(REQUESTS)], None)]
    curl = os.path.join(PEERS, "http_bench_curl")
    if os.path.exists(curl):
        found.append(("libcurl, reuse", [curl, url, str(REQUESTS), "reuse"], None))
    found.append(("python, kept connection", [PYTHON, os.path.join(HERE, "client.py"), "keep",
                                              str(port), "/small.bin", str(REQUESTS)], None))
    if os.path.exists("/usr/bin/lua5.1") and subprocess.run(
            ["/usr/bin/lua5.1", "-e", "require('http.client')"],
            capture_output=True).returncode == 0:
        found.append(("lua-http (lua5.1)", ["/usr/bin/lua5.1",
                                            os.path.join(HERE, "lua_http_client.lua"), str(port),
                                            "/small.bin", str(REQUESTS)], None))
    for interp in interpreters():
        for deadline in (None, DEADLINE):
            name = interp + " session" + (", deadline" if deadline else "")
            found.append((name, ["/usr/bin/" + interp, os.path.join(HERE, "client.lua"), "keep",
                                 url, str(REQUESTS)], lua_env(deadline=deadline)))
    return found


def gzip_clients(port):
    url = "http://127.0.0.1:%d/gz/text" % port
    found = [("python zlib", [PYTHON, os.path.join(HERE, "client.py"), "gunzip", str(port),
                              "/gz/text"], None)]
    if shutil.which("curl"):
        # curl reports its own transfer time and the bytes that came over the wire.
        found.append(("curl --compressed", ["curl", "-s", "--compressed", "-o", "/dev/null",
                                            "-w", "%{time_total} %{size_download}", url], None,
                      GZIP_WIRE))
    for interp in interpreters():
        for blocksize in (None, 65536):
            name = interp + (", BLOCKSIZE %d" % blocksize if blocksize else ", default BLOCKSIZE")
            found.append((name, ["/usr/bin/" + interp, os.path.join(HERE, "client.lua"), "gunzip",
                                 url], lua_env(blocksize)))
    return found


def large_clients(port):
    url = "http://127.0.0.1:%d/large.bin" % port
    found = [("C", [os.path.join(PEERS, "http_bench_plain"), "large", str(port), "/large.bin"],
              None)]
    if shutil.which("curl"):
        # curl reports its own transfer time; the body size it counted comes second.
        found.append(("curl -o /dev/null", ["curl", "-s", "-o", "/dev/null", "-w",
                                            "%{time_total} %{size_download}", url], None))
    found.append(("python", [PYTHON, os.path.join(HERE, "client.py"), "large", str(port),
                             "/large.bin"], None))
    for interp in interpreters():
        for blocksize, deadline in ((None, None), (None, DEADLINE), (65536, None),
                                    (65536, DEADLINE)):
            name = interp + (", BLOCKSIZE %d" % blocksize if blocksize else ", default BLOCKSIZE")
            name += ", deadline" if deadline else ""
            found.append((name, ["/usr/bin/" + interp, os.path.join(HERE, "client.lua"), "large",
                                 url], lua_env(blocksize, deadline)))
    return found


def per_request_counts(port):
    """For each client of "keep": the system calls (by name, from strace -f -c) and the
    instructions (callgrind) of one request, each the difference between a run of COUNTS_N
    requests and one of twice as many, so that start-up drops out. Neither depends on how
    loaded the machine is, as times do."""
    global REQUESTS
    n = int(os.environ.get("COUNTS_N", "1000"))
    calls, instructions, names = {}, {}, []
    saved = REQUESTS
    # Run from a folder of no modules: from a source tree's root, the interpreter's "./?.lua"
    # would load its Lua files instead of the build's.
    away = tempfile.gettempdir()
    for count in (n, 2 * n):
        REQUESTS = count
        for name, command, env in keep_clients(port):
            if name not in names:
                names.append(name)
            with tempfile.NamedTemporaryFile("r") as trace:
                subprocess.run(["strace", "-f", "-c", "-o", trace.name] + command, env=env,
                               cwd=away, capture_output=True, check=True, timeout=900)
                table = {}
                for line in trace.read().splitlines():
                    fields = line.split()
                    if len(fields) >= 5 and fields[0][0].isdigit() and fields[-1] != "total":
                        table[fields[-1]] = int(fields[3])
                calls.setdefault(name, []).append(table)
            grind = subprocess.run(["valgrind", "--tool=callgrind",
                                    "--callgrind-out-file=/dev/null"] + command, env=env,
                                   cwd=away, capture_output=True, text=True, check=True,
                                   timeout=900)
            collected = [line for line in grind.stderr.splitlines() if "Collected" in line]
            instructions.setdefault(name, []).append(int(collected[-1].split()[-1]))
    REQUESTS = saved
    print("\nper request on one kept connection (runs of %d and %d requests, the difference)"
          % (n, 2 * n))
    print("| client | instructions | system calls | of them |")
    print("|---|---|---|---|")
    for name in names:
        first, second = calls[name]
        each = {k: (second.get(k, 0) - first.get(k, 0)) / n for k in second}
        each = {k: v for k, v in each.items() if v >= 0.01}
        detail = ", ".join("%s %.2f" % kv for kv in sorted(each.items(), key=lambda kv: -kv[1]))
        ir = (instructions[name][1] - instructions[name][0]) / n
        print("| %s | %.0f | %.2f | %s |" % (name, ir, sum(each.values()), detail))
    sys.stdout.flush()


def main():
    chosen = sys.argv[1:] or ["small", "keep", "large", "gzip"]
    CHOSEN.extend(chosen)
    root = tempfile.mkdtemp(prefix="http-bench-")
    server = None
    try:
        server, port = start_nginx(root)
        if "small" in chosen:
            measure("%d sequential GETs of 1 KiB, a new connection each" % REQUESTS,
                    small_clients(port), REQUESTS * 1024, "requests/s", 1,
                    ["C", "libcurl", "python"], REQUESTS)
        if "keep" in chosen:
            measure("%d sequential GETs of 1 KiB on one kept connection" % REQUESTS,
                    keep_clients(port), REQUESTS * 1024, "requests/s", 1,
                    ["C keep-alive", "libcurl, reuse", "python, kept connection"], REQUESTS)
        if "counts" in chosen:
            per_request_counts(port)
        if "gzip" in chosen:
            measure("one GET of %d MiB of text sent gzip-compressed (%.1f MiB), decoded" % (
                GZIP_MIB, GZIP_WIRE / MiB), gzip_clients(port), GZIP_MIB * MiB,
                "MiB/s decoded", MiB, ["python zlib", "curl --compressed"], REQUESTS)
        if "large" in chosen:
            measure("one GET of %d MiB into a null sink" % LARGE_MIB, large_clients(port),
                    LARGE_MIB * MiB, "MiB/s", MiB, ["C", "curl -o /dev/null", "python"],
                    REQUESTS)
    finally:
        if server:
            server.terminate()
            server.wait(timeout=30)
        shutil.rmtree(root, ignore_errors=True)


main()
