#!/usr/bin/env bash
# The include graph of the sources points one way: a package under src/
# includes only packages of lower layers, and the programs under apps/ sit on
# top. Prints every include that goes sideways or upward and fails on any.
#   check_layers.sh [source-root]
set -euo pipefail
cd "${1:-$(dirname "$0")/../..}"

# Lowest first. Packages on one line are peers: neither includes the other.
layers=(
  "core"
  "common asio_impl"
  "hostmatch"
  "config model update proxyproto metrics"
  "contracts"
  "store firewall"
  "auth mihomo edge autobypass stats simple"
  "server"
)
# The updater links only the shared update formats, and the stand-in core
# only the shared pieces (errors, text helpers, the proxy wire protocols, the
# host patterns it must match as the real core does).
declare -A app_may_use=([quenlar-updater]="core update" [minicore]="core common hostmatch proxyproto")

declare -A rank
for i in "${!layers[@]}"; do
  for p in ${layers[$i]}; do rank[$p]=$i; done
done

fail=0
complain() { echo "$*"; fail=1; }

# "file:line:dep" for every quoted include of the form "dep/...".
includes_of() {
  grep -rnoE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[^"/]+/' "$1" \
    | sed -E 's/#[[:space:]]*include[[:space:]]+"//; s/\/$//; s/:[[:space:]]*/:/2' || true
}

for dir in src/*/; do
  pkg=$(basename "$dir")
  if [[ ! -v rank[$pkg] ]]; then
    complain "src/$pkg: a package missing from the layer list in tests/layers/check_layers.sh"
    continue
  fi
  while IFS=: read -r file line dep; do
    [[ -z $file || $dep == "$pkg" ]] && continue
    if [[ -v rank[$dep] ]]; then
      if (( rank[$dep] >= rank[$pkg] )); then
        complain "$file:$line: $pkg (layer $((rank[$pkg]))) includes $dep (layer $((rank[$dep])))"
      fi
    elif [[ -d apps/$dep ]]; then
      complain "$file:$line: $pkg includes the program $dep"
    fi
  done < <(includes_of "$dir")
done

# What each package's CMakeLists links follows the same order, so a library
# cannot depend on what its sources may not include. Only the programs link
# the database itself (`store`); packages reach it through the contracts.
declare -A target_pkg
for f in src/*/CMakeLists.txt; do
  pkg=$(basename "$(dirname "$f")")
  while read -r t; do target_pkg[$t]=$pkg; done < <(grep -oE 'add_library\([A-Za-z0-9_]+' "$f" | cut -d'(' -f2)
done
program_only=" store "
for f in src/*/CMakeLists.txt; do
  pkg=$(basename "$(dirname "$f")")
  [[ -v rank[$pkg] ]] || continue
  # Each target_link_libraries call on one line, comments dropped.
  while read -r call; do
    read -ra words <<<"${call#*(}"
    for w in "${words[@]:1}"; do
      w=${w%)}
      [[ -v target_pkg[$w] ]] || continue
      dep=${target_pkg[$w]}
      if [[ $program_only == *" $w "* ]]; then
        complain "$f: $pkg links $w, which only the programs may link"
      elif [[ $dep != "$pkg" && -v rank[$dep] ]] && (( rank[$dep] >= rank[$pkg] )); then
        complain "$f: $pkg (layer $((rank[$pkg]))) links $w of $dep (layer $((rank[$dep])))"
      fi
    done
  done < <(sed 's/#.*//' "$f" | tr '\n' ' ' | grep -oE 'target_link_libraries\([^)]*\)' || true)
done

for dir in apps/*/; do
  app=$(basename "$dir")
  [[ -v app_may_use[$app] ]] || continue
  while IFS=: read -r file line dep; do
    [[ -z $file ]] && continue
    if [[ -v rank[$dep] && " ${app_may_use[$app]} " != *" $dep "* ]]; then
      complain "$file:$line: $app may use only ${app_may_use[$app]}, not $dep"
    fi
  done < <(includes_of "$dir")
done

if (( fail )); then
  echo "layers, lowest first:"
  for l in "${layers[@]}"; do echo "  $l"; done
  exit 1
fi
echo "include graph is one-way"
