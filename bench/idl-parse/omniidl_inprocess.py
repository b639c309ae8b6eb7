"""omniidl's front end in one process, with no preprocessor and no back end: every listed
(flattened) file compiled ROUNDS times through _omniidl.compile(), the call omniidl's own main
makes, with its state cleared after each file as main clears it.
    omniidl_inprocess.py LISTFILE ROUNDS     prints "files seconds" (CPU seconds)"""
import sys
import time

sys.path.insert(0, "/usr/lib/omniidl")
import _omniidl  # noqa: E402
from omniidl import idlast, idltype  # noqa: E402


def main():
    with open(sys.argv[1]) as listing:
        names = [line.strip() for line in listing if line.strip()]
    rounds = int(sys.argv[2])
    _omniidl.quiet()  # poa.idl's warnings would repeat every round
    start = time.process_time()
    for _ in range(rounds):
        for name in names:
            if _omniidl.compile(name, name) is None:
                sys.exit("omniidl rejects " + name)
            idlast.clear()
            idltype.clear()
            _omniidl.clear()
    print(len(names) * rounds, time.process_time() - start)


main()
