#!/usr/bin/env python3
"""Checks VODEVUZA.inf the way Setup reads it.

The INF must carry what an installable kernel driver of this kind needs, and
every reference in it must lead somewhere: [Manufacturer] reaches the models
section with the NTx86 decoration, each model names an install section that
exists for the platform, the install section copies the service binary to the
drivers directory from a listed source disk, its Services section installs the
kernel service as the device's function driver, and every %string% is defined.
Sections that nothing reaches are reported too (a typo in a reference leaves
one behind).
"""
import argparse
import datetime
import re
import sys

SERVICE = "VODEVUZA"
BINARY = "VODEVUZA.sys"
INTERFACE_CLASS = "{60026A3F-BC7C-4CFA-A65A-9D2A59AD26A2}"
HARDWARE_IDS = {r"USB\Class_07&SubClass_01&Prot_01", r"USB\Class_07&SubClass_01&Prot_02"}
PLATFORM = "NTx86"
# Setup classes a USB printing device can sensibly be installed under.
SETUP_CLASSES = {"usb": "{36FC9E60-C465-11CF-8056-444553540000}"}
DRIVERS_DIRID = "12"
GUID = re.compile(r"^\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\}$", re.I)
# Sections Setup reads on its own, without a reference from another section.
ROOT_SECTIONS = {"version", "manufacturer", "sourcedisksnames", "sourcedisksfiles",
                 "destinationdirs", "strings", "controlflags"}


def split_fields(value):
    """Comma-separated fields; quotes group, "" is a quote inside a quoted field."""
    fields, current, quoted, index = [], "", False, 0
    while index < len(value):
        char = value[index]
        if char == '"':
            if quoted and value[index + 1:index + 2] == '"':
                current += '"'
                index += 1
            else:
                quoted = not quoted
        elif char == "," and not quoted:
            fields.append(current.strip())
            current = ""
        else:
            current += char
        index += 1
    fields.append(current.strip())
    return fields


def strip_comment(line):
    quoted = False
    for index, char in enumerate(line):
        if char == '"':
            quoted = not quoted
        elif char == ";" and not quoted:
            return line[:index]
    return line


class Inf:
    def __init__(self, text):
        # {lower-case name: (name as written, [(line number, key or None, value, raw)])}
        self.sections = {}
        self.errors = []
        current = None
        pending = ""
        for number, raw in enumerate(text.splitlines(), 1):
            line = strip_comment(raw).rstrip()
            if line.endswith("\\"):
                pending += line[:-1]
                continue
            line, pending = (pending + line).strip(), ""
            if not line:
                continue
            header = re.match(r"^\[([^\]]+)\]$", line)
            if header:
                name = header.group(1).strip()
                if name.lower() in self.sections:
                    self.errors.append("line %d: section [%s] appears twice" % (number, name))
                current = self.sections.setdefault(name.lower(), (name, []))[1]
                continue
            if current is None:
                self.errors.append("line %d: text outside any section" % number)
                continue
            key, value = None, line
            match = re.match(r'^([^=",]+?)\s*=\s*(.*)$', line)
            if match:
                key, value = match.group(1).strip(), match.group(2).strip()
            current.append((number, key, value, line))

    def has(self, name):
        return name.lower() in self.sections

    def entries(self, name):
        return self.sections.get(name.lower(), (name, []))[1]

    def values(self, name, key):
        return [value for _, entry_key, value, _ in self.entries(name)
                if entry_key is not None and entry_key.lower() == key.lower()]

    def value(self, name, key):
        found = self.values(name, key)
        return found[0] if found else None


