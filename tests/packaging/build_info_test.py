# SPDX-License-Identifier: BSD-3-Clause
"""vantor-build-info.json against the build it describes: each kernel
target's flags as the generated build files pass them to the compiler, the
cache's compiler and options, the project version and the commit.

    build_info_test.py BUILD SOURCE VERSION
"""
import glob
import json
import os
import re
import subprocess
import sys


def fail(why):
    print("FAIL: " + why, file=sys.stderr)
    sys.exit(1)


def read_cache(build):
    cache = {}
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            m = re.match(r"^([A-Za-z_0-9]+):[A-Z]+=(.*)$", line.rstrip("\n"))
            if m:
                cache[m.group(1)] = m.group(2)
    return cache


def generated_flags(build, target, config):
    """The compile flags of `target` in the generated build files."""
    ninja = os.path.join(build, "build.ninja")
    if os.path.exists(ninja):
        rule = "CXX_COMPILER__%s_%s " % (target, config)
        with open(ninja) as f:
            lines = f.read().split("\n")
        for i, line in enumerate(lines):
            if line.startswith("build ") and rule in line:
                for following in lines[i + 1:]:
                    if not following.startswith("  "):
                        break
                    if following.startswith("  FLAGS = "):
                        return following[len("  FLAGS = "):]
        return None
    # The shortest path: scratch trees built inside this one hold their own.
    paths = sorted(glob.glob(os.path.join(build, "**", "CMakeFiles", target + ".dir",
                                          "flags.make"), recursive=True), key=len)
    for path in paths[:1]:
        with open(path) as f:
            for line in f:
                if line.startswith("CXX_FLAGS = "):
                    return line[len("CXX_FLAGS = "):].rstrip("\n")
    return None


def main(build, source, version):
    path = os.path.join(build, "vantor-build-info.json")
    with open(path) as f:
        info = json.load(f)
    cache = read_cache(build)
    expected = {
        "schema": 1,
        "project_version": version,
        "build_type": cache["CMAKE_BUILD_TYPE"],
        "generator": cache["CMAKE_GENERATOR"],
        "native": cache.get("VANTOR_NATIVE", "OFF").upper() in ("ON", "1", "TRUE", "YES"),
        "sanitize": cache.get("VANTOR_SANITIZE", ""),
    }
    for key, value in expected.items():
        if info.get(key) != value:
            fail("%s is %r, not %r" % (key, info.get(key), value))
    compiler = info["compiler"]
    if compiler["path"] != cache["CMAKE_CXX_COMPILER"]:
        fail("compiler path %r, not %r" % (compiler["path"], cache["CMAKE_CXX_COMPILER"]))
    banner = subprocess.run([compiler["path"], "--version"], capture_output=True,
                            text=True).stdout
    if not compiler["id"] or compiler["version"] not in banner:
        fail("compiler %r does not match %r" % (compiler, banner.split("\n")[0]))

    targets = ["kernel_scalar", "kernel_sse", "kernel_micro", "vantor_driver"]
    for target in targets:
        flags = generated_flags(build, target, info["build_type"])
        if flags is None:
            if target in info["flags"]:
                fail("flags of %s recorded, but no such target" % target)
            continue
        if info["flags"].get(target) != flags:
            fail("flags of %s are recorded as\n  %r\nbut the build passes\n  %r"
                 % (target, info["flags"].get(target), flags))
    if "-ffp-contract=off" not in info["flags"]["kernel_sse"]:
        fail("kernel_sse is recorded without -ffp-contract=off")

    git = subprocess.run(["git", "rev-parse", "--verify", "-q", "HEAD"], cwd=source,
                         capture_output=True, text=True)
    if git.returncode == 0:
        # HEAD when the tree was last built; a commit since then without a
        # build leaves the record at the commit the programs were built from.
        ancestor = subprocess.run(["git", "merge-base", "--is-ancestor", info["commit"],
                                   "HEAD"], cwd=source, capture_output=True)
        if not re.fullmatch(r"[0-9a-f]{40}", info["commit"]) or ancestor.returncode != 0:
            fail("commit %r is neither HEAD %r nor one of its ancestors"
                 % (info["commit"], git.stdout.strip()))
        if info["dirty"] not in (True, False):
            fail("dirty is %r in a git tree" % info["dirty"])
    elif info["commit"] != "" or info["dirty"] is not None:
        fail("commit %r, dirty %r outside git" % (info["commit"], info["dirty"]))
    print("build info: %d targets' flags match the build" % len(info["flags"]))


if __name__ == "__main__":
    main(*sys.argv[1:4])
