// The registry: an in-memory tree, the Zw key routines, RtlQueryRegistryValues
// and the device registry keys.
#include <cstring>

#include "internal.h"
#include "pnp_state.h"

using namespace emu;
using namespace emu::detail;

namespace emu {

// Decodes the bytes as little-endian UTF-16 and stops at the first zero unit, so 41 00 42 00 00 00
// gives "AB". An odd last byte is dropped by the halved count, and data without a terminator is
// read to its end.
std::string RegistryValue::asString() const {
  size_t n = data.size() / 2;
  std::u16string text;
  for (size_t i = 0; i < n; ++i) {
    char16_t c = (char16_t)(data[2 * i] | (data[2 * i + 1] << 8));
    if (c == 0) break;
    text.push_back(c);
  }
  return detail::toUtf8(text.data(), text.size());
}

// Splits a REG_MULTI_SZ block at its zero units. "a", 0, "b", 0, 0 gives two strings: the second
// zero in a row finds current empty and ends the list. A string is added when its zero is reached,
// so a tail without one is left out.
std::vector<std::string> RegistryValue::asMultiString() const {
  std::vector<std::string> out;
  std::u16string current;
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    char16_t c = (char16_t)(data[i] | (data[i + 1] << 8));
    if (c == 0) {
      if (current.empty()) break;
      out.push_back(detail::toUtf8(current.data(), current.size()));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  return out;
}

// Copies at most four bytes over a zeroed result, so shorter data leaves the remaining bytes zero:
// on a little-endian host the two bytes 34 12 give 0x1234. Bytes past the fourth are ignored, and
// the value's type is not looked at.
uint32_t RegistryValue::asDword() const {
  uint32_t v = 0;
  std::memcpy(&v, data.data(), data.size() < 4 ? data.size() : 4);
  return v;
}

}  // namespace emu

namespace emu::detail {

namespace {

// Gives the stored form of a string: two bytes per UTF-16 unit in host order, plus a zero unit
// when terminate is set. "on" with the terminator becomes 6 bytes, and that count is the data
// length a query reports.
std::vector<uint8_t> utf16Bytes(const std::string &text, bool terminate) {
  std::u16string wide = toU16(text);
  if (terminate) wide.push_back(0);
  std::vector<uint8_t> bytes(wide.size() * 2);
  std::memcpy(bytes.data(), wide.data(), bytes.size());
  return bytes;
}

}  // namespace

// Builds the fixed top of the tree. ZwCreateKey refuses a key whose parent is missing, so these
// paths are what lets a driver create its first key below Services or Class. create runs without
// the mutex here because no other thread can have the object yet.
RegistryState::RegistryState() {
  root.name = "REGISTRY";
  for (const char *path :
       {"\\Registry\\Machine\\System\\CurrentControlSet\\Services",
        "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class",
        "\\Registry\\Machine\\System\\CurrentControlSet\\Enum",
        "\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion",
        "\\Registry\\Machine\\Hardware\\DeviceMap", "\\Registry\\User\\.Default"}) {
    create(path);
  }
}

// Breaks a path into key names and is the one place where paths are normalised. Empty parts
// vanish, so doubled, leading and trailing backslashes do not matter, and one leading "registry"
// in any case is dropped because root stands for it. "\Registry\Machine\\Software\" gives
// "Machine", "Software".
std::vector<std::string> RegistryState::split(const std::string &path) {
  std::vector<std::string> parts;
  std::string current;
  for (char c : path) {
    if (c == '\\') {
      if (!current.empty()) parts.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) parts.push_back(current);
  if (!parts.empty() && lower(parts[0]) == "registry") parts.erase(parts.begin());
  return parts;
}

// Rebuilds a path in one form, with the "\Registry" prefix and single backslashes. The spelling of
// the parts is kept, so two canonical paths to the same key may still differ in case; lookups
// lower each part themselves.
std::string RegistryState::canonical(const std::string &path) {
  std::string out = "\\Registry";
  for (const std::string &part : split(path)) out += "\\" + part;
  return out;
}

// Walks down from root one part at a time, through maps indexed by lowered names. An empty path
// gives root itself. It takes no lock: the caller holds mutex and must keep it for as long as it
// uses the returned pointer, since the tree owns the key and a deletion frees it.
RegistryKey *RegistryState::find(const std::string &path) {
  RegistryKey *key = &root;
  for (const std::string &part : split(path)) {
    auto it = key->subkeys.find(lower(part));
    if (it == key->subkeys.end()) return nullptr;
    key = it->second.get();
  }
  return key;
}

// Like find, but adds each missing level on the way, so it does not fail for a missing parent; a
// caller that needs the parent to exist checks that first. The caller holds mutex. created turns
// true when at least one level was new.
RegistryKey *RegistryState::create(const std::string &path, bool *created) {
  RegistryKey *key = &root;
  if (created) *created = false;
  for (const std::string &part : split(path)) {
    // The index is lowered while name keeps the spelling of whoever created the key first.
    // operator[] leaves a null slot for a new name, which the next test fills before it is
    // followed.
    auto &slot = key->subkeys[lower(part)];
    if (!slot) {
      slot = std::make_unique<RegistryKey>();
      slot->name = part;
      if (created) *created = true;
    }
    key = slot.get();
  }
  return key;
}

void RegistryState::createKey(const std::string &path) {
  std::lock_guard lock(mutex);
  create(path);
}

bool RegistryState::keyExists(const std::string &path) const {
  std::lock_guard lock(mutex);
  return const_cast<RegistryState *>(this)->find(path) != nullptr;
}

// Removes a key together with its whole subtree, which the erased entry owns. The walk stops at
// the parent because the entry has to be erased from the parent's map. Root cannot be deleted, and
// a missing key is ignored. Open handles hold a path, not a pointer, so they do not dangle.
void RegistryState::deleteKey(const std::string &path) {
  std::lock_guard lock(mutex);
  std::vector<std::string> parts = split(path);
  if (parts.empty()) return;
  std::string last = lower(parts.back());
  parts.pop_back();
  RegistryKey *key = &root;
  for (const std::string &part : parts) {
    auto it = key->subkeys.find(lower(part));
    if (it == key->subkeys.end()) return;
    key = it->second.get();
  }
  key->subkeys.erase(last);
}

// Creates the missing levels of the path first, unlike ZwSetValueKey, which needs an existing key.
// An old value of the same name in any case is replaced as a whole: spelling, type and data.
void RegistryState::setValue(const std::string &path, const std::string &name, uint32_t type,
                             std::vector<uint8_t> data) {
  std::lock_guard lock(mutex);
  RegistryKey *key = create(path);
  key->values[lower(name)] = RegistryKey::Value{name, type, std::move(data)};
}

// Takes no lock of its own, as setValue locks mutex; locking here as well would take it twice on
// one thread.
void RegistryState::setDword(const std::string &path, const std::string &name, uint32_t value) {
  std::vector<uint8_t> data(4);
  std::memcpy(data.data(), &value, 4);
  setValue(path, name, REG_DWORD, std::move(data));
}

void RegistryState::setString(const std::string &path, const std::string &name,
                              const std::string &value) {
  setValue(path, name, REG_SZ, utf16Bytes(value, true));
}

// Returns a copy of the type and bytes, so the result stays valid after the lock is released and
// the tree changes. A missing key and a missing value both give nullopt.
std::optional<RegistryValue> RegistryState::value(const std::string &path,
                                                  const std::string &name) const {
  std::lock_guard lock(mutex);
  RegistryKey *key = const_cast<RegistryState *>(this)->find(path);
  if (!key) return std::nullopt;
  auto it = key->values.find(lower(name));
  if (it == key->values.end()) return std::nullopt;
  return RegistryValue{it->second.type, it->second.data};
}

void RegistryState::deleteValue(const std::string &path, const std::string &name) {
  std::lock_guard lock(mutex);
  if (RegistryKey *key = find(path)) key->values.erase(lower(name));
}

// Lists the names as they were spelled at creation, not the lowered map indexes. A missing key
// gives an empty list, the same as a key without subkeys.
std::vector<std::string> RegistryState::subkeys(const std::string &path) const {
  std::lock_guard lock(mutex);
  std::vector<std::string> out;
  if (RegistryKey *key = const_cast<RegistryState *>(this)->find(path)) {
    for (auto &[n, k] : key->subkeys) out.push_back(k->name);
  }
  return out;
}

std::vector<std::string> RegistryState::valueNames(const std::string &path) const {
  std::lock_guard lock(mutex);
  std::vector<std::string> out;
  if (RegistryKey *key = const_cast<RegistryState *>(this)->find(path)) {
    for (auto &[n, v] : key->values) out.push_back(v.name);
  }
  return out;
}

}  // namespace emu::detail

// ---------------------------------------------------------------------------
// Key handles
// ---------------------------------------------------------------------------
namespace {

// Returns a copy of the path, so the objects' lock is released before the caller takes the
// registry's; the key routines here do not hold the two together. A handle of another kind is
// treated like an unknown one.
std::optional<std::string> keyPathOf(HANDLE handle, ACCESS_MASK *access = nullptr) {
  auto &objects = M().objects;
  std::lock_guard lock(objects.mutex);
  auto it = objects.handles.find(handle);
  if (it == objects.handles.end() || it->second.kind != HandleKind::Key) return std::nullopt;
  if (access) *access = it->second.access;
  return it->second.keyPath;
}

// Turns object attributes into a canonical path. With a RootDirectory the name is appended to that
// handle's path, even if it begins with a backslash, and an empty name gives the root directory's
// own key. Whether the key exists is left to the caller.
std::optional<std::string> resolve(POBJECT_ATTRIBUTES attributes) {
  if (attributes == nullptr || attributes->ObjectName == nullptr) return std::nullopt;
  std::string name = narrow(*attributes->ObjectName);
  if (attributes->RootDirectory) {
    auto root = keyPathOf(attributes->RootDirectory);
    if (!root) return std::nullopt;
    return RegistryState::canonical(*root + "\\" + name);
  }
  return RegistryState::canonical(name);
}

// Records the path and the requested access in a new handle. No check is made here: the access
// mask is tested when a value is read or changed, and the path is looked up again on that use, so
// the handle keeps no reference to the key.
HANDLE openHandle(const std::string &path, ACCESS_MASK access, const Site &site) {
  auto &objects = M().objects;
  std::lock_guard lock(objects.mutex);
  HandleEntry entry;
  entry.kind = HandleKind::Key;
  entry.keyPath = path;
  entry.access = access;
  entry.site = site;
  return objects.addHandle(entry);
}

// Tests the access a handle was opened with. Each caller asks for a single right, which the
// generic tests rely on: with both rights in needed, GENERIC_WRITE alone would pass for reading
// too.
bool allows(ACCESS_MASK granted, ACCESS_MASK needed) {
  if (granted & (GENERIC_ALL | MAXIMUM_ALLOWED)) return true;
  if ((needed & KEY_SET_VALUE) && (granted & GENERIC_WRITE)) return true;
  if ((needed & KEY_QUERY_VALUE) && (granted & GENERIC_READ)) return true;
  return (granted & needed) == needed;
}

// A null name or null buffer becomes the empty string, which is the index of the key's unnamed
// default value.
std::string valueNameOf(PUNICODE_STRING name) { return name && name->Buffer ? narrow(*name) : std::string(); }

}  // namespace

NTSTATUS NTAPI ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                         POBJECT_ATTRIBUTES ObjectAttributes) {
  // The return address has to be taken in the exported routine itself: inside a helper it would
  // point back into this routine instead of the driver's call.
  Site site = captureSite(__builtin_return_address(0));
  requireIrql("ZwOpenKey", PASSIVE_LEVEL);
  auto path = resolve(ObjectAttributes);
  if (!path || KeyHandle == nullptr) return STATUS_INVALID_PARAMETER;
  auto &registry = M().registry;
  {
    // The lock covers just the lookup and is released before openHandle takes the objects' lock.
    // The key may be deleted in between; the handle is then still issued, and its use gives
    // STATUS_KEY_DELETED.
    std::lock_guard lock(registry.mutex);
    if (!registry.find(*path)) return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  *KeyHandle = openHandle(*path, DesiredAccess, site);
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                           POBJECT_ATTRIBUTES ObjectAttributes, ULONG TitleIndex,
                           PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition) {
  UNREFERENCED_PARAMETER(TitleIndex);
  UNREFERENCED_PARAMETER(Class);
  UNREFERENCED_PARAMETER(CreateOptions);
  Site site = captureSite(__builtin_return_address(0));
  requireIrql("ZwCreateKey", PASSIVE_LEVEL);
  auto path = resolve(ObjectAttributes);
  if (!path || KeyHandle == nullptr) return STATUS_INVALID_PARAMETER;
  auto &registry = M().registry;
  {
    std::lock_guard lock(registry.mutex);
    // Cuts the last part off the canonical path, so one call adds at most one level. For
    // "\Registry\Machine\A\B" the parent "\Registry\Machine\A" must exist, or create would
    // silently add it as well. For "\Registry" the parent is the empty path, which find resolves
    // to root.
    std::string parent = path->substr(0, path->rfind('\\'));
    if (!registry.find(parent)) return STATUS_OBJECT_NAME_NOT_FOUND;
    bool created = false;
    registry.create(*path, &created);
    if (Disposition) *Disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  }
  *KeyHandle = openHandle(*path, DesiredAccess, site);
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex,
                             ULONG Type, PVOID Data, ULONG DataSize) {
  UNREFERENCED_PARAMETER(TitleIndex);
  requireIrql("ZwSetValueKey", PASSIVE_LEVEL);
  ACCESS_MASK access = 0;
  auto path = keyPathOf(KeyHandle, &access);
  if (!path) return STATUS_INVALID_HANDLE;
  // Access is tested before the key is looked up, so a read-only handle to a deleted key gets
  // STATUS_ACCESS_DENIED and not STATUS_KEY_DELETED.
  if (!allows(access, KEY_SET_VALUE)) return STATUS_ACCESS_DENIED;
  auto &registry = M().registry;
  std::lock_guard lock(registry.mutex);
  RegistryKey *key = registry.find(*path);
  // The handle outlives the key: it holds a path, and the key may have been deleted since. If a
  // key was created again at the same path, the old handle reaches the new one.
  if (!key) return STATUS_KEY_DELETED;
  std::string name = valueNameOf(ValueName);
  std::vector<uint8_t> bytes(DataSize);
  // A value may be empty, and Data may then be null, so nothing is copied for a zero size.
  if (DataSize) std::memcpy(bytes.data(), Data, DataSize);
  key->values[lower(name)] = RegistryKey::Value{name, Type, std::move(bytes)};
  return STATUS_SUCCESS;
}

// Works in two passes over the information class: the first computes the sizes, the second fills
// the caller's buffer. The registry lock is held throughout because value refers into the tree.
NTSTATUS NTAPI ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                               KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                               PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) {
  requireIrql("ZwQueryValueKey", PASSIVE_LEVEL);
  ACCESS_MASK access = 0;
  auto path = keyPathOf(KeyHandle, &access);
  if (!path) return STATUS_INVALID_HANDLE;
  if (!allows(access, KEY_QUERY_VALUE)) return STATUS_ACCESS_DENIED;
  auto &registry = M().registry;
  std::lock_guard lock(registry.mutex);
  RegistryKey *key = registry.find(*path);
  if (!key) return STATUS_KEY_DELETED;
  auto it = key->values.find(lower(valueNameOf(ValueName)));
  if (it == key->values.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
  const RegistryKey::Value &value = it->second;
  std::u16string name = toU16(value.name);
  ULONG nameBytes = (ULONG)(name.size() * 2);
  ULONG dataBytes = (ULONG)value.data.size();
  ULONG fixed = 0;
  ULONG needed = 0;
  // fixed is the header up to the variable part, needed the whole answer. For a REG_DWORD read as
  // partial information the header is 12 bytes and needed is 16; the name counts only in the basic
  // and full classes.
  switch (KeyValueInformationClass) {
    case KeyValueBasicInformation:
      fixed = FIELD_OFFSET(KEY_VALUE_BASIC_INFORMATION, Name);
      needed = fixed + nameBytes;
      break;
    case KeyValueFullInformation:
      fixed = FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Name);
      needed = fixed + nameBytes + dataBytes;
      break;
    case KeyValuePartialInformation:
      fixed = FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data);
      needed = fixed + dataBytes;
      break;
    default:
      return STATUS_INVALID_PARAMETER;
  }
  // Set before the length is tested, so a caller can ask with a Length of 0, read the size and
  // call again with a large enough buffer.
  if (ResultLength) *ResultLength = needed;
  // Below the header size the buffer is not touched at all. From there up to needed the header is
  // filled but the variable part is left out, and the status is STATUS_BUFFER_OVERFLOW: in the
  // 16-byte example that covers lengths 12 to 15.
  if (Length < fixed) return STATUS_BUFFER_TOO_SMALL;
  auto *out = static_cast<uint8_t *>(KeyValueInformation);
  bool fits = Length >= needed;
  switch (KeyValueInformationClass) {
    case KeyValueBasicInformation: {
      auto *info = static_cast<PKEY_VALUE_BASIC_INFORMATION>(KeyValueInformation);
      info->TitleIndex = 0;
      info->Type = value.type;
      info->NameLength = nameBytes;
      if (fits) std::memcpy(out + fixed, name.data(), nameBytes);
      break;
    }
    case KeyValueFullInformation: {
      auto *info = static_cast<PKEY_VALUE_FULL_INFORMATION>(KeyValueInformation);
      info->TitleIndex = 0;
      info->Type = value.type;
      // The data follows the name directly, and DataOffset counts from the start of the structure.
      // It is set even when the data does not fit.
      info->DataOffset = fixed + nameBytes;
      info->DataLength = dataBytes;
      info->NameLength = nameBytes;
      if (fits) {
        std::memcpy(out + fixed, name.data(), nameBytes);
        if (dataBytes) std::memcpy(out + fixed + nameBytes, value.data.data(), dataBytes);
      }
      break;
    }
    default: {
      auto *info = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(KeyValueInformation);
      info->TitleIndex = 0;
      info->Type = value.type;
      info->DataLength = dataBytes;
      if (fits && dataBytes) std::memcpy(out + fixed, value.data.data(), dataBytes);
      break;
    }
  }
  return fits ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

NTSTATUS NTAPI ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName) {
  requireIrql("ZwDeleteValueKey", PASSIVE_LEVEL);
  ACCESS_MASK access = 0;
  auto path = keyPathOf(KeyHandle, &access);
  if (!path) return STATUS_INVALID_HANDLE;
  if (!allows(access, KEY_SET_VALUE)) return STATUS_ACCESS_DENIED;
  auto &registry = M().registry;
  std::lock_guard lock(registry.mutex);
  RegistryKey *key = registry.find(*path);
  if (!key) return STATUS_KEY_DELETED;
  // erase returns how many entries it removed, 0 or 1, which decides between not found and
  // success.
  return key->values.erase(lower(valueNameOf(ValueName))) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

// ---------------------------------------------------------------------------
// RtlQueryRegistryValues
// ---------------------------------------------------------------------------
namespace {

bool isString(ULONG type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

std::optional<std::string> basePath(ULONG relativeTo, PCWSTR path) {
  std::string p = path ? narrow(path, wideLength(path)) : std::string();
  if (relativeTo & RTL_REGISTRY_HANDLE) {
    return keyPathOf((HANDLE)path);
  }
  // The low 16 bits choose the base key and the bits above are flags. An empty p leaves a trailing
  // backslash, which split drops, so the base key itself is meant. An unknown selector gives
  // nullopt, which the callers turn into STATUS_INVALID_PARAMETER.
  switch (relativeTo & 0xFFFF) {
    case RTL_REGISTRY_ABSOLUTE:
      return p;
    case RTL_REGISTRY_SERVICES:
      return "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + p;
    case RTL_REGISTRY_CONTROL:
      return "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\" + p;
    case RTL_REGISTRY_WINDOWS_NT:
      return "\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion\\" + p;
    case RTL_REGISTRY_DEVICEMAP:
      return "\\Registry\\Machine\\Hardware\\DeviceMap\\" + p;
    case RTL_REGISTRY_USER:
      return "\\Registry\\User\\.Default\\" + p;
    default:
      return std::nullopt;
  }
}

// Says whether the emulated platform enforces RTL_QUERY_REGISTRY_TYPECHECK. Before Windows 8 the
// flag has no effect on the query and just changes the wording of the violation in storeDirect.
bool honoursTypeCheck() { return M().options.platform >= PlatformVersion::Windows8; }

// The type of a direct-query target as the caller declares it: the expected
// type of RTL_QUERY_REGISTRY_TYPECHECK when given, else the default's type
// (REG_NONE when the caller says nothing).
ULONG targetType(PRTL_QUERY_REGISTRY_TABLE entry) {
  // DefaultType carries two types: the expected one in its top byte and the default's in the lower
  // 24 bits. With the flag set, 0x04000000 declares a REG_DWORD target without a default; without
  // the flag the same number reads as REG_NONE.
  ULONG checked = entry->DefaultType >> RTL_QUERY_REGISTRY_TYPECHECK_SHIFT;
  if ((entry->Flags & RTL_QUERY_REGISTRY_TYPECHECK) && checked != REG_NONE) return checked;
  return entry->DefaultType & 0x00FFFFFF;
}

// Whether the platform's direct store of such a value lays it out over the
// target in a shape the target does not have: a string goes into a
// UNICODE_STRING, anything longer than a ULONG into a counted buffer whose
// size the first ULONG of the target gives.
bool overwritesTarget(ULONG target, ULONG type, ULONG length) {
  if (target == REG_NONE) return false;
  // The string types count as one shape, so REG_SZ found for a REG_MULTI_SZ target passes, while
  // REG_SZ found for a REG_DWORD target does not.
  if (isString(type) != isString(target)) return true;
  bool ulongTarget = target == REG_DWORD || target == REG_DWORD_BIG_ENDIAN;
  // The length decides here, not the type: a 4-byte REG_BINARY fits a ULONG target, an 8-byte
  // REG_QWORD does not.
  return ulongTarget && length > sizeof(ULONG);
}

// Stores a value into a direct-query target, as the platform lays it out.
NTSTATUS storeDirect(PRTL_QUERY_REGISTRY_TABLE entry, ULONG type, const void *data, ULONG length) {
  ULONG target = targetType(entry);
  // A mismatch is reported and the store is skipped: the target keeps its contents, and success
  // lets the query go on with the next entry.
  if (overwritesTarget(target, type, length)) {
    bool flagIgnored = (entry->Flags & RTL_QUERY_REGISTRY_TYPECHECK) != 0 && !honoursTypeCheck();
    violation(Rule::RegistryDirectTypeUnchecked,
              "direct query of '" + narrow(entry->Name, wideLength(entry->Name)) + "' found type " +
                  std::to_string(type) + " (" + std::to_string(length) +
                  " bytes) for a target of type " + std::to_string(target) + "; " +
                  (flagIgnored ? "the oldest supported platform ignores RTL_QUERY_REGISTRY_TYPECHECK and"
                               : "the platform") +
                  " overwrites the target with a different layout");
    return STATUS_SUCCESS;
  }
  if (isString(type)) {
    auto *string = static_cast<PUNICODE_STRING>(entry->EntryContext);
    ULONG bytes = length;
    // A null Buffer asks for one to be allocated from paged pool, at least 2 bytes even for empty
    // data. It then belongs to the target string; nothing here frees it. Otherwise the caller's
    // buffer must hold the data with its terminator, and a smaller one is left unchanged.
    if (string->Buffer == nullptr) {
      Site none;
      string->Buffer = static_cast<PWSTR>(M().pool.allocate(PagedPool, bytes ? bytes : 2, kTagStrings,
                                                            none, "string", false));
      string->MaximumLength = (USHORT)(bytes ? bytes : 2);
    } else if (string->MaximumLength < bytes) {
      return STATUS_BUFFER_TOO_SMALL;
    }
    if (bytes) std::memcpy(string->Buffer, data, bytes);
    // Length leaves out the trailing zeros although they were copied: "on" arrives as 6 bytes,
    // chars goes from 3 to 2, and Length becomes 4.
    ULONG chars = bytes / 2;
    while (chars && string->Buffer[chars - 1] == 0) chars--;
    string->Length = (USHORT)(chars * 2);
    return STATUS_SUCCESS;
  }
  // Data of up to four bytes is copied as it is, without a header. Shorter data leaves the rest of
  // the target unchanged.
  if (length <= sizeof(ULONG)) {
    if (length) std::memcpy(entry->EntryContext, data, length);
    return STATUS_SUCCESS;
  }
  // For longer data the caller has put the size of its buffer into the first LONG of the target.
  // It must be read before the copy overwrites it, and its sign chooses the layout.
  LONG size = *static_cast<LONG *>(entry->EntryContext);
  // A negative size means raw data without a header: -16 accepts up to 16 bytes, written from the
  // start of the target.
  if (size < 0) {
    if ((ULONG)(-size) < length) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(entry->EntryContext, data, length);
    return STATUS_SUCCESS;
  }
  // A positive size must also cover the two ULONGs for length and type that go before the data, so
  // 16 bytes of data need a size of at least 24.
  if ((ULONG)size < length + 2 * sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
  auto *out = static_cast<ULONG *>(entry->EntryContext);
  out[0] = length;
  out[1] = type;
  std::memcpy(out + 2, data, length);
  return STATUS_SUCCESS;
}

// A query routine's STATUS_BUFFER_TOO_SMALL does not end the query: the
// platform ignores it and goes on.
NTSTATUS callQueryRoutine(PRTL_QUERY_REGISTRY_TABLE entry, PWSTR name, ULONG type, PVOID data,
                          ULONG length, PVOID context) {
  NTSTATUS status = entry->QueryRoutine(name, type, data, length, context, entry->EntryContext);
  return status == STATUS_BUFFER_TOO_SMALL ? STATUS_SUCCESS : status;
}

// Hands one value to its entry, either stored directly or through the query routine. The routine
// gets copies of the name and data, so writing to them does not change the registry. The caller
// must not hold the registry lock, as the routine may call registry functions itself.
NTSTATUS deliver(PRTL_QUERY_REGISTRY_TABLE entry, const std::u16string &name, ULONG type,
                 const std::vector<uint8_t> &data, PVOID context) {
  if (entry->Flags & RTL_QUERY_REGISTRY_DIRECT) {
    return storeDirect(entry, type, data.data(), (ULONG)data.size());
  }
  if (entry->QueryRoutine == nullptr) return STATUS_SUCCESS;
  std::u16string nameCopy = name;
  auto *valueName = reinterpret_cast<PWSTR>(nameCopy.data());
  // Without NOEXPAND a REG_MULTI_SZ becomes one REG_SZ call per string. An empty list makes no
  // call and still succeeds.
  if (type == REG_MULTI_SZ && !(entry->Flags & RTL_QUERY_REGISTRY_NOEXPAND)) {
    size_t i = 0;
    size_t count = data.size() / 2;
    // The extra zero unit terminates a last string that was stored without one.
    std::vector<WCHAR> chars(count + 1, 0);
    std::memcpy(chars.data(), data.data(), count * 2);
    while (i < count && chars[i] != 0) {
      size_t start = i;
      while (i < count && chars[i] != 0) i++;
      // The length counts bytes including the terminator. For "ab", 0, "c", 0, 0 the first call
      // has start 0 and i 2, so 6 bytes; the second has start 3 and i 4, so 4 bytes. A failing
      // call ends the walk.
      NTSTATUS s = callQueryRoutine(entry, valueName, REG_SZ, &chars[start],
                                    (ULONG)((i - start + 1) * 2), context);
      if (!NT_SUCCESS(s)) return s;
      i++;
    }
    return STATUS_SUCCESS;
  }
  // With NOEXPAND the routine sees REG_EXPAND_SZ itself, otherwise REG_SZ.
  ULONG shownType = (type == REG_EXPAND_SZ && !(entry->Flags & RTL_QUERY_REGISTRY_NOEXPAND)) ? REG_SZ : type;
  std::vector<uint8_t> copy = data;
  return callQueryRoutine(entry, valueName, shownType, copy.empty() ? nullptr : copy.data(),
                          (ULONG)copy.size(), context);
}

}  // namespace

// Walks the table entry by entry, with current as the key the entries read from. For each value it
// looks up copies under the lock, releases it, and then delivers. The first failing status ends
// the query, and what earlier entries delivered or deleted stays so.
NTSTATUS NTAPI RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path,
                                      PRTL_QUERY_REGISTRY_TABLE QueryTable, PVOID Context,
                                      PVOID Environment) {
  UNREFERENCED_PARAMETER(Environment);
  requireIrql("RtlQueryRegistryValues", PASSIVE_LEVEL);
  auto &registry = M().registry;
  bool optional = (RelativeTo & RTL_REGISTRY_OPTIONAL) != 0;
  auto base = basePath(RelativeTo & ~(ULONG)RTL_REGISTRY_OPTIONAL, Path);
  if (!base) return STATUS_INVALID_PARAMETER;
  std::string top = RegistryState::canonical(*base);
  {
    std::lock_guard lock(registry.mutex);
    // With RTL_REGISTRY_OPTIONAL a missing base key counts as success: the table is not walked and
    // no default is delivered.
    if (!registry.find(top)) return optional ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
  }
  std::string current = top;
  // The table ends at an entry with neither routine nor name. Direct entries and plain subkey
  // entries have no routine, so it is their name that keeps the walk going.
  for (PRTL_QUERY_REGISTRY_TABLE entry = QueryTable;
       entry->QueryRoutine != nullptr || entry->Name != nullptr; ++entry) {
    std::string name = entry->Name ? narrow(entry->Name, wideLength(entry->Name)) : std::string();
    if (entry->Flags & RTL_QUERY_REGISTRY_TOPKEY) current = top;
    if (entry->Flags & RTL_QUERY_REGISTRY_SUBKEY) {
      // A subkey is counted from top, not from current: entries for "A" and then "B" select top\A
      // and then top\B, not top\A\B.
      current = top + "\\" + name;
      std::lock_guard lock(registry.mutex);
      if (!registry.find(current)) {
        if (entry->Flags & RTL_QUERY_REGISTRY_REQUIRED) return STATUS_OBJECT_NAME_NOT_FOUND;
        // A missing subkey that is not required puts the walk back on the top key, so the entries
        // after it read from there.
        current = top;
        continue;
      }
      // Without a routine the entry does nothing but choose the key for the entries that follow.
      if (entry->QueryRoutine == nullptr) continue;
    }
    if (entry->Flags & RTL_QUERY_REGISTRY_NOVALUE) {
      NTSTATUS s = callQueryRoutine(entry, entry->Name, REG_NONE, nullptr, 0, Context);
      if (!NT_SUCCESS(s)) return s;
      continue;
    }
    // A direct query stores one named value; without a name there is no
    // target for the values it would enumerate.
    if ((entry->Flags & RTL_QUERY_REGISTRY_DIRECT) && entry->Name == nullptr) {
      violation(Rule::RegistryDirectNoName, "RtlQueryRegistryValues with a direct entry without a value name");
      return STATUS_INVALID_PARAMETER;
    }
    // Collect what to deliver under the lock, call out without it.
    std::vector<std::pair<std::u16string, RegistryKey::Value>> found;
    {
      std::lock_guard lock(registry.mutex);
      // The key is looked up again for every entry, because a query routine called since may have
      // deleted it. A key gone by now leaves found empty, which is handled like a missing value.
      RegistryKey *key = registry.find(current);
      if (key && entry->Name == nullptr && !(entry->Flags & RTL_QUERY_REGISTRY_DIRECT)) {
        for (auto &[n, v] : key->values) found.push_back({toU16(v.name), v});
      } else if (key) {
        auto it = key->values.find(lower(name));
        if (it != key->values.end()) found.push_back({toU16(it->second.name), it->second});
      }
    }
    // Nothing was found: a required entry fails, a named one with a default type delivers its
    // default, and the others are skipped.
    if (found.empty()) {
      if (entry->Flags & RTL_QUERY_REGISTRY_REQUIRED) return STATUS_OBJECT_NAME_NOT_FOUND;
      ULONG defaultType = entry->DefaultType & 0x00FFFFFF;
      if (defaultType == REG_NONE || entry->Name == nullptr) continue;
      std::vector<uint8_t> data;
      if (entry->DefaultData) {
        ULONG length = entry->DefaultLength;
        // A string default may leave its length at 0 and is then measured with its terminator:
        // "on" gives (2 + 1) * 2 = 6 bytes. For other types a length of 0 delivers empty data.
        if (length == 0 && isString(defaultType)) {
          length = (ULONG)((wideLength(static_cast<const WCHAR *>(entry->DefaultData)) + 1) * 2);
        }
        const auto *bytes = static_cast<const uint8_t *>(entry->DefaultData);
        data.assign(bytes, bytes + length);
      }
      NTSTATUS s = deliver(entry, toU16(name), defaultType, data, Context);
      if (!NT_SUCCESS(s)) return s;
      continue;
    }
    for (auto &[valueName, value] : found) {
      // Checked before delivery, so on a mismatch the target is not touched and the whole query
      // ends. Defaults do not pass through this test.
      if ((entry->Flags & RTL_QUERY_REGISTRY_DIRECT) && (entry->Flags & RTL_QUERY_REGISTRY_TYPECHECK) &&
          honoursTypeCheck() && value.type != (entry->DefaultType >> RTL_QUERY_REGISTRY_TYPECHECK_SHIFT)) {
        return STATUS_OBJECT_TYPE_MISMATCH;
      }
      NTSTATUS s = deliver(entry, valueName, value.type, value.data, Context);
      if (!NT_SUCCESS(s)) return s;
      // Reached only after a successful delivery, so a value the routine refused stays. The lock
      // is taken anew and the key found again because the routine ran without the lock; erasing a
      // name that is already gone has no effect.
      if (entry->Flags & RTL_QUERY_REGISTRY_DELETE) {
        std::lock_guard lock(registry.mutex);
        if (RegistryKey *key = registry.find(current)) key->values.erase(lower(value.name));
      }
    }
  }
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName,
                                     ULONG ValueType, PVOID ValueData, ULONG ValueLength) {
  requireIrql("RtlWriteRegistryValue", PASSIVE_LEVEL);
  auto base = basePath(RelativeTo & ~(ULONG)RTL_REGISTRY_OPTIONAL, Path);
  if (!base) return STATUS_INVALID_PARAMETER;
  auto &registry = M().registry;
  std::lock_guard lock(registry.mutex);
  // The key must exist already, as find adds nothing. base need not be canonical, since find
  // splits it in the same way.
  RegistryKey *key = registry.find(*base);
  if (!key) return STATUS_OBJECT_NAME_NOT_FOUND;
  // A null name writes the key's unnamed default value.
  std::string name = ValueName ? narrow(ValueName, wideLength(ValueName)) : std::string();
  const auto *bytes = static_cast<const uint8_t *>(ValueData);
  key->values[lower(name)] =
      RegistryKey::Value{name, ValueType, std::vector<uint8_t>(bytes, bytes + ValueLength)};
  return STATUS_SUCCESS;
}

// Derives a key path from the device's instance path, creates the key if needed and returns a
// handle to it. The device's data is copied out under the objects' lock, which is released before
// the registry's is taken.
NTSTATUS NTAPI IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType,
                                       ACCESS_MASK DesiredAccess, PHANDLE DevInstRegKey) {
  Site site = captureSite(__builtin_return_address(0));
  requireIrql("IoOpenDeviceRegistryKey", PASSIVE_LEVEL);
  auto &m = M();
  std::string instance;
  bool hasKey = false;
  {
    std::lock_guard lock(m.objects.mutex);
    DeviceRecord *device = m.objects.device(DeviceObject);
    if (device == nullptr) {
      violation(Rule::DeviceInvalid, "IoOpenDeviceRegistryKey with an unknown or deleted device");
      return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (!PnpState::checkPdo(device, "IoOpenDeviceRegistryKey")) return STATUS_INVALID_DEVICE_REQUEST;
    instance = device->instancePath;
    hasKey = device->instanceKey;
  }
  // The device needs both an instance path and an instance key; a device that passed checkPdo can
  // still fail here.
  if (instance.empty() || !hasKey) return STATUS_INVALID_DEVICE_REQUEST;
  std::string path;
  if (DevInstKeyType == PLUGPLAY_REGKEY_DEVICE) {
    path = "\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\" + instance + "\\Device Parameters";
  } else if (DevInstKeyType == PLUGPLAY_REGKEY_DRIVER) {
    // The backslashes become '#' so that the instance is one key below Class instead of a nested
    // path: "ROOT\DEMO\0000" gives "ROOT#DEMO#0000".
    std::string flat = instance;
    for (char &c : flat) {
      if (c == '\\') c = '#';
    }
    path = "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\" + flat;
  } else {
    return STATUS_INVALID_PARAMETER;
  }
  std::string canonicalPath = RegistryState::canonical(path);
  {
    std::lock_guard lock(m.registry.mutex);
    // create adds the missing levels, so the first open of a device's key succeeds, where
    // ZwOpenKey would report it as not found.
    m.registry.create(canonicalPath);
  }
  *DevInstRegKey = openHandle(canonicalPath, DesiredAccess, site);
  return STATUS_SUCCESS;
}
