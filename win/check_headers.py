#!/usr/bin/env python3
"""Checks which platform headers the driver's sources really include.

Driver code may use the general kernel and USB headers only: wdm.h/ntddk.h,
usb.h, usbdlib.h, usbioctl.h (and initguid.h) and whatever those pull in
themselves. Each driver
source is preprocessed with its own compile command (from the build's
compile_commands.json) and every header it reads must be a project file or
one of the headers that the allowed set reads.
"""
import argparse
import json
import os
import shlex
import subprocess
import sys

# initguid.h only turns DEFINE_GUID into definitions, for the one source that
# instantiates the driver's GUIDs.
ALLOWED_ROOTS = ("initguid.h", "ntddk.h", "wdm.h", "usb.h", "usbdlib.h", "usbioctl.h")


def dependencies(arguments, source, directory, stdin=None):
    """Headers read when compiling `source` with `arguments` (an argv list)."""
    command = []
    skip = False
    for argument in arguments:
        if skip:
            skip = False
            continue
        if argument in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if argument in ("-c", "-MD", "-MMD") or argument == source:
            continue
        command.append(argument)
    command += ["-M", "-MG", source]
    result = subprocess.run(command, cwd=directory, input=stdin, capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError("%s\n%s" % (" ".join(command), result.stderr))
    words = result.stdout.replace("\\\n", " ").split(":", 1)[1].split()
    return {os.path.realpath(os.path.join(directory, word)) for word in words}


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--compile-commands", required=True)
    parser.add_argument("--sources", required=True, help="file listing the driver sources")
    parser.add_argument("--project-root", required=True)
    args = parser.parse_args()

    with open(args.compile_commands) as handle:
        entries = {os.path.realpath(entry["file"]): entry for entry in json.load(handle)}
    with open(args.sources) as handle:
        sources = [os.path.realpath(line.strip()) for line in handle if line.strip()]
    project = os.path.realpath(args.project_root) + os.sep

    failures = []
    allowed = None
    for source in sources:
        entry = entries.get(source)
        if entry is None:
            failures.append("%s: not in the compile commands" % source)
            continue
        arguments = entry.get("arguments") or shlex.split(entry["command"])
        if allowed is None:
            probe = "".join("#include <%s>\n" % name for name in ALLOWED_ROOTS)
            allowed = dependencies(arguments + ["-x", "c++"], "-", entry["directory"], probe)
        for header in sorted(dependencies(arguments, source, entry["directory"]) - {source}):
            if header.startswith(project) or header in allowed:
                continue
            failures.append("%s includes %s, which is not a general kernel or USB header"
                            % (os.path.relpath(source, project), header))

    for failure in failures:
        print(failure, file=sys.stderr)
    if failures:
        return 1
    print("headers: %d driver sources use only project headers and the general kernel and "
          "USB headers (%d platform headers in that set)" % (len(sources), len(allowed or ())))
    return 0


if __name__ == "__main__":
    sys.exit(main())
