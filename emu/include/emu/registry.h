// The emulated registry, as tests see it: an in-memory tree of keys with typed
// values, the same one ZwOpenKey, ZwSetValueKey, RtlQueryRegistryValues and
// IoOpenDeviceRegistryKey work on. Paths are absolute and case-insensitive,
// e.g. "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\X".
//
// Usage:
//   machine.registry().setDword(kMonitorKey, "ReadTimeout", 2000);
//   auto v = machine.registry().value(instanceKey + "\\Device Parameters", "PortName");
//   EXPECT_EQ(v->asString(), "DIRAV001");
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace emu {

struct RegistryValue {
  uint32_t type = 0;          // REG_*
  std::vector<uint8_t> data;  // as stored (UTF-16LE for strings)
  // REG_SZ/REG_EXPAND_SZ as UTF-8, without the terminating zero.
  std::string asString() const;
  std::vector<std::string> asMultiString() const;
  uint32_t asDword() const;
};

class Registry {
 public:
  virtual ~Registry() = default;
  virtual void createKey(const std::string &path) = 0;  // with missing parents
  virtual bool keyExists(const std::string &path) const = 0;
  virtual void deleteKey(const std::string &path) = 0;  // with its subkeys
  virtual void setValue(const std::string &path, const std::string &name, uint32_t type,
                        std::vector<uint8_t> data) = 0;  // creates the key
  virtual void setDword(const std::string &path, const std::string &name, uint32_t value) = 0;
  // Stored as REG_SZ, UTF-16LE with its terminating zero.
  virtual void setString(const std::string &path, const std::string &name,
                         const std::string &value) = 0;
  virtual std::optional<RegistryValue> value(const std::string &path,
                                             const std::string &name) const = 0;
  virtual void deleteValue(const std::string &path, const std::string &name) = 0;
  virtual std::vector<std::string> subkeys(const std::string &path) const = 0;
  virtual std::vector<std::string> valueNames(const std::string &path) const = 0;
};

}  // namespace emu
