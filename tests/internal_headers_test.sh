#!/usr/bin/env bash
# A header whose opening comment line calls it internal belongs to its module:
# only files of that module's folder tree may include it. A module is the
# nearest folder above the header with its own CMakeLists.txt (db/store, whose
# headers sit in write/, read/, ...), else the header's own folder. Prints
# every include that breaks the rule and fails when there is one.
set -euo pipefail
root=${1:?usage: internal_headers_test.sh <source root>}
cd "$root"

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files --cached --others --exclude-standard -- '*.h' '*.hpp' '*.cc' '*.cpp' '*.c' '*.mm' |
                       grep -v '^node_modules/' | sort -u)
else
  mapfile -t files < <(find . \( -name build -o -name .deps -o -name node_modules -o -name .git \) -prune -o \
                         -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cc' -o -name '*.cpp' -o -name '*.c' \) \
                         -print | sed 's#^\./##' | sort)
fi

internal=()
for f in "${files[@]}"; do
  [[ -f $f && $f == *.h ]] || continue
  opening=$(grep -m1 '^//' "$f" || true)
  if grep -qiw 'internal' <<<"$opening"; then internal+=("$f"); fi
done

if ((${#internal[@]} == 0)); then
  echo "no internal headers found under $root: the check has nothing to look at" >&2
  exit 1
fi

# The module folder of a header: its nearest ancestor below the root that
# holds a CMakeLists.txt, else the folder the header sits in.
module_of() {
  local dir
  dir=$(dirname "$1")
  while [[ $dir != . ]]; do
    if [[ -f $dir/CMakeLists.txt ]]; then
      echo "$dir"
      return
    fi
    dir=$(dirname "$dir")
  done
  dirname "$1"
}

broken=0
for header in "${internal[@]}"; do
  dir=$(module_of "$header")
  while IFS= read -r user; do
    case "$user" in
      "$dir"/*) ;;
      *)
        echo "$user includes $header, which is internal to $dir/"
        broken=1
        ;;
    esac
  done < <(grep -lF -- "#include \"$header\"" "${files[@]}" 2>/dev/null || true)
done
if ((broken)); then exit 1; fi
echo "${#internal[@]} internal headers, each included only from its own module"
