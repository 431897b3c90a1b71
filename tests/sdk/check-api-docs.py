#!/usr/bin/env python3
"""Every exported name is documented in the API reference:

    check-api-docs.py docs/api.md cmake/symbols/LIBRARY.txt...

Each name of each list must appear in docs/api.md as a word of its own; the failure names the
export and the list it comes from, so that a new export gets its entry.
"""
import os
import re
import sys


def main():
    doc_path, lists = sys.argv[1], sys.argv[2:]
    with open(doc_path, encoding="utf-8") as f:
        words = set(re.findall(r"[A-Za-z_][A-Za-z0-9_]*", f.read()))
    missing = []
    count = 0
    for path in lists:
        if not os.path.exists(path):
            missing.append(("(every export)", os.path.basename(path) + ", which is missing"))
            continue
        with open(path, encoding="utf-8") as f:
            names = [l.split("#")[0].strip() for l in f]
        for name in filter(None, names):
            count += 1
            if name not in words:
                missing.append((name, os.path.basename(path)))
    for name, source in missing:
        print("FAIL %s (%s) is not documented in docs/api.md: add its entry "
              "(arguments, depths, results, what it frees, an example)" % (name, source))
    if missing:
        return 1
    print("ok   docs/api.md documents all %d exports of %s" % (
        count, " ".join(os.path.basename(p) for p in lists)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
