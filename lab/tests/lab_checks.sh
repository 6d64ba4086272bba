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
    grep -q "asleep .*system S3, driver's DevicePower D3, printer's port D3" "$work/out"
    grep -q "second job .*STATUS_SUCCESS, identical" "$work/out"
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
  real-printers)
    # Printers rebuilt from real descriptor dumps, as a new user tries them:
    # each prints byte for byte to its printer interface, or starts cleanly
    # and the lab says why no port appeared. The demo names the printer's own
    # vendor and product IDs and leaves the verifier silent either way.
    set +e
    head -c 200000 /dev/urandom >"$work/job"
    declare -A noport=(
      [03f0_3611]="sends its printer-class requests to interface 0, but the printer interface it selected is interface 1"
      [04b8_0202]="a vendor-specific interface (class FF), not a printer one"
      [2d37_cbb4]="names no manufacturer and model"
    )
    count=0
    for file in "$data"/real-printers/*.json; do
      name=$(basename "$file" .json)
      count=$((count + 1))
      ids="VID_$(echo "${name%_*}" | tr a-f A-F)&PID_$(echo "${name#*_}" | tr a-f A-F)"
      "$lab" print "$work/job" --printer "$file" --out "$work/received" --json \
        >"$work/out" 2>"$work/err"
      status=$?
      "$lab" demo --printer "$file" >"$work/demo" 2>"$work/demo-err"
      demo=$?
      grep -q "USB device  *$ids$" "$work/demo" || { echo "$name: demo shows no $ids"; exit 1; }
      grep -q "no violations, no leaks" "$work/demo" || { echo "$name: demo verifier"; exit 1; }
      ! grep -q "terminate called" "$work/demo-err" "$work/err" || { echo "$name: abort"; exit 1; }
      if [ -n "${noport[$name]:-}" ]; then
        [ $status -eq 1 ] && [ $demo -eq 1 ] || { echo "$name: exit $status/$demo, want 1"; exit 1; }
        grep -qF "no port: " "$work/err" || { echo "$name: print gives no reason"; exit 1; }
        grep -qF "${noport[$name]}" "$work/err" || { echo "$name: print's reason"; exit 1; }
        grep -qF "${noport[$name]}" "$work/demo" || { echo "$name: demo's reason"; exit 1; }
        ! grep -q "^verifier:" "$work/err" || { echo "$name: print verifier"; exit 1; }
      else
        [ $status -eq 0 ] && [ $demo -eq 0 ] || { echo "$name: exit $status/$demo, want 0"; exit 1; }
        cmp -s "$work/job" "$work/received" || { echo "$name: job differs"; exit 1; }
        grep -q '"toPrinterInterface":true' "$work/out" || { echo "$name: not the printer interface"; exit 1; }
        grep -q "printer received .* identical" "$work/demo" || { echo "$name: demo's job"; exit 1; }
      fi
    done
    [ $count -eq 8 ] || { echo "$count printer files, want 8"; exit 1; }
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
  ioctl-descriptors)
    # The descriptors on the default printer, read through the driver on the
    # bulk OUT pipe's handle: the device descriptor's fields and the
    # configuration as a tree.
    "$lab" ioctl IOCTL_VORLA_GET_DEVICE_DESCRIPTOR >"$work/out"
    grep -q '^information    18$' "$work/out"
    grep -q '^  bLength  *18$' "$work/out"
    grep -q '^  bDescriptorType  *1$' "$work/out"
    grep -q '^  idVendor  *0x1209$' "$work/out"
    grep -q 'PIPE00$' "$work/out"
    grep -q '^verifier       no violations, no leaks$' "$work/out"
    "$lab" ioctl get_config_descriptor >"$work/out"
    grep -q '^  configuration 1: wTotalLength 32, 1 interface(s)' "$work/out"
    grep -q '^    interface 0 alternate 0: class 7, subclass 1, protocol 2, 2 endpoint(s)$' "$work/out"
    grep -q '^      endpoint 0x01 OUT bulk, max packet 64' "$work/out"
    grep -q '^      endpoint 0x82 IN bulk, max packet 64' "$work/out"
    # The same facts as one JSON object.
    "$lab" ioctl 0x00220010 --json >"$work/json"
    [ "$(wc -l <"$work/json")" -eq 1 ]
    grep -q '"status":"STATUS_SUCCESS"' "$work/json"
    grep -q '"information":32,' "$work/json"
    # The printer is lowered once the handle is closed.
    grep -q '"verifierSilent":true,"noLeaks":true,"power":{"whileOpen":"D0","afterClose":"D2"}}$' "$work/json"
    if command -v python3 >/dev/null; then
      python3 -c '
import json, sys
r = json.load(open(sys.argv[1]))
c = r["decoded"]["configuration"]
assert r["name"] == "IOCTL_VORLA_GET_CONFIG_DESCRIPTOR" and r["statusValue"] == 0
assert [e["bEndpointAddress"] for e in c["interfaces"][0]["endpoints"]] == [1, 130]
assert r["decoded"]["problems"] == []
' "$work/json"
    fi
    ;;
  ioctl-requests)
    set +e
    # The user parameters go in and come back as they went.
    "$lab" ioctl SET_USER_PARAMS --in "01 00 00 00 02 00 00 00" --json >"$work/out"
    [ $? -eq 0 ] || exit 1
    grep -q '"information":8,"output":"0100000002000000","decoded":{"params":\[1,2\]}' "$work/out" || exit 1
    # A code the driver does not know (function 6) is refused: status 1.
    "$lab" ioctl 0x00220018 >"$work/out"
    [ $? -eq 1 ] || exit 1
    grep -q '^code           (not in the table) 0x00220018$' "$work/out" || exit 1
    grep -q '^status         STATUS_INVALID_PARAMETER (0xC000000D)$' "$work/out" || exit 1
    grep -q '^verifier       no violations, no leaks$' "$work/out" || exit 1
    # A METHOD_NEITHER output address that is not user memory is refused,
    # and so is none at all; nothing is returned.
    for address in invalid null; do
      "$lab" ioctl IOCTL_VORLA_GET_VENDOR_FLAGS --address $address --json >"$work/out"
      [ $? -eq 1 ] || exit 1
      grep -q '"status":"STATUS_ACCESS_VIOLATION"' "$work/out" || exit 1
      grep -q '"information":0,"output":"","decoded":null,"verifierSilent":true,"noLeaks":true,"power":' "$work/out" || exit 1
    done
    # The same code with a valid address: the flag byte, zero-extended.
    "$lab" ioctl GET_VENDOR_FLAGS --json >"$work/out"
    [ $? -eq 0 ] || exit 1
    grep -q '"output":"01000000","decoded":{"value":1}' "$work/out" || exit 1
    # A pipe-less handle has no pipe to reset.
    "$lab" ioctl RESET_PIPE --no-pipe >"$work/out"
    [ $? -eq 1 ] || exit 1
    grep -q '^status         STATUS_INVALID_PARAMETER' "$work/out" || exit 1
    ;;
  ioctl-list)
    "$lab" ioctl --list >"$work/out"
    for name in IOCTL_PAR_QUERY_DEVICE_ID IOCTL_VORLA_GET_DEVICE_ID IOCTL_VORLA_GET_PORT_STATUS \
        IOCTL_VORLA_SOFT_RESET IOCTL_VORLA_GET_DEVICE_DESCRIPTOR IOCTL_VORLA_GET_CONFIG_DESCRIPTOR \
        IOCTL_VORLA_RESET_PIPE IOCTL_VORLA_RESET_PORT IOCTL_VORLA_GET_DEVICE_STATUS \
        IOCTL_VORLA_GET_INTERFACE_STATUS IOCTL_VORLA_GET_ENDPOINT_STATUS \
        IOCTL_VORLA_SET_USER_PARAMS IOCTL_VORLA_GET_VENDOR_FLAGS IOCTL_VORLA_GET_VENDOR_VALUE; do
      grep -q "^$name " "$work/out"
    done
    [ "$(grep -c '^IOCTL_' "$work/out")" -eq 14 ]
    grep -q '^IOCTL_VORLA_GET_VENDOR_VALUE  *0x00222007 NEITHER ' "$work/out"
    ;;
  ioctl-bad-input)
    # Each a one-line message on standard error and status 2.
    set +e
    bad() {
      "$lab" ioctl "$@" >"$work/out" 2>"$work/err"
      [ $? -eq 2 ] || { echo "not status 2: ioctl $*" >&2; exit 1; }
      [ "$(wc -l <"$work/err")" -eq 1 ] || { echo "not one line: ioctl $*" >&2; exit 1; }
      [ ! -s "$work/out" ] || { echo "output on bad input: ioctl $*" >&2; exit 1; }
    }
    bad NO_SUCH_CODE; grep -q "unknown control code 'NO_SUCH_CODE'" "$work/err" || exit 1
    bad 0x100000000
    bad SET_USER_PARAMS --in "01 0"; grep -q -- "--in: odd number of hex digits" "$work/err" || exit 1
    bad SET_USER_PARAMS --in "01 0g"; grep -q -- "--in: 'g' at position 5 is not a hex digit" "$work/err" || exit 1
    bad GET_DEVICE_ID --out-len 2000000; grep -q -- "--out-len" "$work/err" || exit 1
    bad GET_DEVICE_ID --pipe 1 --no-pipe
    bad GET_ENDPOINT_STATUS --pipe 2; grep -q -- "--pipe 2: the printer has 2 pipe(s)" "$work/err" || exit 1
    bad GET_DEVICE_ID --address null; grep -q "METHOD_NEITHER codes only" "$work/err" || exit 1
    bad
    ;;
  pcap)
    # A capture of a short job, read back by tshark: the descriptors, the
    # printer's device ID request and the bulk OUT data decoded as such, and
    # the job whole in the bulk OUT submissions.
    if ! command -v tshark >/dev/null; then
      echo "tshark is not installed: the test command installs it (VODEVUZA_SETUP_FULL=1 bash scripts/setup)" >&2
      exit 1
    fi
    head -c 12345 /dev/urandom >"$work/job"
    "$lab" print "$work/job" --pcap "$work/cap.pcap" >"$work/out"
    grep -q "capture .*cap.pcap (.* packets); open it with \`tshark -r" "$work/out"
    fields() { tshark -r "$work/cap.pcap" -Y "$1" -T fields "${@:2}" 2>"$work/tshark.err"; }
    [ "$(fields _ws.malformed -e frame.number | wc -l)" = 0 ]
    # The device descriptor, and the configuration with the printer
    # interface and its two bulk endpoints, in the responses.
    fields 'usb.bDescriptorType == 1 && usb.irp_info.direction == 1' -e usb.idVendor -e usb.idProduct \
      >"$work/device"
    grep -qx $'0x1209\t0x7007' "$work/device"
    fields 'usb.bDescriptorType == 2 && usb.irp_info.direction == 1' -e usb.bInterfaceClass \
      -e usb.bInterfaceSubClass -e usb.bEndpointAddress >"$work/config"
    grep -q $'^0x07\t0x01\t0x01,0x82$' "$work/config"
    # GET_DEVICE_ID: a class request to the interface, answered with the ID.
    [ "$(fields 'usbprinter.bRequest == 0 && usb.irp_info.direction == 0 && usb.bmRequestType == 0xa1' \
          -e frame.number | wc -l)" -ge 1 ]
    fields 'usbprinter.device_id && usb.irp_info.direction == 1' -e usbprinter.device_id >"$work/id"
    grep -qx 'MFG:Acme;MDL:Model 7;CMD:PCL,PJL;CLS:PRINTER;' "$work/id"
    # Bulk OUT: the submissions carry the job, byte for byte, and add up to
    # its size; each completes with success.
    out='usb.transfer_type == 0x03 && usb.endpoint_address == 0x01'
    total=$(fields "$out && usb.irp_info.direction == 0" -e usb.data_len | awk '{ n += $1 } END { print n }')
    [ "$total" = 12345 ]
    fields "$out && usb.irp_info.direction == 0" -e usb.capdata | tr -d ':\n' >"$work/sent"
    od -An -v -tx1 "$work/job" | tr -d ' \n' >"$work/job.hex"
    cmp "$work/job.hex" "$work/sent"
    [ "$(fields "$out && usb.irp_info.direction == 1 && usb.usbd_status != 0" -e frame.number | wc -l)" = 0 ]
    # Every request that went down came back, under the same IRP id.
    fields 'usb.irp_info.direction == 0' -e usb.irp_id | sort -u >"$work/down"
    fields 'usb.irp_info.direction == 1' -e usb.irp_id | sort -u >"$work/up"
    [ -s "$work/down" ] && cmp "$work/down" "$work/up"
    # Every command takes --pcap; the demo says where the capture is.
    "$lab" demo --pcap "$work/demo.pcap" >"$work/out"
    grep -q "capture .*demo.pcap (.* packets); open it with" "$work/out"
    tshark -r "$work/demo.pcap" >/dev/null 2>&1
    "$lab" ioctl GET_DEVICE_ID --pcap "$work/ioctl.pcap" >/dev/null 2>"$work/err"
    grep -q "capture: .*ioctl.pcap" "$work/err"
    [ "$(tshark -r "$work/ioctl.pcap" -Y 'usbprinter.device_id' 2>/dev/null | wc -l)" -ge 2 ]
    # A capture that cannot be created is bad input.
    set +e
    "$lab" print "$work/job" --pcap "$work/no/such/dir/cap.pcap" >/dev/null 2>"$work/err"
    [ $? -eq 2 ] || exit 1
    grep -q "cannot create capture" "$work/err" || exit 1
    ;;
  render)
    # The lab's test page printed and rendered by Ghostscript: a PNG of an A4
    # page at the resolution asked for, with its frame, text and shapes.
    if ! command -v gs >/dev/null; then
      echo "Ghostscript (gs) is not installed: the test command installs it (VODEVUZA_SETUP_FULL=1 bash scripts/setup)" >&2
      exit 1
    fi
    here=$(cd "$(dirname "$0")" && pwd)
    page="$here/../data/testpage.ps"
    "$lab" print "$page" --render "$work/page.png" >"$work/out"
    grep -q "page               $work/page.png (595 x 842 pixels at 72 dpi)" "$work/out"
    python3 "$here/png_check.py" "$work/page.png" 72
    "$lab" print "$page" --render "$work/page 150%.png" --render-dpi 150 --json >"$work/out" 2>"$work/err"
    grep -q '"identical":true' "$work/out"
    grep -q "(1240 x 1754 pixels at 150 dpi)" "$work/err"
    python3 "$here/png_check.py" "$work/page 150%.png" 150
    # A PDF job, and PostScript behind a PJL header, as printer drivers send them.
    gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -sOutputFile="$work/page.pdf" "$page"
    "$lab" print "$work/page.pdf" --render "$work/pdf.png" >"$work/out"
    python3 "$here/png_check.py" "$work/pdf.png" 72
    { printf '\033%%-12345X@PJL JOB\r\n@PJL ENTER LANGUAGE=POSTSCRIPT\r\n'; cat "$page"
      printf '\033%%-12345X@PJL EOJ\r\n\033%%-12345X'; } >"$work/pjl.prn"
    "$lab" print "$work/pjl.prn" --render "$work/pjl.png" >"$work/out"
    python3 "$here/png_check.py" "$work/pjl.png" 72
    # The demo prints the test page and says where its picture is.
    TMPDIR="$work" "$lab" demo >"$work/out"
    grep -q "test page .*bytes of PostScript, STATUS_SUCCESS, identical" "$work/out"
    grep -q "page .*$work/vodevuza-testpage-[0-9]*.png (595 x 842 pixels at 72 dpi)" "$work/out"
    python3 "$here/png_check.py" "$work"/vodevuza-testpage-*.png 72
    set +e
    # A job Ghostscript cannot read fails the render, with a message.
    head -c 2000 /dev/urandom >"$work/noise"
    "$lab" print "$work/noise" --render "$work/noise.png" >/dev/null 2>"$work/err"
    [ $? -eq 1 ] || exit 1
    grep -q "vodevuza-lab: --render: Ghostscript could not render the job" "$work/err" || exit 1
    # Without Ghostscript: a clear message and status 2, never a crash.
    PATH=/nonexistent "$lab" print "$page" --render "$work/none.png" >/dev/null 2>"$work/err"
    [ $? -eq 2 ] || exit 1
    grep -q "Ghostscript (gs) is not installed" "$work/err" || exit 1
    PATH=/nonexistent "$lab" demo >"$work/out" 2>"$work/err"
    [ $? -eq 0 ] || exit 1
    grep -q "page .*not rendered: Ghostscript (gs) is not installed" "$work/out" || exit 1
    "$lab" print "$page" --render-dpi 100 >/dev/null 2>&1
    [ $? -eq 2 ] || exit 1
    ;;
  *)
    echo "unknown check $check" >&2
    exit 2
    ;;
esac
