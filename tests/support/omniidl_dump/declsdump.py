# A back end for omniidl that prints every declaration of the tree, one line each, in the
# form the front-end comparison test prints orrery's tree:
#
#   KIND <tab> ABSOLUTE NAME <tab> REPOSITORY ID <tab> TYPE [<tab> VALUE]
#
# Members, parameters, attribute names and typedef names get a line of their own; their id is
# "-". Types are written as basic names ("long", "ulonglong", "string<10>"), "sequence<T,N>",
# "fixed<d,s>", "T[2][3]" for arrays, or the absolute name of a declared type.
# Load with: omniidl -p DIR -b declsdump FILE.idl; with -Wbfiles, each file's lines follow a
# line "#file <tab> PATH" (omniidl leaves out the files it rejects).
from omniidl import idlast, idltype

BASIC = {
    idltype.tk_void: "void", idltype.tk_short: "short", idltype.tk_long: "long",
    idltype.tk_ushort: "ushort", idltype.tk_ulong: "ulong", idltype.tk_float: "float",
    idltype.tk_double: "double", idltype.tk_boolean: "boolean", idltype.tk_char: "char",
    idltype.tk_octet: "octet", idltype.tk_any: "any", idltype.tk_TypeCode: "TypeCode",
    idltype.tk_longlong: "longlong", idltype.tk_ulonglong: "ulonglong",
    idltype.tk_longdouble: "longdouble", idltype.tk_wchar: "wchar",
}

ALIASES = {"::CORBA::Object": "Object", "::CORBA::ValueBase": "ValueBase",
           "::CORBA::TypeCode": "TypeCode"}


def quoted(text):
    """The text in double quotes, with \\, \" and characters outside printable ASCII as \\ddd
    (their code point in decimal)."""
    out = []
    for ch in text:
        code = ord(ch)
        if ch in '"\\':
            out.append("\\" + ch)
        elif 32 <= code < 127:
            out.append(ch)
        else:
            out.append("\\%d" % code)
    return '"' + "".join(out) + '"'


def absname(decl):
    return "::" + "::".join(decl.scopedName())


def type_text(t):
    if isinstance(t, idltype.Base):
        return BASIC.get(t.kind(), "?")
    if isinstance(t, idltype.String):
        return "string<%d>" % t.bound() if t.bound() else "string"
    if isinstance(t, idltype.WString):
        return "wstring<%d>" % t.bound() if t.bound() else "wstring"
    if isinstance(t, idltype.Sequence):
        inner = type_text(t.seqType())
        return "sequence<%s,%d>" % (inner, t.bound()) if t.bound() else "sequence<%s>" % inner
    if isinstance(t, idltype.Fixed):
        return "fixed<%d,%d>" % (t.digits(), t.scale()) if t.digits() else "fixed"
    if isinstance(t, idltype.Declared):
        name = "::" + "::".join(t.scopedName())
        return ALIASES.get(name, name)
    return "?"


def base_decl(b):
    """A base named through typedefs stands for the interface they name (as in orrery's tree)."""
    while isinstance(b, idlast.Declarator) and b.alias() is not None:
        b = b.alias().aliasType().unalias().decl()
    return b


def sized(base, declarator):
    return base + "".join("[%d]" % n for n in declarator.sizes())


def const_value(c):
    v = c.value()
    kind = c.constKind()
    if kind == idltype.tk_boolean:
        return "TRUE" if v else "FALSE"
    if kind in (idltype.tk_string, idltype.tk_char):
        return quoted(v if isinstance(v, str) else str(v))
    if kind == idltype.tk_wchar:  # a code point
        return quoted(chr(v))
    if kind == idltype.tk_wstring:  # a list of code points
        return quoted("".join(chr(c) for c in v))
    if kind in (idltype.tk_short, idltype.tk_long, idltype.tk_ushort, idltype.tk_ulong,
                idltype.tk_longlong, idltype.tk_ulonglong, idltype.tk_octet):
        return str(int(v))
    if kind == idltype.tk_fixed:  # the exact decimal text
        return str(v)
    if kind == idltype.tk_enum:
        return v.identifier()
    return None


class Dumper:
    def __init__(self):
        self.lines = []
        self.modules = set()  # a module opened again is one declaration

    def out(self, *fields):
        self.lines.append("\t".join(fields))

    def decl(self, kind, d, *rest):
        self.out(kind, absname(d), d.repoId(), *rest)

    def members(self, scope, members, kind="member"):
        for m in members:
            if m.constrType():
                self.visit(m.memberType().decl())
            for d in m.declarators():
                self.out(kind, absname(scope) + "::" + d.identifier(), "-",
                         sized(type_text(m.memberType()), d))

    def visit_all(self, decls):
        for d in decls:
            self.visit(d)

    def visit(self, d):
        if isinstance(d, idlast.Module):
            if absname(d) not in self.modules:
                self.modules.add(absname(d))
                self.decl("module", d)
            self.visit_all(d.definitions())
        elif isinstance(d, idlast.Interface):
            self.decl("interface", d, ",".join(absname(base_decl(b)) for b in d.inherits()))
            self.visit_all(d.contents())
        elif isinstance(d, (idlast.Value, idlast.ValueAbs)):
            self.decl("valuetype", d)
            for c in d.contents():
                if isinstance(c, idlast.StateMember):
                    self.members(d, [c], "state")
                elif not isinstance(c, idlast.Factory):
                    self.visit(c)
        elif isinstance(d, idlast.ValueBox):
            self.decl("valuebox", d, type_text(d.boxedType()))
        elif isinstance(d, idlast.Struct):
            self.decl("struct", d)
            self.members(d, d.members())
        elif isinstance(d, idlast.Exception):
            self.decl("except", d)
            self.members(d, d.members())
        elif isinstance(d, idlast.Union):
            if d.constrType():
                self.visit(d.switchType().decl())
            self.decl("union", d, type_text(d.switchType()))
            for c in d.cases():
                if c.constrType():
                    self.visit(c.caseType().decl())
                self.out("member", absname(d) + "::" + c.declarator().identifier(), "-",
                         sized(type_text(c.caseType()), c.declarator()))
        elif isinstance(d, idlast.Enum):
            self.decl("enum", d, ",".join(e.identifier() for e in d.enumerators()))
        elif isinstance(d, idlast.Typedef):
            if d.constrType():
                self.visit(d.aliasType().decl())
            for dec in d.declarators():
                self.out("typedef", absname(dec), dec.repoId(),
                         sized(type_text(d.aliasType()), dec))
        elif isinstance(d, idlast.Const):
            value = const_value(d)
            rest = [type_text(d.constType())] + ([value] if value is not None else [])
            self.decl("const", d, *rest)
        elif isinstance(d, idlast.Native):
            self.decl("native", d)
        elif isinstance(d, idlast.Attribute):
            for dec in d.declarators():
                self.out("attribute", absname(dec), dec.repoId(),
                         ("readonly " if d.readonly() else "") + type_text(d.attrType()))
        elif isinstance(d, idlast.Operation):
            self.decl("operation", d, ("oneway " if d.oneway() else "") +
                      type_text(d.returnType()))
            for p in d.parameters():
                self.out("param", absname(d) + "::" + p.identifier(), "-",
                         ("in", "out", "inout")[p.direction()] + " " + type_text(p.paramType()))
        # forward declarations add nothing: their full declarations are dumped


def run(tree, args):
    if "files" in args:  # several files in one run: each one's lines after a header
        print("#file\t" + tree.file())
    dumper = Dumper()
    dumper.visit_all(tree.declarations())
    for line in dumper.lines:
        print(line)
