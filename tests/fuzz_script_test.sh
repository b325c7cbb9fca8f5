#!/usr/bin/env bash
# scripts/fuzz.sh refuses a SECONDS that is no whole number of seconds before it builds
# anything (libFuzzer would take a word or 0 as "no limit" and run for ever).
set -u
script=$1
fail=0
# A refusal missed must not start a build: cmake here only says it was reached.
stub=$(mktemp -d)
trap 'rm -rf "$stub"' EXIT
printf '#!/bin/sh\necho "cmake reached"\nexit 99\n' >"$stub/cmake"
chmod +x "$stub/cmake"
export PATH="$stub:$PATH"
for bad in abc 0 -5 10s 1.5 ""; do
    out=$("$script" "$bad" 2>&1)
    status=$?
    if [ $status -ne 2 ] || ! grep -q "fuzz.sh: SECONDS must be a whole number of seconds, 1 or more, not '$bad'" <<<"$out"; then
        echo "fuzz.sh '$bad': status $status, said: $out"
        fail=1
    fi
done
out=$(VORNET_BUILD_JOBS=many "$script" 5 2>&1)
status=$?
if [ $status -ne 2 ] || ! grep -q "VORNET_BUILD_JOBS must be a number of jobs" <<<"$out"; then
    echo "VORNET_BUILD_JOBS=many: status $status, said: $out"
    fail=1
fi
exit $fail
