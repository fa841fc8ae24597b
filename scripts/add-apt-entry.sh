#!/usr/bin/env bash
# Adds an apt source entry (KIND deb or deb-src, for SUITE's main component)
# unless an enabled one is there; scripts/apt-entry.py plans it from the
# system's own entries. Prints whether it added one; the caller runs
# `apt-get update`.
set -euo pipefail
kind=$1 suite=$2
sourcelist=/etc/apt/sources.list parts=/etc/apt/sources.list.d/
eval "$(apt-config shell sourcelist Dir::Etc::sourcelist/f parts Dir::Etc::sourceparts/d)"
plan=$(python3 "$(dirname "$0")/apt-entry.py" "$kind" "$suite" "$sourcelist" "$parts")
[ "$plan" = present ] && exit 0
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
case "$plan" in
  Types:*) file=${parts%/}/veyra-$suite-$kind.sources ;;
  *) file=${parts%/}/veyra-$suite-$kind.list ;;
esac
echo "apt: adding a $suite $kind entry in $file"
printf '%s\n' "$plan" | "${sudo_cmd[@]}" tee "$file.tmp" >/dev/null
"${sudo_cmd[@]}" mv "$file.tmp" "$file"
