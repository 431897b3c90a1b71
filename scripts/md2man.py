#!/usr/bin/env python3
"""Turns the command's manual page in Markdown (docs/lumofx.md) into roff (lumofx.1).

    md2man.py INPUT.md OUTPUT.1 VERSION

Understands what the page uses: "# name(section)", "## SECTION", paragraphs, code blocks indented
by four spaces, definition lists (a term line, then ": text" with lines indented by two spaces),
bullet lists ("- item", continued by lines indented by two spaces), two-column tables, **bold**,
`code` (set bold) and [text](link) (the text only).
"""
import os
import re
import sys


def escape(text):
    """Roff-escapes plain text: backslashes, and hyphens as minus signs where they are options."""
    return text.replace("\\", "\\e")


def inline(text):
    """Markdown inline markup to roff font changes."""
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", text)
    parts = text.split("`")
    out = []
    for i, part in enumerate(parts):
        part = escape(part)
        if i % 2 == 1:
            out.append("\\fB" + part.replace("-", "\\-") + "\\fR")
        else:
            part = re.sub(r"\*\*(.+?)\*\*",
                          lambda m: "\\fB" + m.group(1).replace("-", "\\-") + "\\fR", part)
            part = re.sub(r"(?<![\w\\])--?(?=[A-Za-z])", lambda m: m.group(0).replace("-", "\\-"),
                          part)
            out.append(part)
    return "".join(out)


def line_out(text):
    """A text line, protected against being read as a request."""
    return "\\&" + text if text[:1] in (".", "'") else text


def convert(lines, version):
    out = []
    paragraph = []
    i = 0

    def flush():
        if paragraph:
            out.append(".PP")
            out.extend(line_out(inline(p)) for p in paragraph)
            paragraph.clear()

    while i < len(lines):
        line = lines[i].rstrip("\n")
        heading = re.match(r"^# (\S+)\((\d)\)", line)
        if heading:
            name, section = heading.groups()
            out.append('.TH %s %s "" "LumoFx %s" "User Commands"' % (name.upper(), section,
                                                                    version))
            out.append(".nh")  # no hyphenation: options and file names stay whole
            out.append(".ad l")
            i += 1
            continue
        if line.startswith("## "):
            flush()
            title = line[3:].strip()
            out.append('.SH "%s"' % title.upper())
            i += 1
            if title.upper() == "NAME":
                # "**lumofx** - what it is" as the one plain line that whatis reads.
                while i < len(lines) and not lines[i].strip():
                    i += 1
                plain = re.sub(r"[*`]", "", lines[i].strip())
                out.append(escape(plain).replace(" - ", " \\- ", 1))
                i += 1
            continue
        if line.startswith("    "):
            flush()
            out.append(".PP")
            out.append(".RS 4")
            out.append(".nf")
            while i < len(lines) and (lines[i].startswith("    ") or not lines[i].strip()):
                if not lines[i].strip():
                    # A blank line ends the block unless the block goes on after it.
                    if i + 1 < len(lines) and lines[i + 1].startswith("    "):
                        out.append("")
                        i += 1
                        continue
                    break
                out.append(line_out(escape(lines[i][4:].rstrip("\n")).replace("-", "\\-")))
                i += 1
            out.append(".fi")
            out.append(".RE")
            continue
        if line.startswith("|"):
            flush()
            rows = []
            while i < len(lines) and lines[i].startswith("|"):
                cells = [c.strip() for c in lines[i].strip().strip("|").split("|")]
                rows.append(cells)
                i += 1
            for cells in rows[2:]:  # the header row and the rule under it are dropped
                out.append(".TP")
                out.append(line_out(inline(cells[0])))
                out.append(line_out(inline(" | ".join(cells[1:]))))
            continue
        if line.strip() and i + 1 < len(lines) and lines[i + 1].startswith(": "):
            flush()
            out.append(".TP")
            out.append(line_out(inline(line.strip())))
            i += 1
            out.append(line_out(inline(lines[i][2:].strip())))
            i += 1
            while i < len(lines) and lines[i].startswith("  ") and lines[i].strip():
                out.append(line_out(inline(lines[i].strip())))
                i += 1
            continue
        if line.startswith("- ") or line.startswith("* "):
            flush()
            out.append(".IP \\(bu 2")
            out.append(line_out(inline(line[2:].strip())))
            i += 1
            while i < len(lines) and lines[i].startswith("  ") and lines[i].strip():
                out.append(line_out(inline(lines[i].strip())))
                i += 1
            continue
        if not line.strip():
            flush()
            i += 1
            continue
        paragraph.append(line.strip())
        i += 1
    flush()
    return out


def main():
    source, target, version = sys.argv[1:4]
    with open(source, encoding="utf-8") as f:
        lines = f.readlines()
    roff = ['.\\" Generated from docs/lumofx.md by scripts/md2man.py; edit the Markdown page.']
    roff += convert(lines, version)
    os.makedirs(os.path.dirname(os.path.abspath(target)), exist_ok=True)
    with open(target, "w", encoding="utf-8") as f:
        f.write("\n".join(roff) + "\n")


if __name__ == "__main__":
    main()
