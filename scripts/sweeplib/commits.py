# SPDX-License-Identifier: BSD-3-Clause
"""The commits a history or a bisect measures, and their builds.

A commit is built in a cache of its own: CACHE/HASH is a git worktree of
the commit (detached), built with the project's release preset into
CACHE/HASH/build/release (a commit from before the presets: the same
folder, CMAKE_BUILD_TYPE=Release), only the targets the grid runs. A
commit built once is reused; one that does not configure or build is
recorded as such (CACHE/HASH.failed holds the end of its log) and skipped
from then on, for the same targets."""

import json
import os
import subprocess
from typing import Callable, Dict, List, Optional, Sequence

from . import machine

# The end of a failed build's log that is kept.
LOG_TAIL = 4000
# Seconds one configure or build may take.
BUILD_TIMEOUT = 3600


class GitError(RuntimeError):
    """A revision or range git cannot resolve; str() is the one line why."""


def git(repo: str, *args: str) -> str:
    try:
        done = subprocess.run(["git", "-C", repo] + list(args), capture_output=True,
                              text=True, stdin=subprocess.DEVNULL, timeout=300)
    except (OSError, subprocess.TimeoutExpired) as e:
        raise GitError("git %s: %s" % (" ".join(args), e))
    if done.returncode != 0:
        why = (done.stderr.strip().splitlines() or ["failed"])[0]
        raise GitError("git %s: %s" % (" ".join(args), why))
    return done.stdout


def repository(folder: str) -> str:
    """The top folder of the git repository that holds `folder`."""
    try:
        return git(folder, "rev-parse", "--show-toplevel").strip()
    except GitError:
        raise GitError("%s is not in a git repository (give --repo)" % folder)


def resolve(repo: str, rev: str) -> str:
    return git(repo, "rev-parse", "--verify", "--quiet", rev + "^{commit}").strip() \
        or _no_such(rev)


def _no_such(rev: str) -> str:
    raise GitError("no such commit: %s" % rev)


def commit_range(repo: str, spec: str) -> List[str]:
    """The commits of a range, oldest first, along first parents: `A..B` is
    the commits after A up to B (as git rev-list reads it); a lone revision
    is that commit alone."""
    if ".." not in spec:
        return [resolve(repo, spec)]
    out = git(repo, "rev-list", "--reverse", "--first-parent", spec, "--").split()
    if not out:
        raise GitError("the range %s holds no commit" % spec)
    return out


def describe(repo: str, commit: str) -> Dict[str, object]:
    """hash, parent, depth (first-parent ancestors), date and subject."""
    text = git(repo, "show", "-s", "--format=%H%n%P%n%cI%n%s", commit)
    lines = text.split("\n")
    parents = lines[1].split()
    depth = int(git(repo, "rev-list", "--first-parent", "--count", commit).strip())
    return {"hash": lines[0], "parent": parents[0] if parents else None,
            "depth": depth, "date": lines[2], "subject": lines[3] if len(lines) > 3 else ""}


def default_cache() -> str:
    base = os.environ.get("XDG_CACHE_HOME")
    if not base or not os.path.isabs(base):
        base = os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "vantor", "builds")


class Built:
    """The outcome of one commit's build: its folder, or why there is none."""

    def __init__(self, commit: str, folder: Optional[str], cached: bool,
                 log: Optional[str] = None) -> None:
        self.commit = commit
        self.folder = folder
        self.cached = cached
        self.log = log

    @property
    def ok(self) -> bool:
        return self.folder is not None


def _run(args: Sequence[str], cwd: str, log: List[str]) -> bool:
    log.append("$ " + " ".join(args))
    try:
        done = subprocess.run(list(args), cwd=cwd, capture_output=True, text=True,
                              stdin=subprocess.DEVNULL, timeout=BUILD_TIMEOUT)
    except (OSError, subprocess.TimeoutExpired) as e:
        log.append(str(e))
        return False
    log.append(done.stdout[-LOG_TAIL:] + done.stderr[-LOG_TAIL:])
    return done.returncode == 0


def build(repo: str, cache: str, commit: str, targets: Sequence[str], jobs: int,
          say: Optional[Callable[[str], None]] = None) -> Built:
    """The commit's build with at least `targets`, from the cache or made
    now."""
    source = os.path.join(cache, commit)
    folder = os.path.join(source, "build", "release")
    stamp = os.path.join(source, ".vantor-built")
    failed = source + ".failed"
    wanted = sorted(set(targets))
    for path, ok in ((stamp, True), (failed, False)):
        try:
            with open(path) as f:
                record = json.load(f)
        except (OSError, ValueError):
            continue
        if set(wanted) <= set(record.get("targets", [])):
            return Built(commit, folder if ok else None, True, record.get("log"))
    os.makedirs(cache, exist_ok=True)
    log: List[str] = []
    if not os.path.isdir(os.path.join(source, ".git")) and not os.path.isfile(
            os.path.join(source, ".git")):
        if os.path.exists(source):
            git(repo, "worktree", "prune")
        try:
            git(repo, "worktree", "add", "--force", "--detach", source, commit)
        except GitError as e:
            raise GitError("cannot make the worktree of %s: %s" % (commit[:12], e))
    if say:
        say("building %s (%s) in %s" % (commit[:12], " ".join(wanted), source))
    if os.path.exists(os.path.join(source, "CMakePresets.json")):
        configure = ["cmake", "--preset", "release"]
    else:
        configure = ["cmake", "-S", ".", "-B", folder, "-DCMAKE_BUILD_TYPE=Release"]
    ok = _run(configure, source, log) and _run(
        ["cmake", "--build", folder, "-j", str(jobs), "--target"] + wanted, source, log)
    text = "\n".join(log)[-LOG_TAIL:]
    record = {"targets": wanted, "date": machine.now(), "log": None if ok else text}
    target = stamp if ok else failed
    with open(target + ".tmp", "w") as f:
        json.dump(record, f)
    os.replace(target + ".tmp", target)
    return Built(commit, folder if ok else None, False, None if ok else text)
