#!/usr/bin/env python3
"""Checks the built VODEVUZA.sys as the kernel's loader will see it.

- a PE32 image for i386, native subsystem, entry point DriverEntry;
- relocatable, with a valid checksum (verified for every driver at load);
- imports by name only, and only from ntoskrnl.exe, HAL.dll and USBD.SYS;
- every imported routine is one the driver's sources call (directly or through
  the platform's macro for it), a copy routine the compiler emits, or one of
  the guard's two helpers; nothing from a C or C++ runtime;
- no export table, no thread-local storage, no writable code, no .sxdata,
  no global variables (.data/.bss);
- no object carries static constructors, exception or unwind tables;
then prints the image size and the import list.
"""
import argparse
import os
import re
import struct
import subprocess
import sys

ALLOWED_DLLS = ("ntoskrnl.exe", "hal.dll", "usbd.sys")

# Exports that the sources reach under another name: the platform's header
# macro or inline wrapper on the left of each pair, the exported name right.
ALIASES = {
    "IofCallDriver": ("IoCallDriver",),
    "IofCompleteRequest": ("IoCompleteRequest",),
    "ObfReferenceObject": ("ObReferenceObject",),
    "ObfDereferenceObject": ("ObDereferenceObject",),
    "KfAcquireSpinLock": ("KeAcquireSpinLock",),
    "KfReleaseSpinLock": ("KeReleaseSpinLock",),
    "KeAcquireSpinLockRaiseToDpc": ("KeAcquireSpinLock",),
    "KfRaiseIrql": ("KeRaiseIrql", "KeRaiseIrqlToDpcLevel"),
    "KfLowerIrql": ("KeLowerIrql",),
    "KeTickCount": ("KeQueryTickCount",),
    "InterlockedExchange": ("IoSetCancelRoutine", "InterlockedExchangePointer"),
    "InterlockedCompareExchange": ("InterlockedCompareExchangePointer",),
    "MmMapLockedPagesSpecifyCache": ("MmGetSystemAddressForMdlSafe",),
    "MmMapLockedPages": ("MmGetSystemAddressForMdl",),
    "MmBuildMdlForNonPagedPool": ("MmGetSystemAddressForMdlSafe",),
    "MmUnmapLockedPages": ("MmPrepareMdlForReuse",),
    "IoInitializeRemoveLockEx": ("IoInitializeRemoveLock",),
    "IoAcquireRemoveLockEx": ("IoAcquireRemoveLock",),
    "IoReleaseRemoveLockEx": ("IoReleaseRemoveLock",),
    "IoReleaseRemoveLockAndWaitEx": ("IoReleaseRemoveLockAndWait",),
    "ExFreePoolWithTag": ("ExFreePool",),
    "memcpy": ("RtlCopyMemory", "RtlCopyBytes"),
    "memmove": ("RtlMoveMemory",),
    "memset": ("RtlZeroMemory", "RtlFillMemory", "RtlZeroBytes"),
    "memcmp": ("RtlEqualMemory",),
}
# The compiler emits calls of these for structure copies and initialisation;
# the kernel's exports are the ones it gets.
COMPILER_HELPERS = {"memcpy", "memset", "memmove", "memcmp"}
# What the structured exception guard (win/cfk_guard.c) calls.
GUARD_HELPERS = {"_except_handler3", "ProbeForWrite"}

RUNTIME_DLL = re.compile(r"^(msvc|ucrt|vcruntime|libstdc|libgcc|libwinpthread|api-ms-|kernel32)", re.I)
RUNTIME_NAME = re.compile(
    r"^(__cxa_|_Unwind_|__gxx_|__gcc_|___chkstk|__chkstk|_alloca|__main$|_?atexit$|_onexit$|"
    r"__dllonexit|__mingw|_Z|operator|malloc$|free$|calloc$|realloc$|_CxxThrow|__CxxFrame|"
    r"__security_|_purecall$|__report_)")

FORBIDDEN_OBJECT_SECTIONS = (".ctors", ".dtors", ".init_array", ".fini_array", ".eh_frame",
                             ".gcc_except_table", ".tls", ".CRT", ".pdata", ".xdata")

IMAGE_SCN_MEM_EXECUTE = 0x20000000
IMAGE_SCN_MEM_WRITE = 0x80000000
IMAGE_DLLCHARACTERISTICS_NO_SEH = 0x0400


