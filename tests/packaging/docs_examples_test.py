#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""The examples of the README, the pages and the man pages, as a new user
would type them.

    docs_examples_test.py SOURCE BUILD

Fails (exit 1, one line per fault) when an example enters or writes into a
folder (`cd D`, `--dir D`) that neither exists for a new user nor is made
before in the same example (`mkdir -p D`), or when the README's first run of
the block programs, and the example of the block programs' man page, do not
end with status 0 and "Check Result: 0.0" in a fresh home folder with the
built programs on the PATH. Examples for several machines (many-machines.md,
lines with mpirun) name the nodes' shared folder and are left out.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

FOLDER = re.compile(r"(?:^|[\s;&|(])(?:cd|--dir)\s+(\S+)")
MADE = re.compile(r"mkdir\s+-p\s+(\S+)")


def markdown_examples(path):
    """The fenced sh blocks of a page, each a list of command lines."""
    blocks, block, fenced = [], None, False
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("```"):
                if fenced and block is not None:
                    blocks.append(block)
                fenced = not fenced
                shell = line.strip() in ("```sh", "```bash")
                block = [] if fenced and shell else None
            elif fenced and block is not None:
                block.append(line.rstrip("\n"))
    return blocks


def man_examples(path):
    """The EXAMPLES section of a man page, as one block of plain lines."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    section = re.search(r"^\.SH EXAMPLES\n(.*?)(?=^\.SH )", text, re.M | re.S)
    if not section:
        return []
    lines = [line.replace("\\-", "-").replace("\\e", "\\")
             for line in section.group(1).splitlines()
             if not line.startswith(".")]
    return [lines]


def joined(block):
    """Command lines with their continuations joined, comments dropped."""
    out, pending = [], ""
    for line in block:
        line = re.sub(r"\s#.*$", "", line)
        if line.endswith("\\"):
            pending += line[:-1] + " "
            continue
        out.append(pending + line)
        pending = ""
    if pending:
        out.append(pending)
    return [line.lstrip("$ ").strip() for line in out if line.strip()]


def needs_making(folder):
    """A folder a new user does not have: under the home folder or absolute
    (the clone's own folders, relative, and the home itself are there)."""
    if folder in ("~", "~/", "-", "..", "/", "/tmp"):
        return False
    return folder.startswith("~/") or folder.startswith("/")


def folder_faults(name, block):
    faults, made = [], set()
    for line in joined(block):
        if "mpirun" in line:
            continue
        for command in re.split(r"&&|;", line):
            for folder in MADE.findall(command):
                made.add(folder.rstrip("/"))
            for folder in FOLDER.findall(command):
                folder = folder.rstrip("/") or "/"
                if needs_making(folder) and folder not in made:
                    faults.append("%s: `%s` uses %s, which a new user does "
                                  "not have and the example does not make"
                                  % (name, line, folder))
    return faults


def run_as_new_user(name, line, build):
    """One example in a fresh home folder; the fault, or None."""
    home = tempfile.mkdtemp(prefix="vantor-new-user-")
    try:
        env = dict(os.environ, HOME=home,
                   PATH=build + os.pathsep + os.environ.get("PATH", ""))
        run = subprocess.run(["bash", "-c", line], cwd=home, env=env,
                             capture_output=True, text=True, timeout=600)
        if run.returncode != 0 or "Check Result: 0.0" not in run.stdout:
            return ("%s: `%s` as a new user: exit %d, %s" % (
                name, line, run.returncode,
                (run.stderr.strip() or run.stdout.strip())[:300]))
        return None
    finally:
        shutil.rmtree(home, ignore_errors=True)


def main():
    source, build = sys.argv[1], os.path.abspath(sys.argv[2])
    faults = []
    pages = [os.path.join(source, "README.md")] + sorted(
        os.path.join(source, "docs", p)
        for p in os.listdir(os.path.join(source, "docs"))
        if p.endswith(".md") and p != "many-machines.md")
    examples = []
    for page in pages:
        name = os.path.relpath(page, source)
        examples += [(name, b) for b in markdown_examples(page)]
    man_dir = os.path.join(source, "man")
    for page in sorted(os.listdir(man_dir)):
        if page.endswith(".1"):
            examples += [("man/" + page, b)
                         for b in man_examples(os.path.join(man_dir, page))]
    for name, block in examples:
        faults += folder_faults(name, block)

    # The first runs a new user makes, run as written.
    runs = []
    for name, block in examples:
        lines = joined(block)
        if name == "README.md":
            runs += [(name, line) for line in lines
                     if "vantor_gen" in line and "vantor_micro" in line][:1]
        if name == "man/vantor_sse.1":
            first = [line for line in lines if "mpirun" not in line]
            runs.append((name, " && ".join(first)))
    if len(runs) != 2:
        faults.append("the README's first run of the block programs or the "
                      "example of vantor_sse(1) was not found")
    for program in ("vantor_gen", "vantor_sse", "vantor_micro"):
        if not os.access(os.path.join(build, program), os.X_OK):
            runs = []  # not built here: only the folders are checked
    for name, line in runs:
        fault = run_as_new_user(name, line, build)
        if fault:
            faults.append(fault)

    for fault in faults:
        print("FAIL: " + fault)
    if not faults:
        print("examples: %d blocks make the folders they use; %d run as "
              "written in a fresh home folder" % (len(examples), len(runs)))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
