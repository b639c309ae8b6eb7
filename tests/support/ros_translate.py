#!/usr/bin/python3
"""Translates ROS 2 interface files (.msg, .srv, .action) into .idl with rosidl's own
translator (rosidl_adapter, what `rosidl translate --to idl` runs), one file at a time so that
one it refuses leaves the others:

    ros_translate.py OUT PACKAGE=DIR...

Every file of DIR/msg, DIR/srv and DIR/action goes to OUT/PACKAGE/KIND/NAME.idl. Writes to
OUT/translated.txt "ok PACKAGE/KIND/NAME.idl" per file translated and
"refused PACKAGE/KIND/FILE: REASON" per file refused (ROS 1 files with `time` or `duration`
fields, or field names ROS 2 forbids); the translator's own chatter goes to standard output.
"""
import pathlib
import sys

from rosidl_adapter.action import convert_action_to_idl
from rosidl_adapter.msg import convert_msg_to_idl
from rosidl_adapter.srv import convert_srv_to_idl

CONVERTERS = {".msg": convert_msg_to_idl, ".srv": convert_srv_to_idl,
              ".action": convert_action_to_idl}


def main():
    out = pathlib.Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    report = open(out / "translated.txt", "w")
    for spec in sys.argv[2:]:
        package, directory = spec.split("=", 1)
        directory = pathlib.Path(directory)
        for kind in ("msg", "srv", "action"):
            for source in sorted((directory / kind).glob("*.*")):
                convert = CONVERTERS.get(source.suffix)
                if convert is None:
                    continue
                rel = "%s/%s/%s" % (package, kind, source.name)
                try:
                    convert(directory, package, pathlib.Path(kind) / source.name,
                            out / package / kind)
                except BaseException as error:  # the translator exits on what it refuses
                    reason = str(error).splitlines()[0] if str(error) else type(error).__name__
                    if isinstance(error, SystemExit):
                        reason = "the translator stopped (its message is on standard error)"
                    report.write("refused %s: %s\n" % (rel, reason))
                    continue
                report.write("ok %s/%s/%s.idl\n" % (package, kind, source.stem))
    report.close()


if __name__ == "__main__":
    main()
