#!/usr/bin/env python3
"""Every list of the exports holds every row of src/api/operations.inc:

    check-operations.py SOURCE BUILD [--with-dummy-row]

SOURCE is the source tree, BUILD the build tree (its generated/ lists and bin/lumofx). The lists
checked: the module definitions of the 32- and 64-bit DLLs (each export at its ordinal, with its
stdcall argument bytes on 32 bits), the native symbol list, the command's operation table (its
help), its bash and zsh completion, docs/api.md, docs/lumofx.md, docs/python.md, the Python
stubs and __all__, and, where the build made the Python module, its _operations(). Each row missing from a list is printed with the name of the list.

--with-dummy-row adds a row that no list can hold and succeeds only when every list is reported
as missing it: the check itself is checked.
"""
import os
import re
import subprocess
import sys

ROW = re.compile(r'^LUMO_OPERATION\((\d+), (\w+), "([a-z]*)", ([A-Z]+), "([a-z0-9-]*)", '
                 r'"([^"]*)", (\d+), ([A-Z]+), ([A-Z0-9_]+)\)$')
DUMMY = 'LUMO_OPERATION(%d, LumoDummyExport, "hpp", INPLACE, "dummy-operation", "", 0, STAYS, NONE)'
BYTES32 = {"h": 4, "w": 4, "a": 4, "p": 4, "i": 4, "d": 8}


def read_rows(path, dummy):
    with open(path, encoding="utf-8") as f:
        lines = [l.strip() for l in f if l.startswith("LUMO_OPERATION(")]
    if dummy:
        lines.append(DUMMY % (len(lines) + 1))
    rows = []
    for line in lines:
        m = ROW.match(line)
        if not m:
            raise SystemExit("FAIL src/api/operations.inc: a row not of the form of the others: " + line)
        rows.append({"ordinal": int(m.group(1)), "export": m.group(2), "args": m.group(3),
                     "result": m.group(4), "command": m.group(5), "nargs": int(m.group(7)),
                     "alpha": m.group(8)})
    return rows


def words_of(path):
    with open(path, encoding="utf-8") as f:
        return set(re.findall(r"[A-Za-z_][A-Za-z0-9_-]*", f.read()))


def def_entries(path):
    entries = set()
    with open(path, encoding="utf-8") as f:
        for line in f:
            parts = line.split()
            if len(parts) == 2 and parts[1].startswith("@"):
                entries.add((parts[0], parts[1]))
    return entries


def markdown_operations(path):
    """The first words of the terms of the OPERATIONS section of the manual's source."""
    names, section = set(), None
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("## "):
                section = line[3:].strip().upper()
            elif section == "OPERATIONS":
                m = re.match(r"\*\*([a-z0-9-]+)", line)
                if m:
                    names.add(m.group(1))
    return names


def help_operations(tool):
    text = subprocess.run([tool, "--help"], capture_output=True, text=True).stdout
    return {l.split()[1] for l in text.splitlines() if l.startswith("  lumofx ")}


def python_names(command):
    """The Python functions of a command's operation: its name, or name_put/name_get."""
    return [command + "_put", command + "_get"] if command == "clipboard" else [command]


def module_rows(python, build):
    env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"))
    code = "import lumofx._lumofx as c; print(repr(c._operations()))"
    out = subprocess.run([python, "-c", code], capture_output=True, text=True, env=env)
    if out.returncode != 0:
        raise SystemExit("FAIL the Python module does not load: " + out.stderr.strip())
    return eval(out.stdout)  # a list of dictionaries of plain values, printed by repr


