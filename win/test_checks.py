#!/usr/bin/env python3
"""The Windows build's own checkers must refuse what they are there to refuse.

Each case breaks one thing on purpose (a copy of the INF with one reference
wrong, a guard compiled without its __try, an image with an export, a stray
import, a static constructor and a global) and expects the checker to fail
with the matching complaints; a checker that passes everything fails here.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

# (what is broken, substitution on the INF text, complaint expected)
INF_CASES = [
    ("models not decorated for NTx86", r"(VODEVUZA_Models), NTx86", r"\1",
     "not decorated for NTx86"),
    ("install section renamed", r"\[VODEVUZA_Install\.NTx86\]", "[VODEVUZA_Instal.NTx86]",
     "install section VODEVUZA_Install has no"),
    ("undefined string", r"%DiskName%", "%DiskNam%", "%DiskNam% is not defined"),
    ("automatic start", r"StartType(\s*)= 3", r"StartType\1= 2", "StartType is 2, expected 3"),
    ("binary not on a source disk", r"(?m)^VODEVUZA\.sys = 1\n", "",
     "not in [SourceDisksFiles]"),
    ("binary copied elsewhere", r"VODEVUZA_CopyFiles = 12", "VODEVUZA_CopyFiles = 11",
     "not the drivers directory"),
    ("protocol 2 missing", r"Prot_02", "Prot_03", "does not list USB\\Class_07&SubClass_01&Prot_02"),
    ("service not the function driver", r"VODEVUZA, 0x00000002,", "VODEVUZA, 0,",
     "lacks flag 0x2"),
    ("wrong interface class", r"9D2A59AD26A2\},,", "9D2A59AD26A3},,",
     "not the driver's class"),
    ("dangling AddReg", r"AddReg = VODEVUZA_Interface_AddReg", "AddReg = VODEVUZA_Iface_AddReg",
     "[VODEVUZA_Iface_AddReg] is missing"),
    ("binary path", r"%12%\\VODEVUZA", "%11%\\\\VODEVUZA", "ServiceBinary is"),
    ("setup class GUID", r"36FC9E60", "36FC9E61", "is not the GUID of class usb"),
]


def run(command):
    return subprocess.run(command, capture_output=True, text=True)


def inf_cases(work):
    failures = []
    with open(os.path.join(HERE, "VODEVUZA.inf")) as handle:
        original = handle.read()
    if run([sys.executable, os.path.join(HERE, "check_inf.py"),
            os.path.join(HERE, "VODEVUZA.inf")]).returncode != 0:
        failures.append("the INF itself does not pass")
    for name, pattern, replacement, complaint in INF_CASES:
        broken, count = re.subn(pattern, replacement, original)
        if count == 0:
            failures.append("%s: the INF has no %r any more; update this case" % (name, pattern))
            continue
        path = os.path.join(work, "broken.inf")
        with open(path, "w") as handle:
            handle.write(broken)
        result = run([sys.executable, os.path.join(HERE, "check_inf.py"), path])
        if result.returncode == 0 or complaint not in result.stderr:
            failures.append("%s: expected a failure saying %r, got rc %d: %s"
                            % (name, complaint, result.returncode, result.stderr.strip()))
    return failures, len(INF_CASES) + 1


def guard_case(work, clang, objdump):
    """The guard without __try/__except must not pass the guard check."""
    with open(os.path.join(HERE, "cfk_guard.c")) as handle:
        text = handle.read()
    unguarded, count = re.subn(r"__try\s*\{", "{", text)
    unguarded, count2 = re.subn(r"\}\s*__except\s*\([^)]*\)[^{]*\{", "} if (Length == 0) {",
                                unguarded)
    unguarded = unguarded.replace("_exception_code()", "0")
    if not (count and count2):
        return ["guard: cfk_guard.c has no __try/__except to take out; update this case"], 1
    source = os.path.join(work, "unguarded.c")
    with open(source, "w") as handle:
        handle.write(unguarded)
    obj = os.path.join(work, "unguarded.obj")
    compiled = run([clang, "-target", "i686-pc-windows-msvc", "-fms-extensions", "-ffreestanding",
                    "-fno-builtin", "-O2", "-c", source, "-o", obj])
    if compiled.returncode != 0:
        return ["guard: the unguarded variant does not compile: %s" % compiled.stderr], 1
    result = run([sys.executable, os.path.join(HERE, "check_guard.py"), "--objdump", objdump, obj])
    if result.returncode == 0 or "__except_handler3" not in result.stderr:
        return ["guard: an object without a guard passed the guard check"], 1
    return [], 1


BAD_DRIVER = r"""
#include <wdm.h>
extern "C" size_t __cdecl strlen(const char *Text);
struct Counter { Counter() : Value(1) {} int Value; };
static Counter GlobalCounter;
extern "C" __declspec(dllexport) int Exported(const char *Text) { return (int)strlen(Text); }
extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT, PUNICODE_STRING)
{
    return GlobalCounter.Value;
}
extern "C" NTSTATUS NTAPI CfkGuardedCopyToUser(PVOID, const VOID *, ULONG, KPROCESSOR_MODE)
{
    return 0;
}
"""
# What check_sys.py must say about the image built from BAD_DRIVER.
BAD_DRIVER_COMPLAINTS = [
    "has an export table",
    "imports ntoskrnl.exe!strlen, which no driver source calls",
    "has a .ctors section",
    "bytes of writable .bss",
]


def image_case(work, cxx, objdump, ddk_include):
    """An image with an export, a stray import, a constructor and a global."""
    source = os.path.join(work, "bad.cpp")
    with open(source, "w") as handle:
        handle.write(BAD_DRIVER)
    obj, image, link_map = (os.path.join(work, name) for name in ("bad.obj", "bad.sys", "bad.map"))
    steps = [
        [cxx, "-D_X86_=1", "-Di386=1", "-D__INTRINSIC_DEFINED_InterlockedBitTestAndSet",
         "-D__INTRINSIC_DEFINED_InterlockedBitTestAndReset", "-isystem", ddk_include,
         "-ffreestanding", "-fno-exceptions", "-fno-rtti", "-O2", "-c", source, "-o", obj],
        [cxx, "-nostdlib", "-s", "-Wl,--subsystem,native", "-Wl,--entry,_DriverEntry@8",
         "-Wl,--dynamicbase", "-Wl,-Map," + link_map, obj, "-o", image, "-lntoskrnl", "-lhal"],
    ]
    for step in steps:
        result = run(step)
        if result.returncode != 0:
            return ["image: cannot build the broken image: %s" % result.stderr], 1
    lists = {}
    for name, lines in (("sources", [os.devnull]), ("objects", [obj])):
        lists[name] = os.path.join(work, name + ".txt")
        with open(lists[name], "w") as handle:
            handle.write("\n".join(lines) + "\n")
    empty = os.path.join(work, "include")
    os.makedirs(empty, exist_ok=True)
    result = run([sys.executable, os.path.join(HERE, "check_sys.py"), "--image", image,
                  "--map", link_map, "--sources", lists["sources"], "--headers-dir", empty,
                  "--objects", lists["objects"], "--objdump", objdump])
    missing = [text for text in BAD_DRIVER_COMPLAINTS if text not in result.stderr]
    if result.returncode == 0 or missing:
        return ["image: check_sys.py did not report %s (rc %d): %s"
                % (missing, result.returncode, result.stderr.strip())], 1
    return [], 1


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--clang", required=True)
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--cxx", required=True, help="the mingw-w64 C++ compiler")
    parser.add_argument("--ddk-include", required=True, help="the platform's kernel headers")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as work:
        failures, total = inf_cases(work)
        for more, count in (guard_case(work, args.clang, args.objdump),
                            image_case(work, args.cxx, args.objdump, args.ddk_include)):
            failures += more
            total += count
    for failure in failures:
        print(failure, file=sys.stderr)
    print("%d passed, %d failed" % (total - len(failures), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
