#!/usr/bin/env bash
# Conversion time of a large Clash/Mihomo YAML profile (10,000 proxies, 500
# groups, 50,000 rules) beside PyYAML's libyaml loader, and of a large sing-box
# JSON profile (10,000 outbounds, 50,000 route rules) beside jq, each parsing
# the same file, in the same run, the two alternating round by round. The goal
# of each is the whole conversion within 2x of the plain parse; the cases and
# their reference rows are in import_profile_bench.py.
#
#   bench/import_profile_bench.sh BUILD_FOLDER [ROUNDS]
set -euo pipefail
build=${1:?build folder}
rounds=${2:-5}
# The reference parse must be Debian's PyYAML with its libyaml loader, not
# whatever python3 comes first on PATH.
exec /usr/bin/python3 "$(dirname "$0")/import_profile_bench.py" "$build" "$rounds"
