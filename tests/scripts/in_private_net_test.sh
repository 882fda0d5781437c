#!/usr/bin/env bash
# A switch already runs beside the tests, as the service would on an
# operator's machine. Through scripts/in-private-net (as scripts/test runs
# them) the suites that start the program or take its single-instance name
# still run and pass, none failing on the taken name or skipping.
# Argument: the build folder. Exit code 77: no namespace can be made here.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
build=$1
if ! "$src/scripts/in-private-net" --check; then
  echo "no network namespace can be made on this machine"
  exit 77
fi

folder=$(mktemp -d)
(cd "$folder" && exec "$build/vantrell" prog </dev/null >out.txt 2>&1) &
beside=$!
trap 'kill "$beside" 2>/dev/null; wait "$beside" 2>/dev/null; rm -rf "$folder"' EXIT
for _ in $(seq 100); do
  grep -q "Server started" "$folder/out.txt" 2>/dev/null && break
  sleep 0.1
done
if ! grep -q "Server started" "$folder/out.txt"; then
  echo "the switch beside the tests did not start:"
  cat "$folder/out.txt"
  exit 1
fi

suites='Console.ThreadsLinesOfEightThreadsArriveInOrder:ProgramRun.ServesAndStopsOnSignalSavingTheAffinityTable'
suites+=':ServiceRun.ReportsReadyOnceItServesAndSavesTheAffinityTableOnSigterm'
if ! out=$("$src/scripts/in-private-net" "$build/test_host" --gtest_filter="$suites" 2>&1); then
  echo "$out"
  exit 1
fi
if grep -q "SKIPPED" <<<"$out"; then
  echo "$out"
  exit 1
fi
tail -n 3 <<<"$out"
