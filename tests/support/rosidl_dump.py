#!/usr/bin/python3
"""Prints what ROS 2's rosidl_parser reads in .idl files, one line per fact, in the form
orrery_rosidl_test.lua writes for orrery's tree:

    file REL
    struct A::B::S
    struct A::B::S @verbatim language=s:comment text=s:...
    member A::B::S.x int32
    member A::B::S.x @default value=i:3
    const A::B::S_Constants::K uint8 = i:1

  rosidl_dump.py ROOT REL...    (each REL a path below ROOT)

Types are written with IDL 4's integer names; values tagged by kind (b: i: f: s:), numbers
as %.17g so that both sides print a double alike, texts with "\\" and "\n" escaped. Parameters equal to a built-in default are
left out, as rosidl only keeps those written.
"""
import pathlib
import sys

from rosidl_parser import definition as d
from rosidl_parser.parser import parse_idl_file

NAMES = {
    "short": "int16", "unsigned short": "uint16", "long": "int32", "unsigned long": "uint32",
    "long long": "int64", "unsigned long long": "uint64",
}
DEFAULTS = {("verbatim", "placement"): "BEFORE_DECLARATION", ("verbatim", "language"): "*"}


def type_text(t, constant=False):
    if isinstance(t, d.BasicType):
        return NAMES.get(t.typename, t.typename)
    if isinstance(t, d.Array):
        return "%s[%d]" % (type_text(t.value_type), t.size)
    if isinstance(t, d.BoundedSequence):
        return "sequence<%s, %d>" % (type_text(t.value_type), t.maximum_size)
    if isinstance(t, d.UnboundedSequence):
        return "sequence<%s>" % type_text(t.value_type)
    if isinstance(t, d.AbstractString):
        # rosidl gives a string constant the bound of its value's length
        bound = getattr(t, "maximum_size", None)
        return "string" if bound is None or constant else "string<%d>" % bound
    if isinstance(t, d.AbstractWString):
        bound = getattr(t, "maximum_size", None)
        return "wstring" if bound is None or constant else "wstring<%d>" % bound
    if isinstance(t, d.NamespacedType):
        return "::".join([str(n) for n in t.namespaces] + [str(t.name)])
    if isinstance(t, d.NamedType):
        return str(t.name)
    return "?" + type(t).__name__


def value_text(v):
    if isinstance(v, bool):
        return "b:" + ("true" if v else "false")
    if isinstance(v, int):
        return "i:%d" % v
    if isinstance(v, float):
        return "f:%.17g" % v
    return "s:" + str(v).replace("\\", "\\\\").replace("\n", "\\n")


def annotation_lines(prefix, annotatable, out):
    for a in annotatable.annotations:
        values = a.value if isinstance(a.value, dict) else (
            {} if a.value is None else {"value": a.value})
        parts = ["%s=%s" % (k, value_text(v)) for k, v in sorted(values.items())
                 if DEFAULTS.get((a.name, k)) != v]
        out.append(" ".join([prefix, "@" + a.name] + parts))


def message_lines(message, out):
    s = message.structure
    name = "::".join([str(n) for n in s.namespaced_type.namespaces] + [str(s.namespaced_type.name)])
    out.append("struct " + name)
    annotation_lines("struct " + name, s, out)
    for m in s.members:
        out.append("member %s.%s %s" % (name, m.name, type_text(m.type)))
        annotation_lines("member %s.%s" % (name, m.name), m, out)
    scope = name + d.CONSTANT_MODULE_SUFFIX
    for c in message.constants:
        out.append("const %s::%s %s = %s" % (scope, c.name, type_text(c.type, True),
                                             value_text(c.value)))
        annotation_lines("const %s::%s" % (scope, c.name), c, out)


def main():
    root = pathlib.Path(sys.argv[1])
    out = []
    for rel in sys.argv[2:]:
        out.append("file " + rel)
        content = parse_idl_file(d.IdlLocator(root, pathlib.Path(rel))).content
        for message in content.get_elements_of_type(d.Message):
            message_lines(message, out)
        for service in content.get_elements_of_type(d.Service):
            message_lines(service.request_message, out)
            message_lines(service.response_message, out)
        for action in content.get_elements_of_type(d.Action):
            for message in (action.goal, action.result, action.feedback):
                message_lines(message, out)
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
