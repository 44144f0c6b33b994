#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# The commit and dirty fields of the build record, as the build brings them up
# to date, on a scratch git repository: clean, edited, committed, untracked
# file, and outside git.
#   build_state_test.sh SOURCE WORK
. "$(dirname "$0")/common.sh"
source=$1 work=$2
fresh_dir "$work"
command -v git >/dev/null || { echo "SKIP: no git"; exit 77; }
repo=$work/repo info=$work/info.json
mkdir "$repo"
# The scratch repository stands alone, even inside a clone of this one.
export GIT_CEILING_DIRECTORIES=$work
git() { command git -C "$repo" -c user.name=t -c user.email=t@t "$@"; }

template='{
  "schema": 1,
  "commit": "stale",
  "dirty": null,
  "flags": {}
}'
# expect COMMIT DIRTY: refresh the record of $repo and compare.
expect() {
  printf '%s\n' "$template" >"$info"
  cmake -DSOURCE="$repo" -DINFO="$info" \
    -P "$source/packaging/refresh_build_info.cmake" || fail "refresh failed"
  local got
  got=$(grep -E '"(commit|dirty)"' "$info" | tr -d ' \n')
  [ "$got" = "\"commit\":\"$1\",\"dirty\":$2," ] ||
    fail "expected commit '$1' dirty $2, the record holds: $got"
  python3 -m json.tool "$info" >/dev/null || fail "the record is no longer JSON"
}

expect "" null                                   # not a repository
git init -q
echo one >"$repo/file"
git add file && git commit -qm one
expect "$(git rev-parse HEAD)" false             # clean
echo two >>"$repo/file"
expect "$(git rev-parse HEAD)" true              # edited, not committed
git commit -qam two
expect "$(git rev-parse HEAD)" false             # committed since
echo new >"$repo/untracked"
expect "$(git rev-parse HEAD)" true              # a new file
echo "build state: commit and dirty follow the tree"