def check(inf):
    failures = list(inf.errors)
    reached = set(ROOT_SECTIONS)

    def need_section(name, why):
        if not inf.has(name):
            failures.append("[%s] is missing (%s)" % (name, why))
            return False
        reached.add(name.lower())
        return True

    # [Version]
    if not need_section("Version", "every INF starts there"):
        return failures
    signature = (inf.value("Version", "Signature") or "").strip('"').lower()
    if signature not in ("$windows nt$", "$chicago$"):
        failures.append("[Version] Signature is %r, not \"$Windows NT$\"" % signature)
    for key in ("Class", "ClassGuid", "Provider", "DriverVer", "CatalogFile"):
        if not inf.value("Version", key):
            failures.append("[Version] has no %s" % key)
    setup_class = (inf.value("Version", "Class") or "").lower()
    class_guid = (inf.value("Version", "ClassGuid") or "").upper()
    if setup_class and setup_class not in SETUP_CLASSES:
        failures.append("[Version] Class %s is not a setup class for a USB printing device"
                        % setup_class)
    elif setup_class and class_guid != SETUP_CLASSES[setup_class]:
        failures.append("[Version] ClassGuid %s is not the GUID of class %s"
                        % (class_guid, setup_class))
    driver_ver = inf.value("Version", "DriverVer") or ""
    match = re.match(r"^(\d\d)/(\d\d)/(\d{4})\s*(?:,\s*(\d+(?:\.\d+){3}))?$", driver_ver)
    if not match:
        failures.append("[Version] DriverVer %r is not mm/dd/yyyy,w.x.y.z" % driver_ver)
    else:
        try:
            datetime.date(int(match.group(3)), int(match.group(1)), int(match.group(2)))
        except ValueError:
            failures.append("[Version] DriverVer has no valid date: %s" % driver_ver)
        if not match.group(4):
            failures.append("[Version] DriverVer has no version number")

    # [Manufacturer] -> models sections, decorated for the platform.
    models = []
    if need_section("Manufacturer", "it lists the models"):
        for number, key, value, _ in inf.entries("Manufacturer"):
            fields = split_fields(value)
            base, decorations = fields[0], [field for field in fields[1:] if field]
            if not any(decoration.lower() == PLATFORM.lower() for decoration in decorations):
                failures.append("line %d: models section %s is not decorated for %s"
                                % (number, base, PLATFORM))
            for decoration in decorations:
                if need_section("%s.%s" % (base, decoration), "named by [Manufacturer]"):
                    models.append("%s.%s" % (base, decoration))
            if inf.has(base):
                reached.add(base.lower())
                models.append(base)

    # Models -> install sections, resolved as Setup does for the platform.
    install_sections = set()
    for section in models:
        ids = set()
        for number, key, value, _ in inf.entries(section):
            fields = split_fields(value)
            if key is None or len(fields) < 2 or not fields[1]:
                failures.append("line %d: model entry without install section and hardware ID"
                                % number)
                continue
            install = fields[0]
            ids.update(field for field in fields[1:] if field)
            resolved = next((name for name in ("%s.%s" % (install, PLATFORM), install + ".NT",
                                               install) if inf.has(name)), None)
            if resolved is None:
                failures.append("line %d: install section %s has no [%s.%s], [%s.NT] or [%s]"
                                % (number, install, install, PLATFORM, install, install))
                continue
            reached.add(resolved.lower())
            install_sections.add(resolved)
        for missing in sorted(HARDWARE_IDS - ids, key=str.lower):
            failures.append("[%s] does not list %s" % (section, missing))

    copied = {}
    services = []
    interfaces = []
    for install in sorted(install_sections):
        for name in inf.values(install, "CopyFiles"):
            for copy_section in split_fields(name):
                if copy_section.startswith("@"):
                    copied[copy_section[1:].lower()] = install
                elif need_section(copy_section, "CopyFiles of [%s]" % install):
                    for _, key, value, _ in inf.entries(copy_section):
                        target = split_fields(value if key is None else key)[0]
                        copied[target.lower()] = copy_section
        if need_section(install + ".Services", "the device needs its function driver"):
            services.extend(inf.values(install + ".Services", "AddService"))
        if inf.has(install + ".Interfaces"):
            reached.add((install + ".Interfaces").lower())
            interfaces.extend(inf.values(install + ".Interfaces", "AddInterface"))
        for suffix in (".HW", ".CoInstallers"):
            if inf.has(install + suffix):
                reached.add((install + suffix).lower())

    # The service binary: copied to the drivers directory from a source disk.
    destinations = {key.lower(): value for _, key, value, _ in inf.entries("DestinationDirs")
                    if key is not None}
    if BINARY.lower() not in copied:
        failures.append("%s is not copied by the install section" % BINARY)
    else:
        via = copied[BINARY.lower()]
        directory = destinations.get(via.lower(), destinations.get("defaultdestdir"))
        if directory is None:
            failures.append("[DestinationDirs] names no directory for %s" % via)
        elif split_fields(directory)[0] != DRIVERS_DIRID:
            failures.append("%s goes to directory %s, not the drivers directory (%s)"
                            % (BINARY, directory, DRIVERS_DIRID))
    disks = {key.lower() for section in ("SourceDisksNames", "SourceDisksNames.x86")
             for _, key, _, _ in inf.entries(section) if key is not None}
    if not disks:
        failures.append("[SourceDisksNames] lists no disk")
    source_files = {key.lower(): value for section in ("SourceDisksFiles", "SourceDisksFiles.x86")
                    for _, key, value, _ in inf.entries(section) if key is not None}
    for name in sorted(copied):
        if name not in source_files:
            failures.append("%s is copied but not in [SourceDisksFiles]" % name)
        elif split_fields(source_files[name])[0].lower() not in disks:
            failures.append("%s comes from disk %s, which [SourceDisksNames] does not list"
                            % (name, source_files[name]))
    for key in destinations:
        if key != "defaultdestdir" and key not in {name.lower() for name in inf.sections}:
            failures.append("[DestinationDirs] names %s, which is no section" % key)

    # The kernel service, installed as the function driver.
    service_ok = False
    for value in services:
        fields = split_fields(value)
        if len(fields) < 3 or fields[0].lower() != SERVICE.lower():
            continue
        flags = int(fields[1], 0) if fields[1] else 0
        if not flags & 0x2:
            failures.append("AddService %s lacks flag 0x2 (function driver of the device)" % SERVICE)
        if not need_section(fields[2], "service-install section of %s" % SERVICE):
            continue
        expected = {"ServiceType": "1", "StartType": "3", "ErrorControl": "1"}
        for key, wanted in expected.items():
            found = inf.value(fields[2], key)
            if found is None or int(found, 0) != int(wanted):
                failures.append("[%s] %s is %s, expected %s" % (fields[2], key, found, wanted))
        binary = inf.value(fields[2], "ServiceBinary") or ""
        if binary.lower() != ("%%%s%%\\%s" % (DRIVERS_DIRID, BINARY)).lower():
            failures.append("[%s] ServiceBinary is %r, expected %%12%%\\%s"
                            % (fields[2], binary, BINARY))
        for event_log in fields[3:4]:
            if event_log:
                need_section(event_log, "event-log section of %s" % SERVICE)
        service_ok = True
    if not service_ok:
        failures.append("no AddService installs the service %s" % SERVICE)

    for value in interfaces:
        fields = split_fields(value)
        if fields[0].upper() != INTERFACE_CLASS:
            failures.append("AddInterface names %s, not the driver's class %s"
                            % (fields[0], INTERFACE_CLASS))
        if len(fields) > 2 and fields[2]:
            need_section(fields[2], "add-interface section")

    # Registry sections hanging off anything reached so far.
    for name in list(reached):
        for directive in ("AddReg", "DelReg"):
            for value in inf.values(name, directive):
                for target in split_fields(value):
                    if target:
                        need_section(target, "%s of [%s]" % (directive, inf.sections[name][0]))

    # Strings: every %key% defined, except DIRIDs (numbers) and %% (a percent).
    defined = {key.lower() for _, key, _, _ in inf.entries("Strings") if key is not None}
    for section, (written, entries) in inf.sections.items():
        if section.startswith("strings"):
            continue
        for number, _, _, raw in entries:
            for token in re.findall(r"%([^%\s]*)%", raw):
                if token and not token.isdigit() and token.lower() not in defined:
                    failures.append("line %d: %%%s%% is not defined in [Strings]" % (number, token))

    for section, (written, _) in sorted(inf.sections.items()):
        if section not in reached and not section.startswith(("strings.", "sourcedisks")):
            failures.append("[%s] is not reached from any other section" % written)
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("inf")
    args = parser.parse_args()
    with open(args.inf, "rb") as handle:
        data = handle.read()
    try:
        text = data.decode("ascii")
    except UnicodeDecodeError:
        print("%s: not plain ASCII" % args.inf, file=sys.stderr)
        return 1
    failures = check(Inf(text))
    for failure in failures:
        print("%s: %s" % (args.inf, failure), file=sys.stderr)
    if failures:
        return 1
    print("%s: service %s (kernel driver, demand start) for %s; every section, string and "
          "file reference resolves" % (args.inf, SERVICE, ", ".join(sorted(HARDWARE_IDS))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
