"""FTP download and upload: our client (lua5.1 and luajit) against curl, the C reference, with
one pyftpdlib server on loopback for all of them. Every client runs once per round, in turn;
medians of the rounds and peak RSS are printed. Started by run.sh, which sets the paths.
Environment: ROUNDS (default 5), MIB (size of the file, default 256)."""
import hashlib
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(BENCH_DIR))
BUILD = os.environ["NETWIRE_BUILD_DIR"]
BASELINE = os.environ.get("BASELINE_BUILD")
DIRECTIONS = os.environ.get("DIRECTIONS", "download upload").split()
ROUNDS = int(os.environ.get("ROUNDS", "5"))
MIB = int(os.environ.get("MIB", "256"))
USER, PASSWORD = "bench", "bench-pw"


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def start_server(home):
    port = free_port()
    passive = free_port()
    server = subprocess.Popen(["/usr/bin/python3", os.path.join(ROOT, "tests", "support",
                                                                "ftp_server.py"),
                               str(port), home, USER, PASSWORD, str(passive), str(passive + 50)])
    deadline = time.time() + 10
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return server, port
        except OSError:
            time.sleep(0.05)
    server.kill()
    sys.exit("pyftpdlib did not start")


def clients():
    """(name, download command or None, upload command or None, environment) of each client;
    {url} and {file} are filled in per run. With BASELINE_BUILD set, the Lua clients also run
    on that build's modules ("before" rows), in the same rounds."""
    found = [("curl", ["curl", "-sS", "-o", "{file}", "{url}"],
              ["curl", "-sS", "-T", "{file}", "{url}"], os.environ)]
    script = os.path.join(BENCH_DIR, "client.lua")
    builds = [("", BUILD)] + ([(" before", BASELINE)] if BASELINE else [])
    for interp in ("lua5.1", "luajit"):
        path = shutil.which(interp)
        if not path:
            continue
        for suffix, build in builds:
            lua_env = dict(os.environ, LUA_CPATH=os.path.join(build, "lua", "?.so") + ";;")
            # Default settings: ltn12's source in its own 2 KiB pieces.
            found.append((interp + suffix, [path, script, "get", "{url}", "{file}"],
                          [path, script, "put", "{url}", "{file}", "default"], lua_env))
            # A source of ftp.BLOCKSIZE pieces, what the data connection moves at a time.
            found.append((interp + suffix + ", 64 KiB source", None,
                          [path, script, "put", "{url}", "{file}"], lua_env))
    found.append(("python ftplib", ["/usr/bin/python3", os.path.join(BENCH_DIR,
                                                                   "ftplib_client.py"),
                                    "get", "{url}", "{file}"],
                  ["/usr/bin/python3", os.path.join(BENCH_DIR, "ftplib_client.py"), "put",
                   "{url}", "{file}"], os.environ))
    return found


def run(command, env, url, path, cwd):
    argv = [word.replace("{url}", url).replace("{file}", path) for word in command]
    # GNU time reports the peak RSS of the client alone: a child forked from this driver would
    # count the driver's own pages too.
    start = time.perf_counter()
    # Run outside the source tree: its socket/*.lua would be found by require before the
    # modules' embedded chunks, and a "before" build would run today's Lua code.
    result = subprocess.run(["/usr/bin/time", "-f", "%M %U %S"] + argv, env=env,
                            stderr=subprocess.PIPE, text=True, cwd=cwd)
    seconds = time.perf_counter() - start
    if result.returncode != 0:
        sys.exit("%s failed: %s" % (" ".join(argv), result.stderr))
    rss, user, system = result.stderr.split()[-3:]
    return seconds, int(rss) / 1024.0, float(user) + float(system)


def main():
    work = tempfile.mkdtemp(prefix="bench-ftp.")
    home = os.path.join(work, "home")
    os.mkdir(home)
    source = os.path.join(home, "source.bin")
    with open("/dev/urandom", "rb") as random, open(source, "wb") as out:
        for _ in range(MIB):
            out.write(random.read(1 << 20))
    expected = sha256(source)
    server, port = start_server(home)
    base = "ftp://%s:%s@127.0.0.1:%d/" % (USER, PASSWORD, port)
    peers = clients()
    results = {}  # (direction, name) -> [(seconds, peak RSS, CPU seconds)]
    try:
        for round_number in range(ROUNDS):
            for name, get, put, env in peers:
                down, up = os.path.join(work, "down.bin"), os.path.join(home, "up.bin")
                # direction, command, remote name, local file, the file the transfer made
                transfers = (("download", get, "source.bin", down, down),
                             ("upload", put, "up.bin", source, up))
                for direction, command, remote, local, made in transfers:
                    if not command or direction not in DIRECTIONS:
                        continue
                    results.setdefault((direction, name), []).append(
                        run(command, env, base + remote, local, work))
                    if round_number == 0 and sha256(made) != expected:
                        sys.exit("%s: the %s changed the bytes" % (name, direction))
                    os.remove(made)
    finally:
        server.kill()
        server.wait()
        shutil.rmtree(work)
    print("FTP transfers of %d MiB through pyftpdlib on loopback (%d rounds, medians)" %
          (MIB, ROUNDS))
    print("| direction | client | seconds | MiB/s | vs curl | vs ftplib | client CPU s |"
          " peak RSS MiB |")
    print("|---|---|---:|---:|---:|---:|---:|---:|")
    for direction in DIRECTIONS:
        reference = statistics.median(t for t, _, _ in results[(direction, "curl")])
        ftplib = statistics.median(t for t, _, _ in results[(direction, "python ftplib")])
        for name, _, _, _ in peers:
            runs = results.get((direction, name))
            if not runs:
                continue
            seconds = statistics.median(t for t, _, _ in runs)
            cpu = statistics.median(c for _, _, c in runs)
            rss = max(r for _, r, _ in runs)
            print("| %s | %s | %.3f | %.0f | %.2f | %.2f | %.2f | %.1f |" % (
                direction, name, seconds, MIB / seconds, reference / seconds, ftplib / seconds,
                cpu, rss))


main()
