#!/usr/bin/env bash
# No library of this project links, directly or through others, to itself:
# a cycle lets a lower layer reach the one above it and hides the layering.
# Reads the link graph the configure step wrote (one "user used" pair a
# line) and fails naming the libraries of a cycle.
set -euo pipefail
graph=${1:?usage: static_link_cycles_test.sh <link graph file>}

if [[ ! -s $graph ]]; then
  echo "link graph '$graph' is missing or empty: the check has nothing to look at" >&2
  exit 1
fi

if ! out=$(tsort "$graph" 2>&1 >/dev/null); then
  echo "the libraries link in a cycle:" >&2
  sed -n 's/^tsort: //p' <<<"$out" | grep -v 'input contains a loop' >&2
  exit 1
fi
echo "$(wc -l <"$graph") links between $(tr ' ' '\n' <"$graph" | sort -u | wc -l) libraries, no cycle"
