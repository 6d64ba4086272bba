// Internal state of the application side.
#pragma once

#include "../kernel/internal.h"
#include "emu/threads.h"

namespace emu {

struct UserFile::Impl {
  PFILE_OBJECT file = nullptr;
  std::u16string name;
  bool open = false;  // the handle is open: requests can be sent on it
  // Where the next read or write starts; requests from several threads may
  // end on the handle at once.
  std::atomic<LONGLONG> position{0};
  std::string path;
  ACCESS_MASK granted = 0;  // specific rights of the handle
  // References on the file object: the handle's, and one for each request
  // that has not had its final step yet. The last one sends IRP_MJ_CLOSE.
  std::mutex mutex;
  int references = 0;
  // Under the scheduler mutex (harness waits look at them).
  bool released = false;
  NTSTATUS closeStatus = STATUS_PENDING;
};

}  // namespace emu

namespace emu::detail {

class UserSpaceState final : public UserSpace {
 public:
  std::vector<std::string> interfaces(const GUID &interfaceClass) const override;
  using UserSpace::open;
  NTSTATUS open(const std::string &path, UserFile &file, ACCESS_MASK access) override;
  bool isUserAddress(const void *address, size_t length, bool write) const override;
  // Waits for the closes still due, then reports the files still open at
  // teardown and releases them without IRPs, as it does the file objects
  // whose requests never completed.
  void closeAll();
  // The handle is closed; the file object waits for its last reference.
  void handleClosed(const std::shared_ptr<UserFile::Impl> &file);
  // The last reference went while a request completed: IRP_MJ_CLOSE goes
  // from the I/O manager's thread, at PASSIVE_LEVEL.
  void closeLater(std::shared_ptr<UserFile::Impl> file);
  // The file object is gone.
  void released(UserFile::Impl *file);

 private:
  mutable std::mutex mutex_;
  std::set<UserFile::Impl *> open_;
  std::map<UserFile::Impl *, std::shared_ptr<UserFile::Impl>> closing_;
  std::unique_ptr<Worker> closer_;
  bool tornDown_ = false;
};

}  // namespace emu::detail
