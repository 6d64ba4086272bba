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
  print-stuck)
    # A printer that never takes data. The time-out is emulated time: 30 s of
    # it pass at once. The lab gives up, cancels the write and says so, and
    # ends with status 1, never with an abort.
    set +e
    head -c 4000 /dev/urandom >"$work/job"
    echo '{"replies": {"bulk_out": "silence"}}' >"$work/stuck.json"
    "$lab" print "$work/job" --printer "$work/stuck.json" --timeout 30 --json \
      >"$work/out" 2>"$work/err"
    [ $? -eq 1 ] || exit 1
    grep -q "printer took no data for 30 s; write cancelled" "$work/err" || exit 1
    grep -q '"timedOut":true' "$work/out" || exit 1
    grep -q '"writeCancelled":true' "$work/out" || exit 1
    grep -q '"busSeconds":30\.0[,}]' "$work/out" || exit 1
    # A piece over 4096 bytes goes out staged: its cancel reaches the chunks.
    head -c 100000 /dev/urandom >"$work/big"
    "$lab" print "$work/big" --printer "$work/stuck.json" --timeout 2 >"$work/out" 2>"$work/err"
    [ $? -eq 1 ] || exit 1
    grep -q "printer took no data for 2 s; write cancelled" "$work/err" || exit 1
    # Without a time-out the emulation finds every thread waiting: status 1
    # and the watchdog's report of who waits on what.
    "$lab" print "$work/job" --printer "$work/stuck.json" --timeout 0 >"$work/out" 2>"$work/err"
    [ $? -eq 1 ] || exit 1
    grep -q "deadlock" "$work/err" || exit 1
    grep -q "thread 'lab' IRQL 0 waits on the completion of a user write" "$work/err" || exit 1
    # The demo on the same printer gives up on its job and still tears down clean.
    "$lab" demo --printer "$work/stuck.json" >"$work/out" 2>"$work/err"
    [ $? -eq 1 ] || exit 1
    grep -q "printer took no data for 5 s" "$work/out" || exit 1
    grep -q "no violations, no leaks" "$work/out" || exit 1
    ! grep -q "terminate called" "$work/err" || exit 1
    ;;
  print-back-channel)
    # What the printer sends back after the job is read through the driver:
    # text where printable, hex otherwise, always hex in --json; the read
    # after the last message ends at the driver's read time-out.
    head -c 1000 /dev/urandom >"$work/job"
    echo '{"in_messages": ["READY\r\n"]}' >"$work/talks.json"
    "$lab" print "$work/job" --printer "$work/talks.json" --read-timeout 500 >"$work/out"
    grep -q 'printer sent       "READY\\r\\n"' "$work/out"
    grep -q 'back channel       7 bytes in 2 reads, last STATUS_CANCELLED$' "$work/out"
    echo '{"in_messages": [{"hex": "1b 45 00"}]}' >"$work/binary.json"
    "$lab" print "$work/job" --printer "$work/binary.json" >"$work/out"
    grep -q 'printer sent       1b4500' "$work/out"
    "$lab" print "$work/job" --printer "$work/binary.json" --json --read-timeout 0 >"$work/out"
    grep -q '"backChannel":{"bytes":3,"cancelledByLab":true,"hex":"1b4500"' "$work/out"
    # No back channel without the vendor flag.
    echo '{"vendor_flags": "0x00", "in_messages": ["READY"]}' >"$work/mute.json"
    "$lab" print "$work/job" --printer "$work/mute.json" --json >"$work/out"
    grep -q '"backChannel":null' "$work/out"
    # The demo shows the status reply read through the driver.
    "$lab" demo >"$work/out"
    grep -q 'printer sent .*"@PJL INFO STATUS' "$work/out"
    ;;
  deadlock)
    # A printer that never answers its device descriptor: the driver's start
    # waits for ever. Every command stops with status 1 and the watchdog's
    # report, never with an abort.
    set +e
    echo '{"replies": {"device_descriptor": "silence"}}' >"$work/mute.json"
    head -c 100 /dev/urandom >"$work/job"
    for command in demo "print $work/job" "ids MFG:A;MDL:B;"; do
      # shellcheck disable=SC2086
      "$lab" $command --printer "$work/mute.json" >"$work/out" 2>"$work/err"
      [ $? -eq 1 ] || exit 1
      grep -q "the emulated machine stopped: emulated deadlock" "$work/err" || exit 1
      grep -q "thread 'lab' IRQL 0 waits on the Plug and Play manager's thread" "$work/err" || exit 1
      grep -q "thread 'pnp-manager' IRQL 0 waits on .* in Cfk" "$work/err" || exit 1
    done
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
    head -c 10 /dev/urandom >"$work/job"
    "$lab" print "$work/job" --timeout -1 >/dev/null 2>"$work/err"; [ $? -eq 2 ] || exit 1
    grep -q -- "--timeout" "$work/err" || exit 1
    "$lab" print "$work/job" --read-timeout -5 >/dev/null 2>"$work/err"; [ $? -eq 2 ] || exit 1
    grep -q -- "--read-timeout" "$work/err" || exit 1
    ;;
  *)
    echo "unknown check $check" >&2
    exit 2
    ;;
esac
