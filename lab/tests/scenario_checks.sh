#!/usr/bin/env bash
# Scenario files as a user runs them. Usage:
#   scenario_checks.sh LAB SCENARIO_DIR play FILE   the scenario passes (exit 0)
#   scenario_checks.sh LAB SCENARIO_DIR CHECK       one of the error cases below
set -uo pipefail
lab=$1
dir=$2
check=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Runs the lab, wants exit status $1 and every later pattern on standard error.
expect() {
  local want=$1 file=$2
  shift 2
  "$lab" run "$file" >"$work/out" 2>"$work/err"
  local got=$?
  if [ "$got" -ne "$want" ]; then
    echo "exit status $got, expected $want, for $file"; cat "$work/out" "$work/err"; exit 1
  fi
  for pattern in "$@"; do
    if ! grep -qF -- "$pattern" "$work/err"; then
      echo "standard error lacks: $pattern"; cat "$work/err"; exit 1
    fi
  done
}

case "$check" in
  play)
    "$lab" run "$dir/$4" >"$work/out" 2>"$work/err"
    status=$?
    cat "$work/out" "$work/err"
    [ $status -eq 0 ] || exit 1
    grep -q '^passed: ' "$work/out" || exit 1
    ;;
  syntax)
    expect 2 "$dir/errors/syntax.json" \
      "errors/syntax.json: line 4, column 5: not valid JSON: syntax error"
    ;;
  unknown-step)
    expect 2 "$dir/errors/unknown_step.json" 'steps[1].do: unknown step "replug" (the steps are plug,'
    ;;
  unknown-member)
    expect 2 "$dir/errors/unknown_member.json" \
      'steps[2].colour: unknown member of a "write" step (it takes handle, bytes, hex, file, async, as)'
    expect 2 "$dir/errors/unknown_expectation.json" \
      'steps[1].expect.DevicePowr: unknown expectation for a "state" step'
    expect 2 "$dir/errors/printer_member.json" \
      'printer.configuration.interfaces[0].colour: unknown field'
    ;;
  missing)
    expect 2 "$dir/errors/no_handle.json" \
      'steps[2].handle: no step before it opens a handle named "prot"'
    expect 2 "$dir/errors/no_printer.json" \
      'steps[0]: an "open" step needs a printer; no step before it plugs one'
    ;;
  wrong-expectation)
    # It stops at the failed step; with --keep-going it runs to the end.
    expect 1 "$dir/errors/wrong_expectation.json" \
      "errors/wrong_expectation.json: step 3 (received): bytes: expected 999, got 1000"
    grep -q '^FAILED: 4 of 5 steps run$' "$work/out" || { cat "$work/out"; exit 1; }
    "$lab" run --keep-going "$dir/errors/wrong_expectation.json" >"$work/out" 2>/dev/null
    [ $? -eq 1 ] || exit 1
    grep -q '^FAILED: 5 of 5 steps run$' "$work/out" || { cat "$work/out"; exit 1; }
    # The worst of several files decides: a malformed one makes it 2.
    "$lab" run "$dir/demo.json" "$dir/errors/wrong_expectation.json" >/dev/null 2>&1
    [ $? -eq 1 ] || exit 1
    "$lab" run "$dir/errors/wrong_expectation.json" "$dir/errors/syntax.json" >/dev/null 2>&1
    [ $? -eq 2 ] || exit 1
    # --json: the failure is named there too, and the malformed file's place.
    "$lab" run --json "$dir/errors/wrong_expectation.json" "$dir/errors/syntax.json" \
      >"$work/out" 2>/dev/null
    grep -q '"failures":\["bytes: expected 999, got 1000"\]' "$work/out" || { cat "$work/out"; exit 1; }
    grep -q '"line":4,"column":5' "$work/out" || { cat "$work/out"; exit 1; }
    ;;
  printer-option)
    # --printer stands in for the file's printer: one whose paper is out
    # answers the port status the scenario does not expect.
    echo '{"port_status": 56}' >"$work/paper_out.json"
    "$lab" run --printer "$work/paper_out.json" "$dir/control_codes.json" >"$work/out" 2>"$work/err"
    [ $? -eq 1 ] || { cat "$work/out" "$work/err"; exit 1; }
    grep -qF "control_codes.json: step 4 (ioctl): out_hex: expected 18, got 38" "$work/err" \
      || { cat "$work/err"; exit 1; }
    echo '{"colour": 1}' >"$work/bad.json"
    "$lab" run --printer "$work/bad.json" "$dir/control_codes.json" >/dev/null 2>"$work/err"
    [ $? -eq 2 ] || exit 1
    grep -qF "colour: unknown field" "$work/err" || { cat "$work/err"; exit 1; }
    ;;
  stuck)
    # A step that waits for ever: the emulation's watchdog ends the run,
    # and the step is named.
    expect 1 "$dir/errors/stuck.json" "stopped in $dir/errors/stuck.json: step 2 (write)" \
      "emulated deadlock" "thread 'lab' IRQL 0 waits on the completion of a user write"
    ;;
  *)
    echo "unknown check $check"
    exit 1
    ;;
esac
