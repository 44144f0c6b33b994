#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""The README as a front page and the pages of docs/ as one web.

    docs_test.py SOURCE

Fails (exit 1, one line per fault) when the README has 200 lines or more,
when a page of docs/ is not linked from the README, when a relative link
of the README or of a page names a file that does not exist or a heading
that the linked page does not have, or when a list of the programs leaves
one out: the tables of the README and of docs/programs.md, the sentences
that list the man pages, and the installed layout of docs/building.md name
every program packaging/packaging.cmake installs (and the sweep) and every
page of man/.
"""

import os
import re
import sys

LINK = re.compile(r"\]\(([^)\s]+)\)")


def slug(heading):
    """The anchor a heading gets on the usual Markdown hosts."""
    text = heading.strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(path):
    found = set()
    fenced = False
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("```"):
                fenced = not fenced
            elif not fenced and line.startswith("#"):
                found.add(slug(line.lstrip("#")))
    return found


def installed_programs(source):
    """The programs the install rules list, and the sweep."""
    with open(os.path.join(source, "packaging", "packaging.cmake"),
              encoding="utf-8") as f:
        text = f.read()
    listed = re.search(r"set\(vantor_programs([^)]*)\)", text)
    return (listed.group(1).split() if listed else []) + ["vantor_sweep"]


def paragraph(text, start):
    """The paragraph of `text` that holds `start`, or None."""
    at = text.find(start)
    if at < 0:
        return None
    end = text.find("\n\n", at)
    return text[at:end if end >= 0 else len(text)]


def table_rows(text):
    return "\n".join(line for line in text.splitlines()
                     if line.startswith("| `"))


def list_faults(source):
    """Every list of the programs names all of them."""
    programs = installed_programs(source)
    pages = sorted(p[:-2] for p in os.listdir(os.path.join(source, "man"))
                   if p.endswith(".1"))

    def read(name):
        with open(os.path.join(source, name), encoding="utf-8") as f:
            return f.read()

    readme, page = read("README.md"), read(os.path.join("docs",
                                                        "programs.md"))
    building = read(os.path.join("docs", "building.md"))
    lists = [
        ("README.md's table of the programs", table_rows(readme),
         ["`%s`" % p for p in programs]),
        ("docs/programs.md's table of the programs", table_rows(page),
         ["`%s`" % p for p in programs]),
        ("README.md's man pages",
         paragraph(readme, "Each installed program has a man page"),
         ["`man %s`" % p for p in pages]),
        ("docs/programs.md's man pages",
         paragraph(page, "Each installed program has a man page"),
         ["`man %s`" % p for p in pages]),
        ("docs/building.md's installed layout",
         paragraph(building, "puts the programs in"),
         ["`%s`" % p for p in dict.fromkeys(programs + pages)]),
    ]
    faults = []
    for where, text, names in lists:
        if text is None:
            faults.append("%s: not found" % where)
            continue
        for name in names:
            if name not in text:
                faults.append("%s leaves out %s" % (where, name))
    return faults


def main():
    source = sys.argv[1]
    faults = list_faults(source)
    readme = os.path.join(source, "README.md")
    with open(readme, encoding="utf-8") as f:
        text = f.read()
    count = text.count("\n")
    if count >= 200:
        faults.append("README.md has %d lines; a front page stays under 200"
                      % count)
    docs = os.path.join(source, "docs")
    pages = sorted(p for p in os.listdir(docs) if p.endswith(".md"))
    linked = {os.path.normpath(m.split("#")[0]) for m in LINK.findall(text)}
    for page in pages:
        if os.path.join("docs", page) not in linked:
            faults.append("docs/%s is not linked from README.md" % page)
    for path in [readme] + [os.path.join(docs, p) for p in pages]:
        with open(path, encoding="utf-8") as f:
            body = f.read()
        name = os.path.relpath(path, source)
        for target in LINK.findall(body):
            if re.match(r"[a-z]+:", target):
                continue
            file_part, _, anchor = target.partition("#")
            dest = path if not file_part else os.path.normpath(
                os.path.join(os.path.dirname(path), file_part))
            if not os.path.exists(dest):
                faults.append("%s links %s, which does not exist"
                              % (name, target))
            elif (anchor and dest.endswith(".md")
                  and anchor not in anchors(dest)):
                faults.append("%s links %s: no such heading"
                              % (name, target))
    for fault in faults:
        print("FAIL: " + fault)
    if not faults:
        print("docs: README.md (%d lines) links all %d pages; every link "
              "leads somewhere" % (count, len(pages)))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
