// Internal state of the application side.
#pragma once

#include "../kernel/internal.h"

namespace emu {

struct UserFile::Impl {
  PFILE_OBJECT file = nullptr;
  std::u16string name;
  bool open = false;
  LONGLONG position = 0;
  std::string path;
};

}  // namespace emu

namespace emu::detail {

class UserSpaceState final : public UserSpace {
 public:
  std::vector<std::string> interfaces(const GUID &interfaceClass) const override;
  NTSTATUS open(const std::string &path, UserFile &file) override;
  bool isUserAddress(const void *address, size_t length, bool write) const override;
  // Files still open at teardown are reported and released without IRPs.
  void closeAll();
  void forget(UserFile::Impl *impl);

 private:
  mutable std::mutex mutex_;
  std::set<UserFile::Impl *> open_;
};

}  // namespace emu::detail
