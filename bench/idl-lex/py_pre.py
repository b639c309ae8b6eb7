"""The Python peer of the preprocessor: the same line algorithm (directives, #ifndef/#endif,
object-like macros between separators, includes with markers) written with the re module.
Prints "SECONDS COUNT" (CPU time, output bytes)."""
import os
import re
import sys
import time

DIRECTIVE = re.compile(r"\s*#\s*([A-Za-z0-9]+)\s*(\S*)\s*(\S*)")


class Pre:
    def __init__(self, incpath):
        self.incpath = incpath
        self.macros = {}
        self.patterns = {}
        self.on = True

    def replace(self, line):
        for name, text in self.macros.items():
            if name in line:
                line = self.patterns[name].sub(lambda m: m.group(1) + text + m.group(2), line)
        return line

    def directive(self, m, number, name):
        d, a1, a2 = m.groups()
        if d == "endif":
            self.on = True
            return ""
        if not self.on:
            return ""
        if d == "define":
            self.macros[a1] = a2
            self.patterns[a1] = re.compile(
                r"([^A-Za-z0-9])" + re.escape(a1) + r"([^A-Za-z0-9])")
            return ""
        if d == "include":
            file = a1[1:-1]
            for path in [file] + [os.path.join(p, file) for p in self.incpath]:
                if os.path.exists(path):
                    with open(path, encoding="latin-1") as f:
                        body = self.scan(f.read(), path)
                    return '# 1 "%s" 1\n%s# %d "%s" 2\n' % (path, body, number + 1, name)
            raise OSError(file)
        if d == "ifndef":
            if a1 in self.macros:
                self.on = False
            return ""
        return "#%s %s %s" % (d, a1, a2)

    def scan(self, text, name):
        out = []
        for number, line in enumerate((text + "\n").splitlines(True), 1):
            m = DIRECTIVE.match(line)
            if m:
                line = self.directive(m, number, name) + line[m.end():]
            if self.on:
                out.append(self.replace(line))
        return "".join(out)


def main():
    with open(sys.argv[1], encoding="latin-1") as f:
        text = f.read()
    start = time.process_time()
    out = '# 1 ""\n' + Pre(sys.argv[2:]).scan(text, "")
    print("%.6f %d" % (time.process_time() - start, len(out)))


main()