class Image:
    """The few parts of a PE32 image that a driver loader looks at."""

    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("no MZ header")
        (pe_offset,) = struct.unpack_from("<I", data, 0x3C)
        if data[pe_offset:pe_offset + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        self.checksum_offset = pe_offset + 24 + 64
        (self.machine, sections, _, _, _, optional_size,
         self.characteristics) = struct.unpack_from("<HHIIIHH", data, pe_offset + 4)
        optional = pe_offset + 24
        (self.magic,) = struct.unpack_from("<H", data, optional)
        if self.magic != 0x10B:
            raise ValueError("not PE32 (optional header magic %#x)" % self.magic)
        (self.entry,) = struct.unpack_from("<I", data, optional + 16)
        (self.image_base,) = struct.unpack_from("<I", data, optional + 28)
        (self.size_of_image,) = struct.unpack_from("<I", data, optional + 56)
        (self.checksum, self.subsystem, self.dll_characteristics) = struct.unpack_from(
            "<IHH", data, optional + 64)
        (count,) = struct.unpack_from("<I", data, optional + 92)
        self.directories = [struct.unpack_from("<II", data, optional + 96 + 8 * index)
                            for index in range(count)]
        self.sections = []
        table = optional + optional_size
        for index in range(sections):
            name, virtual_size, address, raw_size, raw_pointer = struct.unpack_from(
                "<8sIIII", data, table + 40 * index)
            (flags,) = struct.unpack_from("<I", data, table + 40 * index + 36)
            self.sections.append((name.rstrip(b"\0").decode(), address,
                                  max(virtual_size, raw_size), raw_pointer, raw_size, flags))

    def directory(self, index):
        return self.directories[index] if index < len(self.directories) else (0, 0)

    def offset(self, rva):
        for _, address, size, raw_pointer, raw_size, _ in self.sections:
            if address <= rva < address + size and rva - address < raw_size:
                return raw_pointer + rva - address
        raise ValueError("address %#x is not in the file" % rva)

    def string(self, rva):
        start = self.offset(rva)
        return self.data[start:self.data.index(b"\0", start)].decode("ascii")

    def imports(self):
        """[(dll, name or None, ordinal or None)] from the import directory."""
        rva, size = self.directory(1)
        found = []
        if not rva:
            return found
        descriptor = self.offset(rva)
        while True:
            lookup, _, _, name, thunks = struct.unpack_from("<IIIII", self.data, descriptor)
            if not (lookup or name or thunks):
                return found
            dll = self.string(name)
            entry = self.offset(lookup or thunks)
            while True:
                (value,) = struct.unpack_from("<I", self.data, entry)
                if not value:
                    break
                if value & 0x80000000:
                    found.append((dll, None, value & 0xFFFF))
                else:
                    found.append((dll, self.string(value + 2), None))
                entry += 4
            descriptor += 20

    def computed_checksum(self):
        """The PE image checksum: 16-bit one's-complement sum plus file size."""
        data = bytearray(self.data)
        data[self.checksum_offset:self.checksum_offset + 4] = b"\0\0\0\0"
        if len(data) % 2:
            data.append(0)
        total = 0
        for (word,) in struct.iter_unpack("<H", data):
            total += word
            total = (total & 0xFFFF) + (total >> 16)
        total = (total & 0xFFFF) + (total >> 16)
        return (total + len(self.data)) & 0xFFFFFFFF


def undecorated(name):
    """Decoration off: Name@8, _Name@8 (USBD.SYS exports a few so), @Name@8 -> Name."""
    match = re.match(r"^[_@]?([A-Za-z][A-Za-z0-9_]*)@\d+$", name)
    return match.group(1) if match else name


def source_words(paths):
    words = set()
    for path in paths:
        with open(path, encoding="utf-8", errors="replace") as handle:
            text = handle.read()
        text = re.sub(r"//[^\n]*|/\*.*?\*/", " ", text, flags=re.S)
        words.update(re.findall(r"[A-Za-z_][A-Za-z0-9_]*", text))
    return words


def symbol_address(map_path, symbol):
    """Address of a symbol in the GNU linker's map (which drops the C prefix '_')."""
    with open(map_path) as handle:
        for line in handle:
            fields = line.split()
            if (len(fields) == 2 and fields[0].startswith("0x")
                    and fields[1].lstrip("_") == symbol.lstrip("_")):
                return int(fields[0], 16)
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--image", required=True)
    parser.add_argument("--map", required=True, help="the linker's map file")
    parser.add_argument("--sources", required=True, help="file listing the driver sources")
    parser.add_argument("--headers-dir", required=True, help="the driver's include directory")
    parser.add_argument("--objects", help="file listing the driver's object files")
    parser.add_argument("--objdump", default="i686-w64-mingw32-objdump")
    args = parser.parse_args()

    failures = []
    with open(args.image, "rb") as handle:
        image = Image(handle.read())

    if image.machine != 0x14C:
        failures.append("machine %#x, expected i386 (0x14c)" % image.machine)
    if not image.characteristics & 0x0002 or not image.characteristics & 0x0100:
        failures.append("not marked as a 32-bit executable image")
    if image.subsystem != 1:
        failures.append("subsystem %d, expected native (1)" % image.subsystem)
    if image.checksum != image.computed_checksum():
        failures.append("checksum %#x, the image sums to %#x"
                        % (image.checksum, image.computed_checksum()))
    if image.dll_characteristics & IMAGE_DLLCHARACTERISTICS_NO_SEH:
        failures.append("marked NO_SEH: the guard's exception handler would be refused")

    entry = symbol_address(args.map, "_DriverEntry@8")
    if entry is None:
        failures.append("DriverEntry (_DriverEntry@8) is not in the link map")
    elif image.image_base + image.entry != entry:
        failures.append("entry point %#x is not DriverEntry (%#x)"
                        % (image.image_base + image.entry, entry))
    if symbol_address(args.map, "_CfkGuardedCopyToUser@16") is None:
        failures.append("the structured exception guard is not linked in")

    for index, what in ((0, "an export table"), (9, "thread-local storage")):
        if image.directory(index) != (0, 0):
            failures.append("has %s" % what)
    if image.directory(5)[1] == 0:
        failures.append("no base relocations: the kernel could not load it at another address")
    for name, _, size, _, _, flags in image.sections:
        if flags & IMAGE_SCN_MEM_EXECUTE and flags & IMAGE_SCN_MEM_WRITE:
            failures.append("section %s is writable code" % name)
        if name in (".edata", ".sxdata", ".tls", ".CRT"):
            failures.append("has a %s section" % name)
        if name in (".data", ".bss") and size:
            failures.append("has %d bytes of writable %s: the driver keeps no global state"
                            % (size, name))

    with open(args.sources) as handle:
        sources = [line.strip() for line in handle if line.strip()]
    headers = [os.path.join(args.headers_dir, name) for name in sorted(os.listdir(args.headers_dir))
               if name.endswith(".h")]
    words = source_words(sources + headers)

    imports = image.imports()
    for dll, name, ordinal in imports:
        if dll.lower() not in ALLOWED_DLLS or RUNTIME_DLL.match(dll):
            failures.append("imports from %s" % dll)
        if name is None:
            failures.append("imports ordinal %d of %s (only names are resolved)" % (ordinal, dll))
            continue
        if RUNTIME_NAME.match(name):
            failures.append("imports %s!%s, a C or C++ runtime routine" % (dll, name))
            continue
        plain = undecorated(name)
        called = {plain, *ALIASES.get(plain, ())}
        if called & words or plain in COMPILER_HELPERS or plain in GUARD_HELPERS:
            continue
        failures.append("imports %s!%s, which no driver source calls" % (dll, name))

    if args.objects:
        with open(args.objects) as handle:
            objects = [line.strip() for line in handle if line.strip()]
        for path in objects:
            listing = subprocess.run([args.objdump, "-h", path], check=True,
                                     capture_output=True, text=True).stdout
            for section in re.findall(r"^\s*\d+ (\S+)\s", listing, re.M):
                if section.split("$")[0] in FORBIDDEN_OBJECT_SECTIONS:
                    failures.append("%s has a %s section (static constructors, exception or "
                                    "unwind tables, or thread-local data)"
                                    % (os.path.basename(path), section))

    print("VODEVUZA.sys: %d bytes on disk, %d bytes mapped (SizeOfImage), entry DriverEntry at "
          "RVA %#x, checksum %#x" % (len(image.data), image.size_of_image, image.entry,
                                     image.checksum))
    for dll in sorted({dll for dll, _, _ in imports}, key=str.lower):
        names = sorted(name or "#%d" % ordinal for d, name, ordinal in imports if d == dll)
        print("  imports from %s (%d): %s" % (dll, len(names), ", ".join(names)))

    for failure in failures:
        print("VODEVUZA.sys: %s" % failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
