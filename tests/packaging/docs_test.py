#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""The README as a front page and the pages of docs/ as one web.

    docs_test.py SOURCE

Fails (exit 1, one line per fault) when the README has 200 lines or more,
when a page of docs/ is not linked from the README, or when a relative link
of the README or of a page names a file that does not exist or a heading
that the linked page does not have.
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


def main():
    source = sys.argv[1]
    faults = []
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
