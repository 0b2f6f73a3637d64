#!/usr/bin/env bash
# Checks the #include lines of each layer against the directions it may depend in:
#   engine/                    nothing but itself
#   line/, device/, simulator/ engine/
#   history/                   engine/, line/
#   cli/, ui/                  engine/, line/, history/, device/, simulator/ (not each other)
# A layer may never include tests/ or bench/. Prints one line per violation and exits 1 when
# there is any. Argument: the source tree's root.
set -uo pipefail
root=${1:?usage: check_layers.sh SOURCE_ROOT}
cd "$root" || exit 2

# The folders each layer may include from, beside its own.
declare -A allowed=(
  [engine]=""
  [line]="engine"
  [device]="engine"
  [simulator]="engine"
  [history]="engine line"
  [cli]="engine line history device simulator"
  [ui]="engine line history device simulator"
)
# Folders of the tree that an include can name; anything else ("moc_x.cpp", <...>) is not ours.
known="engine line history device simulator cli ui tests bench"

violations=0
for layer in "${!allowed[@]}"; do
  [[ -d $layer ]] || continue
  while IFS=: read -r file line text; do
    [[ $text =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([^/\"]+)/ ]] || continue
    target=${BASH_REMATCH[1]}
    [[ " $known " == *" $target "* ]] || continue
    [[ $target == "$layer" || " ${allowed[$layer]} " == *" $target "* ]] && continue
    printf '%s:%s: %s/ must not include %s/: %s\n' "$file" "$line" "$layer" "$target" \
      "$(sed 's/^[[:space:]]*//' <<<"$text")"
    violations=$((violations + 1))
  done < <(grep -rn --include='*.h' --include='*.cpp' --include='*.h.in' '^[[:space:]]*#[[:space:]]*include' "$layer")
done
if ((violations > 0)); then
  echo "$violations include(s) against the layering"
  exit 1
fi
echo "layering holds"
