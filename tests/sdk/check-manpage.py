#!/usr/bin/env python3
"""The manual page, its Markdown source and the command's help list the same operations and
options:

    check-manpage.py docs/lumofx.md build/man/lumofx.1 build/bin/lumofx

Operations are the first words of the OPERATIONS entries (Markdown, roff) and of the "lumofx ..."
lines under "Operations:" in `lumofx --help`. Options are the -x and --xyz words of those entries
and of the OPTIONS entries (the "Options:" lines of the help). Every difference is printed with
the place to mend. Where groff is installed, the page must render without a warning.
"""
import re
import shutil
import subprocess
import sys

OPTION = re.compile(r"(?<![\w-])(--?[A-Za-z][A-Za-z0-9-]*)")


def markdown_lists(path):
    operations, options = set(), set()
    section = None
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    for i, line in enumerate(lines):
        if line.startswith("## "):
            section = line[3:].strip().upper()
            continue
        is_term = line.strip() and i + 1 < len(lines) and lines[i + 1].startswith(": ")
        if not is_term:
            continue
        if section == "OPERATIONS":
            first = re.match(r"\*\*([a-z0-9-]+)", line)
            if first:
                operations.add(first.group(1))
            options.update(OPTION.findall(line))
        elif section == "OPTIONS":
            options.update(OPTION.findall(line))
    return operations, options


def roff_plain(text):
    text = re.sub(r"\\f[BIRP]", "", text)
    return text.replace("\\-", "-").replace("\\&", "").replace("\\e", "\\")


def roff_lists(path):
    operations, options = set(), set()
    section = None
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    for i, line in enumerate(lines):
        if line.startswith(".SH"):
            section = line[3:].strip().strip('"').upper()
            continue
        if line != ".TP" or i + 1 >= len(lines):
            continue
        term = roff_plain(lines[i + 1])
        if section == "OPERATIONS":
            operations.add(term.split()[0])
            options.update(OPTION.findall(term))
        elif section == "OPTIONS":
            options.update(OPTION.findall(term))
    return operations, options


def help_lists(tool):
    text = subprocess.run([tool, "--help"], capture_output=True, text=True, check=True).stdout
    operations, options = set(), set()
    section = None
    for line in text.splitlines():
        if line and not line.startswith(" "):
            section = line.rstrip(":").strip()
            continue
        if section == "Operations" and line.startswith("  lumofx "):
            operations.add(line.split()[1])
            options.update(OPTION.findall(line))
        elif section == "Options" and line.lstrip().startswith("-"):
            # the option words before the description (two spaces or more)
            words = re.split(r"\s{2,}", line.strip())[0]
            options.update(OPTION.findall(words))
    return operations, options


def main():
    md_path, roff_path, tool = sys.argv[1:4]
    sources = {
        "docs/lumofx.md": markdown_lists(md_path),
        "lumofx.1 (generated from docs/lumofx.md by scripts/md2man.py)": roff_lists(roff_path),
        "lumofx --help (tools/command.cpp)": help_lists(tool),
    }
    failures = []
    names = list(sources)
    reference = names[0]
    for kind, index in (("operation", 0), ("option", 1)):
        for other in names[1:]:
            mine, theirs = sources[reference][index], sources[other][index]
            for word in sorted(mine - theirs):
                failures.append("%s has %s %s, which %s lacks" % (reference, kind, word, other))
            for word in sorted(theirs - mine):
                failures.append("%s has %s %s, which %s lacks" % (other, kind, word, reference))
    if not sources[reference][0] or not sources[reference][1]:
        failures.append("no operations or options found in docs/lumofx.md")
    # The page must also render cleanly: groff warns of requests and escapes it does not know.
    if shutil.which("groff"):
        render = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z", roff_path],
                                capture_output=True, text=True)
        for warning in render.stderr.splitlines():
            failures.append("groff: " + warning + " (mend scripts/md2man.py or the Markdown)")
    for failure in failures:
        print("FAIL " + failure)
    if failures:
        print("Every operation and option of the command is described in docs/lumofx.md "
              "(OPERATIONS or OPTIONS) and shown by lumofx --help.")
        return 1
    print("ok   %d operations and %d options, the same in all three: %s"
          % (len(sources[reference][0]), len(sources[reference][1]),
             " ".join(sorted(sources[reference][1]))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
