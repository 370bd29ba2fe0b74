#!/usr/bin/env bash
# Test-only code lives in a module's testing/ folder or in tests/: support
# headers, test programs and preload libraries never sit among production
# sources, and no production source includes them. Prints every file that
# breaks the rule and fails when there is one.
set -euo pipefail
root=${1:?usage: test_code_placement_test.sh <source root>}
cd "$root"

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files --cached --others --exclude-standard -- '*.h' '*.hpp' '*.cc' '*.cpp' '*.c' |
                       grep -v '^node_modules/' | sort -u)
else
  mapfile -t files < <(find . \( -name build -o -name .deps -o -name node_modules -o -name .git \) -prune -o \
                         -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cc' -o -name '*.cpp' -o -name '*.c' \) \
                         -print | sed 's#^\./##' | sort)
fi

# Leftovers of a merge or a patch (foo.cc.orig, foo.h.rej, foo.bak) are never
# sources of the tree, wherever they sit.
broken=0
while IFS= read -r f; do
  echo "$f is a merge or patch leftover (delete it)"
  broken=1
done < <(if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
           git ls-files --cached --others --exclude-standard -- '*.orig' '*.rej' '*.bak' | grep -v '^node_modules/' || true
         else
           find . \( -name build -o -name .deps -o -name node_modules -o -name .git \) -prune -o \
             -type f \( -name '*.orig' -o -name '*.rej' -o -name '*.bak' \) -print | sed 's#^\./##'
         fi)

# Test code: test sources, testing/ folders, tests/, benchmarks and fuzzers.
is_test_code() {
  case "$1" in
    tests/* | bench/* | */testing/* | */fuzz/* | *_test.cc | *_test.cpp) return 0 ;;
  esac
  return 1
}

for f in "${files[@]}"; do
  [[ -f $f ]] || continue
  is_test_code "$f" && continue
  case "$(basename "$f")" in
    *_test_support.h | *_main.cc | *preload*.c | *test_sample*)
      echo "$f is test-only code among production sources (move it to its module's testing/ folder)"
      broken=1
      continue
      ;;
  esac
  while IFS= read -r inc; do
    echo "$f includes test-only $inc"
    broken=1
  done < <(grep -oE '^#include "([^"]*/testing/[^"]*|tests/[^"]*)"' "$f" | sed 's/^#include //' || true)
done
if ((broken)); then exit 1; fi
echo "test-only code stays in testing/ folders and tests/"
