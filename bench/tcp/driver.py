"""Runs the TCP benchmark workloads: every client (C reference, our library under each Lua
interpreter: lua5.1, luajit, and 5.3 and 5.4 where installed, Python) against the same C server,
alternating, for several rounds; prints medians and ratios. Started by run.sh, which sets the
paths and builds the 5.3 and 5.4 modules. With BASELINE_BUILD set to another build tree, its
modules run as extra clients ("lua5.1 before", ...) in the same rounds, so a change is measured
against what it replaces under the same load."""
import os
import statistics
import subprocess
import sys
import tempfile

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
BUILD = os.environ["NETWIRE_BUILD_DIR"]
BASELINE = os.environ.get("BASELINE_BUILD")
PEERS = os.path.join(BUILD, "bench", "tcp")
ROUNDS = int(os.environ.get("ROUNDS", "5"))
SERVER_CPU = os.environ.get("SERVER_CPU", "2")
CLIENT_CPU = os.environ.get("CLIENT_CPU", "3")
MiB = 1 << 20
# FAMILIES=inet,inet6 runs every client over 127.0.0.1 and over ::1 in the same rounds; the rows
# of ::1 carry its name, and a last table gives each client's ::1 rate over its 127.0.0.1 one.
FAMILIES = os.environ.get("FAMILIES", "inet").split(",")
HOSTS = {"inet": "127.0.0.1", "inet6": "::1"}

# name, server mode, amount, unit of the rate, amount per unit
WORKLOADS = [
    ("bulk receive, receive(65536)", "source", "recv", 1 << 30, "MiB/s", MiB),
    ("bulk send, 64 KiB strings", "sink", "send", 1 << 30, "MiB/s", MiB),
    ("lines, receive() and receive('*l')", "lines", "lines", 5_000_000, "Mlines/s", 1e6),
    ("ping-pong, 16-byte line", "echo", "pingpong", 200_000, "k rt/s", 1e3),
    ("receive('*a'), 256 MiB", "source", "all", 256 << 20, "MiB/s", MiB),
]


def clients(client_mode):
    """(name, command, environment, mode, suffix) of every client of a workload, once per
    family; the suffix names the family (" ::1", or nothing for 127.0.0.1)."""
    found = []
    for family in FAMILIES:
        suffix = "" if family == "inet" else " " + HOSTS[family]
        for name, command, env, mode in family_clients(client_mode):
            found.append((name + suffix, command, dict(env, BENCH_HOST=HOSTS[family]), mode,
                          suffix))
    return found


def module_build(build, interp):
    """The build tree of the modules an interpreter loads: lua5.1 and luajit load the main
    build's, 5.3 and 5.4 the builds that run.sh makes for them inside it (bench-lua5.3, ...)."""
    if interp in ("lua5.1", "luajit"):
        return build
    return os.path.join(build, "bench-" + interp)


def family_clients(client_mode):
    """(name, command, environment, mode) of every client of a workload."""
    c_client = [os.path.join(PEERS, "tcp_bench_client")]
    found = [("C", c_client, os.environ, client_mode)]
    if client_mode == "send":
        # Our sends go out in steps of 8 KiB: this shows what those steps cost by themselves.
        found.append(("C, 8 KiB sends", c_client, os.environ, "send-steps"))
    builds = [("", BUILD)] + ([(" before", BASELINE)] if BASELINE else [])
    for interp in ("lua5.1", "luajit", "lua5.3", "lua5.4"):
        path = "/usr/bin/" + interp
        if not os.path.exists(path):
            continue
        for suffix, build in builds:
            modules = os.path.join(module_build(build, interp), "lua")
            if not os.path.isdir(modules):
                continue
            lua_env = dict(os.environ, LUA_CPATH=os.path.join(modules, "?.so") + ";;")
            command = [path, os.path.join(BENCH_DIR, "client.lua")]
            found.append((interp + suffix, command, lua_env, client_mode))
            if client_mode == "lines":
                found.append((interp + suffix + " '*l'", command, lua_env, "lines-pattern"))
    if client_mode == "pingpong":
        # cqueues, the other event library for Lua, as a peer of the round trip.
        for interp in ("lua5.1", "luajit"):
            found.append(("cqueues, " + interp, ["/usr/bin/" + interp,
                                                 os.path.join(BENCH_DIR, "pingpong_cqueues.lua")],
                          os.environ, client_mode))
    found.append(("python", ["/usr/bin/python3", os.path.join(BENCH_DIR, "client.py")],
                  os.environ, client_mode))
    return found


