"""The Python peer of the lexer: one regular expression over the text, keywords looked up in a
dict, values converted as the IDL lexer converts them. Prints "SECONDS COUNT" (CPU time)."""
import re
import sys
import time

KEYWORDS = {w: w for w in """abstract any attribute boolean case char component const consumes
context custom default double exception emits enum eventtype factory FALSE finder fixed float
getraises home import in inout interface local long module multiple native Object octet oneway out
primarykey private provides public publishes raises readonly setraises sequence short string struct
supports switch TRUE truncatable typedef typeid typeprefix unsigned union uses ValueBase valuetype
void wchar wstring manages""".split()}
UPPER = {w.upper(): w for w in KEYWORDS}

TOKEN = re.compile(r"""
   (?P<ws>[ \t\r\f\v\n]+)
 | (?P<marker>\#\ (\d+)\ "([^"]*)"[ 0-9]*)
 | (?P<comment>//[^\n]*|/\*.*?\*/)
 | (?P<pragma>\#pragma[ \t]+(prefix|ID)\s)
 | (?P<hex>0[xX][0-9a-fA-F]*)
 | (?P<num>(\d+\.?\d*|\.\d+)([eE]-?\d+)?[dD]?)
 | (?P<str>"(\\.|[^"\\])*")
 | (?P<chr>'(\\.|[^'\\])?')
 | (?P<id>[A-Za-z_][A-Za-z0-9_]*)
 | (?P<hash>\#)
 | (?P<other>.)
""", re.X | re.S)


def lex(text):
    count = 0
    for m in TOKEN.finditer(text):
        kind = m.lastgroup
        if kind in ("ws", "comment", "marker", "hash"):
            continue
        if kind == "id":
            word = m.group(kind)
            if word[0] == "_":
                word = word[1:]
            elif word not in KEYWORDS and word.upper() in UPPER:
                raise SyntaxError("collides: " + word)
        elif kind == "hex":
            int(m.group(kind)[2:] or "0", 16)
        elif kind == "num":
            v = m.group(kind)
            if "." in v or "e" in v or "E" in v or v[-1] in "dD":
                float(v.rstrip("dD"))
        elif kind == "str":
            m.group(kind)[1:-1].encode("latin-1").decode("unicode_escape")
        count += 1
    return count


def main():
    with open(sys.argv[1], encoding="latin-1") as f:
        text = f.read()
    start = time.process_time()
    count = lex(text)
    print("%.6f %d" % (time.process_time() - start, count))


main()
