#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""The man pages of man/: clean roff, and in step with the programs.

    man_test.py SOURCE BUILD

Fails (exit 1, one line per fault) when groff -ww or man --warnings reports
anything on a page, when the shared page of the block programs does not name
each of them or does not show the bytes of the usage text the built
vantor_sse prints, when a page's SEE ALSO leaves out another page, or when
an option that `--help` of vantor_gen, vantor_peak or the sweep lists has no
entry (.TP) in its page. Exit 77 (skipped) without groff.
"""

import os
import re
import shutil
import subprocess
import sys

BLOCK_PROGRAMS = ["vantor_sse", "vantor_split", "vantor_micro", "vantor_blas",
                  "vantor_mpi"]


def roff_faults(page):
    faults = []
    run = subprocess.run(["groff", "-ww", "-z", "-man", page],
                         capture_output=True, text=True)
    if run.returncode != 0 or run.stdout or run.stderr:
        said = (run.stdout + run.stderr).strip()
        faults.append("groff -ww -z -man %s: %s"
                      % (page, said or "exit %d" % run.returncode))
    if shutil.which("man"):
        env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8")
        run = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", page],
                             capture_output=True, text=True, env=env)
        if run.returncode != 0 or run.stderr:
            faults.append("man --warnings -l %s: %s" % (
                page, run.stderr.strip() or "exit %d" % run.returncode))
    return faults


def described(text):
    """The options a page describes: those on the line after each .TP."""
    lines = text.splitlines()
    tags = [lines[i + 1] for i, line in enumerate(lines[:-1])
            if line.startswith(".TP")]
    return set(re.findall(r"(?<![\w-])--[a-z][a-z-]*",
                          " ".join(tags).replace("\\-", "-")))


def help_options(command):
    """The long options that `command --help` prints; None when it fails."""
    run = subprocess.run(command + ["--help"], capture_output=True, text=True,
                         timeout=60)
    if run.returncode != 0 or not run.stdout.startswith("usage:"):
        return None
    return sorted(set(re.findall(r"(?<![\w-])--[a-z][a-z-]*", run.stdout)))


def main():
    source, build = sys.argv[1], sys.argv[2]
    if not shutil.which("groff"):
        print("SKIP: groff is not installed (Debian package groff-base)")
        return 77
    man_dir = os.path.join(source, "man")
    pages = sorted(p for p in os.listdir(man_dir) if p.endswith(".1"))
    faults = []
    texts = {}
    for page in pages:
        path = os.path.join(man_dir, page)
        faults += roff_faults(path)
        with open(path, encoding="utf-8") as f:
            texts[page[:-2]] = f.read()

    shared = texts.get("vantor_sse", "")
    name = re.search(r"^\.SH NAME\n(.*?)\\-", shared, re.M | re.S)
    named = re.findall(r"vantor_\w+", name.group(1)) if name else []
    for program in BLOCK_PROGRAMS:
        if program not in named:
            faults.append("vantor_sse.1 does not name %s in NAME" % program)

    for page, text in texts.items():
        see_also = re.search(r"^\.SH SEE ALSO\n(.*)", text, re.M | re.S)
        named = set(re.findall(r"^\.BR (vantor_\w+) \(1\)",
                               see_also.group(1) if see_also else "", re.M))
        for other in texts:
            if other != page and other not in named:
                faults.append("man/%s.1 leaves %s out of SEE ALSO"
                              % (page, other))

    # The usage text's bytes that are not ASCII, as the page shows them.
    block = os.path.join(build, "vantor_sse")
    if os.access(block, os.X_OK):
        usage = subprocess.run([block], capture_output=True).stdout
        shown = re.sub(r"\s+", " ", shared)
        for run in re.findall(rb"[\x80-\xff]+", usage):
            hexadecimal = " ".join("%02X" % b for b in run)
            if hexadecimal not in shown:
                faults.append("vantor_sse.1 does not show the usage text's "
                              "bytes %s" % hexadecimal)

    sweep = os.path.join(source, "scripts", "sweep")
    commands = {
        "vantor_gen": [[os.path.join(build, "vantor_gen")]],
        "vantor_peak": [[os.path.join(build, "vantor_peak")]],
        "vantor_sweep": [[sweep], [sweep, "compare"]],
    }
    checked = []
    for program, lines in commands.items():
        if not os.access(lines[0][0], os.X_OK):
            continue
        text = texts.get(program)
        if text is None:
            faults.append("%s has no page man/%s.1" % (program, program))
            continue
        for command in lines:
            options = help_options(command)
            if options is None:
                faults.append("%s --help does not print its usage and exit 0"
                              % " ".join(os.path.basename(c) for c in command))
                continue
            entries = described(text)
            for option in options:
                if option not in entries:
                    faults.append("man/%s.1 describes no %s, which --help "
                                  "lists" % (program, option))
        checked.append(program)

    for fault in faults:
        print("FAIL: " + fault)
    if not faults:
        print("man: %d pages clean under groff -ww; the options of %s match "
              "their --help" % (len(pages), ", ".join(checked)))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
