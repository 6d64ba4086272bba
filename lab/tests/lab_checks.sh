#!/usr/bin/env bash
# The lab's commands as a user runs them: exit statuses and the promises of
# their output. Usage: lab_checks.sh LAB DATA_DIR CHECK
set -euo pipefail
lab=$1
data=$2
check=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

case "$check" in
  demo)
    "$lab" demo >"$work/out"
    grep -q "no violations, no leaks" "$work/out"
    grep -q "identical" "$work/out"
    ;;
  print)
    head -c 3000000 /dev/urandom >"$work/job"
    "$lab" print "$work/job" --out "$work/received" --json >"$work/out"
    cmp "$work/job" "$work/received"
    grep -q '"identical":true' "$work/out"
    ;;
  print-jam)
    # The printer halts its pipe after 100000 bytes; the monitor resets the
    # pipe and sends the rest, and the job still arrives whole.
    head -c 300000 /dev/urandom >"$work/job"
    echo '{"stall_out_after_bytes": 100000}' >"$work/jam.json"
    "$lab" print "$work/job" --printer "$work/jam.json" --out "$work/received" --json >"$work/out"
    cmp "$work/job" "$work/received"
    grep -q '"pipeResets":1' "$work/out"
    ;;
  ids)
    "$lab" ids --json --file "$data/ieee1284-dev.txt" >"$work/out"
    [ "$(wc -l <"$work/out")" -eq "$(wc -l <"$data/ieee1284-dev.txt")" ]
    "$lab" ids --json 'MFG:Abc;MDL:Model 7;CMD:XYZ;' >"$work/one"
    # The hardware IDs of the worked example, UTF-16LE with both terminating zeros.
    grep -q '"HardwareIDs":{"status":"STATUS_SUCCESS","hex":"56004f0044004500560055005a0041005c004100620063004d006f00640065006c005f003700310041004300350000000000"}' "$work/one"
    ;;
  bad-input)
    set +e
    "$lab" print "$work/missing" >/dev/null 2>&1; [ $? -eq 2 ] || exit 1
    echo '{"configuration": {"interfaces": [{"class": "seven"}]}}' >"$work/bad.json"
    "$lab" printer --printer "$work/bad.json" >/dev/null 2>"$work/err"; [ $? -eq 2 ] || exit 1
    grep -q "configuration.interfaces\[0\].class" "$work/err" || exit 1
    ;;
  *)
    echo "unknown check $check" >&2
    exit 2
    ;;
esac
