// The shape of a device instance path whose instance ID carries the prefix
// of its parent: "<device ID>\<level>&<8 hex digits>&<count>&<instance ID>",
// the level in hexadecimal, the count in decimal.
#pragma once

#include <cctype>
#include <string>

namespace emu::testing {

inline bool HasParentPrefix(const std::string &path, const std::string &deviceId,
                            const std::string &instanceId) {
  std::string head = deviceId + "\\";
  if (path.size() < head.size() + instanceId.size() || path.compare(0, head.size(), head) != 0 ||
      path.compare(path.size() - instanceId.size(), instanceId.size(), instanceId) != 0) {
    return false;
  }
  std::string prefix = path.substr(head.size(), path.size() - head.size() - instanceId.size());
  // Three fields, each ended by '&'.
  size_t start = 0;
  for (int field = 0; field < 3; field++) {
    size_t end = prefix.find('&', start);
    if (end == std::string::npos || end == start) return false;
    for (size_t i = start; i < end; i++) {
      char c = prefix[i];
      bool ok = field == 2 ? std::isdigit(static_cast<unsigned char>(c)) != 0
                           : std::isxdigit(static_cast<unsigned char>(c)) != 0 &&
                                 !std::isupper(static_cast<unsigned char>(c));
      if (!ok) return false;
    }
    if (field == 1 && end - start != 8) return false;
    start = end + 1;
  }
  return start == prefix.size();
}

}  // namespace emu::testing
