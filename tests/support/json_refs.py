"""Checks an idl2json output: valid JSON, every {"ref": name} names a node written in full,
and no node is written in full twice. Prints "nodes N refs M" on success.

    python3 json_refs.py FILE.json
"""
import json
import sys


def walk(value, full, refs, repeated):
    if isinstance(value, dict):
        if set(value) == {"ref"}:
            refs.add(value["ref"])
            return
        name = value.get("absolute_name")
        if name is not None:
            if name in full:
                repeated.append(name)
            full.add(name)
        for item in value.values():
            walk(item, full, refs, repeated)
    elif isinstance(value, list):
        for item in value:
            walk(item, full, refs, repeated)


def main(path):
    with open(path, encoding="utf-8") as f:
        document = json.load(f)
    full, refs, repeated = set(), set(), []
    walk(document, full, refs, repeated)
    dangling = sorted(refs - full)
    if dangling or repeated:
        print("dangling refs:", dangling, "written twice:", repeated)
        return 1
    print("nodes", len(full), "refs", len(refs))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
