#!/usr/bin/env python3
"""Checks the compiled structured exception guard before it goes into the image.

The guard only protects the driver if the compiler really built a frame-based
exception registration: the frame links itself into the thread's handler list
(fs:[0]) with the kernel's _except_handler3 as handler and a scope table whose
entry names a filter and a handler block. A compiler that quietly dropped the
__try (or a build that compiled the file with the wrong compiler) fails here.
"""
import argparse
import re
import struct
import subprocess
import sys

GUARD_SYMBOL = "_CfkGuardedCopyToUser@16"
HANDLER = "__except_handler3"
ALLOWED_UNDEFINED = {HANDLER, "__imp__ProbeForWrite@12"}


def objdump(tool, *args):
    return subprocess.run([tool, *args], check=True, capture_output=True, text=True).stdout


def parse_symbols(text):
    """COFF symbol table lines: [index](sec n)(fl ..)(ty ..)(scl n) (nx n) value name."""
    symbols = {}
    pattern = re.compile(
        r"^\[\s*(\d+)\]\(sec\s+(-?\d+)\)\(fl [^)]*\)\(ty\s+[0-9a-f]+\)\(scl\s+(\d+)\) \(nx \d+\) "
        r"0x[0-9a-f]+ (\S+)$")
    for line in text.splitlines():
        match = pattern.match(line.strip())
        if match:
            index, section, storage, name = match.groups()
            symbols[int(index)] = (name, int(section), int(storage))
    return symbols


def parse_relocations(text):
    """Relocation records per section: {section: [(offset, type, target)]}."""
    relocations = {}
    current = None
    for line in text.splitlines():
        header = re.match(r"^RELOCATION RECORDS FOR \[(.+)\]:", line)
        if header:
            current = relocations.setdefault(header.group(1), [])
            continue
        record = re.match(r"^([0-9a-f]{8})\s+(\S+)\s+(\S+)$", line.strip())
        if current is not None and record:
            offset, kind, target = record.groups()
            current.append((int(offset, 16), kind, re.sub(r"[-+]0x[0-9a-f]+$", "", target)))
    return relocations


def section_bytes(text, name):
    """Contents of one section from `objdump -s -j name`."""
    data = bytearray()
    inside = False
    for line in text.splitlines():
        if line.startswith("Contents of section "):
            inside = line.startswith("Contents of section %s:" % name)
            continue
        if inside:
            match = re.match(r"^\s*[0-9a-f]+ ((?:[0-9a-f]{2,8} ?){1,4})", line)
            if match:
                data += bytes.fromhex(match.group(1).replace(" ", ""))
    return bytes(data)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--objdump", default="i686-w64-mingw32-objdump")
    parser.add_argument("object")
    args = parser.parse_args()

    failures = []
    headers = objdump(args.objdump, "-h", args.object)
    sections = set(re.findall(r"^\s*\d+ (\S+)\s", headers, re.M))
    symbols = parse_symbols(objdump(args.objdump, "-t", args.object))
    relocations = parse_relocations(objdump(args.objdump, "-r", args.object))
    contents = objdump(args.objdump, "-s", args.object)
    code = objdump(args.objdump, "-d", args.object)

    if "file format pe-i386" not in headers:
        failures.append("not a 32-bit x86 COFF object")
    if ".drectve" in sections:
        failures.append("asks the linker for default libraries (.drectve)")

    defined = {name for name, section, storage in symbols.values() if storage == 2 and section > 0}
    undefined = {name for name, section, storage in symbols.values() if storage == 2 and section == 0}
    if defined != {GUARD_SYMBOL}:
        failures.append("exports %s, expected only %s" % (sorted(defined), GUARD_SYMBOL))
    if HANDLER not in undefined:
        failures.append("does not reference the kernel's %s" % HANDLER)
    if undefined - ALLOWED_UNDEFINED:
        failures.append("needs names outside the kernel: %s" % sorted(undefined - ALLOWED_UNDEFINED))

    # The registration: the frame stores the handler and the scope table and
    # links itself into fs:[0] (and unlinks again on the way out).
    text_targets = {target for _, _, target in relocations.get(".text", [])}
    if HANDLER not in text_targets or ".xdata" not in text_targets:
        failures.append("the frame does not store %s and its scope table" % HANDLER)
    if code.count("%fs:0x0") < 2:
        failures.append("the frame never links into the thread's handler list (fs:[0])")
    if "__imp__ProbeForWrite@12" not in text_targets:
        failures.append("no call of ProbeForWrite")

    # The scope table: records of (enclosing level, filter, handler block).
    scope = section_bytes(contents, ".xdata")
    scope_relocations = {offset: target for offset, _, target in relocations.get(".xdata", [])}
    if not scope or len(scope) % 12:
        failures.append("no scope table in .xdata")
    for record in range(0, len(scope) - len(scope) % 12, 12):
        (enclosing,) = struct.unpack_from("<I", scope, record)
        if record == 0 and enclosing != 0xFFFFFFFF:
            failures.append("outermost scope entry is nested (level %#x)" % enclosing)
        for field, what in ((4, "filter"), (8, "handler block")):
            target = scope_relocations.get(record + field)
            if target is None or (target != ".text" and target not in
                                  {name for name, section, _ in symbols.values() if section == 1}):
                failures.append("scope entry %d has no %s in the code" % (record // 12, what))

    # The compiler's own list of valid handlers (the input of a safe-SEH table).
    handlers = section_bytes(contents, ".sxdata")
    listed = {symbols.get(index, ("?",))[0] for (index,) in struct.iter_unpack("<I", handlers)}
    if HANDLER not in listed:
        failures.append("%s is not listed as a valid handler (.sxdata)" % HANDLER)

    if failures:
        for failure in failures:
            print("guard object %s: %s" % (args.object, failure), file=sys.stderr)
        return 1
    print("guard object: frame-based SEH with %s, %d scope entr%s, probe via ProbeForWrite"
          % (HANDLER, len(scope) // 12, "y" if len(scope) == 12 else "ies"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