# Clients run outside the source tree, whose socket/*.lua require would find before the
# modules' embedded chunks (a "before" build would run today's Lua code).
def run_once(server_mode, client_mode, amount, command, env):
    server_args = [os.path.join(PEERS, "tcp_bench_server"), server_mode]
    if server_mode in ("source", "lines"):
        server_args.append(str(amount))
    server = subprocess.Popen(["taskset", "-c", SERVER_CPU] + server_args,
                              stdout=subprocess.PIPE, text=True, env=env)
    try:
        port = server.stdout.readline().strip()
        result = subprocess.run(["taskset", "-c", CLIENT_CPU] + command +
                                [client_mode, port, str(amount)],
                                env=env, capture_output=True, text=True, timeout=300,
                                cwd=tempfile.gettempdir())
    finally:
        server.wait(timeout=120)
    fields = result.stdout.split()
    if result.returncode != 0 or len(fields) != 3 or int(fields[1]) != amount:
        sys.exit("%s %s failed: %s %s" % (command[0], client_mode, result.stdout,
                                            result.stderr))
    return float(fields[0]), int(fields[2])


def main():
    chosen = sys.argv[1:]
    bulk_rate = {}
    for title, server_mode, client_mode, amount, unit, per_unit in WORKLOADS:
        if chosen and client_mode not in chosen:
            continue
        seconds = {}
        rss = {}
        runners = clients(client_mode)
        for _ in range(ROUNDS):
            for name, command, env, mode, _ in runners:
                t, kib = run_once(server_mode, mode, amount, command, env)
                seconds.setdefault(name, []).append(t)
                rss.setdefault(name, []).append(kib)
        # The fastest round is the one other work on the machine disturbed least; the median
        # shows what a typical round gets.
        print("\n%s (%d rounds, medians; the last column from each client's fastest round)"
              % (title, ROUNDS))
        print("| client | seconds | %s | vs C | vs python | peak RSS MiB | fastest vs python |"
              % unit)
        print("|---|---|---|---|---|---|---|")
        rate = {name: amount / per_unit / statistics.median(ts) for name, ts in seconds.items()}
        best = {name: amount / per_unit / min(ts) for name, ts in seconds.items()}
        # Each client is compared with the C client and Python of its own family.
        for name, _, _, _, suffix in runners:
            print("| %s | %.3f | %.2f | %.2f | %.2f | %.1f | %.2f |" % (
                name, statistics.median(seconds[name]), rate[name],
                rate[name] / rate["C" + suffix], rate[name] / rate["python" + suffix],
                statistics.median(rss[name]) / 1024, best[name] / best["python" + suffix]))
        if len(FAMILIES) > 1:
            print("\n| client | ::1 / 127.0.0.1, medians | fastest rounds |")
            print("|---|---|---|")
            for name, _, _, _, suffix in runners:
                if suffix:
                    four = name[:-len(suffix)]
                    print("| %s | %.3f | %.3f |" % (four, rate[name] / rate[four],
                                                    best[name] / best[four]))
        if client_mode == "recv":
            bulk_rate = rate
        if client_mode == "all" and bulk_rate:
            print("receive('*a') rate / bulk receive rate: " + ", ".join(
                "%s %.2f" % (name, rate[name] / bulk_rate[name]) for name in rate
                if name in bulk_rate))
        sys.stdout.flush()


main()