def main():
    args = sys.argv[1:]
    dummy = "--with-dummy-row" in args
    args = [a for a in args if a != "--with-dummy-row"]
    source, build = args
    package = os.path.join(build, "python/lumofx")
    python = None
    if os.path.isdir(package) and any(n.startswith("_lumofx") and n.endswith(".so")
                                      for n in os.listdir(package)):
        python = sys.executable
    rows = read_rows(os.path.join(source, "src/api/operations.inc"), dummy)
    gen = os.path.join(build, "generated")
    missing = {}  # list name -> rows missing from it

    def need(list_name, row, present):
        if not present:
            missing.setdefault(list_name, []).append(row["export"])

    def32 = def_entries(os.path.join(gen, "LumoFx32.def"))
    def64 = def_entries(os.path.join(gen, "LumoFx64.def"))
    symbols = words_of(os.path.join(gen, "symbols/lumofx.txt"))
    api = words_of(os.path.join(source, "docs/api.md"))
    manual = markdown_operations(os.path.join(source, "docs/lumofx.md"))
    python_doc = words_of(os.path.join(source, "docs/python.md"))
    stubs = words_of(os.path.join(source, "python/lumofx/__init__.pyi"))
    with open(os.path.join(source, "python/lumofx/__init__.py"), encoding="utf-8") as f:
        text = f.read()
    all_names = set(re.findall(r'"(\w+)"', text[text.index("__all__"):text.index("]", text.index("__all__"))]))
    bash = words_of(os.path.join(gen, "completion/lumofx.bash"))
    zsh = words_of(os.path.join(gen, "completion/_lumofx"))
    tool = os.path.join(build, "bin/lumofx")
    commands = help_operations(tool) if os.path.exists(tool) else None
    module = None
    if python:
        module = {(r["ordinal"], r["export"], r["command"], r["args"], r["alpha"].upper(),
                   r["result"].upper()) for r in module_rows(python, build)}

    for row in rows:
        name, ordinal = row["export"], "@%d" % row["ordinal"]
        bytes32 = sum(BYTES32[c] for c in row["args"])
        need("LumoFx32.def (the 32-bit DLL's definitions)", row, ("%s@%d" % (name, bytes32), ordinal) in def32)
        need("LumoFx64.def (the 64-bit DLL's definitions)", row, (name, ordinal) in def64)
        need("symbols/lumofx.txt (liblumofx's exports)", row, name in symbols)
        need("docs/api.md (the API reference)", row, name in api)
        if module is not None:
            need("the Python module's _operations()", row,
                 (row["ordinal"], name, row["command"], row["nargs"], row["alpha"], row["result"]) in module)
        command = row["command"]
        if not command:
            continue
        if commands is not None:
            need("the command's operation table (tools/optable.cpp, lumofx --help)", row, command in commands)
        need("the command's bash completion", row, command in bash)
        need("the command's zsh completion", row, command in zsh)
        need("docs/lumofx.md (OPERATIONS)", row, command in manual)
        if row["args"].startswith("h") or command == "clipboard":
            for fn in python_names(command):
                need("docs/python.md", row, fn in python_doc)
                need("python/lumofx/__init__.pyi (the stubs)", row, fn in stubs)
                need("python/lumofx/__init__.py (__all__)", row, fn in all_names)

    if dummy:
        # Every list must have missed the dummy row, and only it.
        expected = {"LumoFx32.def", "LumoFx64.def", "symbols/lumofx.txt", "docs/api.md",
                    "bash completion", "zsh completion", "docs/lumofx.md", "docs/python.md",
                    "__init__.pyi", "__all__"}
        if commands is not None:
            expected.add("operation table")
        if module is not None:
            expected.add("_operations()")
        failures = [l for l, names in missing.items() if names != ["LumoDummyExport"]
                    and "LumoDummyExport" in names]
        caught = {e for e in expected if any(e in l and "LumoDummyExport" in n for l, n in missing.items())}
        for e in sorted(expected - caught):
            print("FAIL a row missing from %s is not reported" % e)
        for l in failures:
            print("FAIL %s misses rows besides the added one: %s" % (l, ", ".join(missing[l])))
        if expected - caught or failures:
            return 1
        print("ok   a row missing from any of the %d lists is reported with the list's name"
              % len(expected))
        return 0

    for list_name, names in missing.items():
        for name in names:
            print("FAIL %s lacks %s (a row of src/api/operations.inc)" % (list_name, name))
    if missing:
        return 1
    print("ok   every list of the exports holds the %d rows of src/api/operations.inc" % len(rows))
    return 0


if __name__ == "__main__":
    sys.exit(main())
