// The application side: device interfaces, handles, requests and user
// buffers, as an application sees a driver through the I/O manager.
//
// Usage:
//   auto links = machine.user().interfaces(GUID_CLASS);       // enabled ones
//   emu::UserFile file;
//   NTSTATUS s = machine.user().open(links[0] + "\\1", file);  // IRP_MJ_CREATE
//   std::vector<uint8_t> data(100);
//   emu::IoResult w = file.write(data.data(), 100);
//   emu::IoResult r = file.ioctl(IOCTL_X, in, inLen, out, outLen);
//   auto pending = file.readAsync(buf, len);  // returns at once
//   pending->cancel(); pending->wait();
//   file.close();                              // IRP_MJ_CLEANUP, IRP_MJ_CLOSE
//
// Every request holds a reference on its file object until its final step,
// as the handle does until close(). close() sends IRP_MJ_CLEANUP at once;
// IRP_MJ_CLOSE follows when the last reference goes: at once when nothing is
// outstanding, otherwise after the last request has completed, from the I/O
// manager's own thread at PASSIVE_LEVEL (waitReleased() waits for that). The
// file object keeps the device it was opened on referenced until then.
//
// Buffers passed to read, write and ioctl are registered as valid user memory
// for the time of the request, so ProbeForRead/ProbeForWrite accept them.
// A test can register other ranges (UserMemory) or pass addresses that are not
// registered to exercise a driver's guards.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <wdm.h>

namespace emu {

// An object name (the whole path, with "\??\" in front) holds at most this many
// UTF-16 characters, the most a counted string's 16-bit byte length can say;
// a longer one is refused with STATUS_NAME_TOO_LONG before any request is sent.
constexpr size_t kMaxObjectNameCharacters = 32767;

// The largest range one MDL describes on 32-bit x86: its page array follows a
// 28-byte header and the whole must fit in 65535 bytes, so (65535 - 28) / 4
// pages. The 64-bit host build uses the same figure. A direct-I/O request
// whose buffer spans more pages fails with STATUS_INSUFFICIENT_RESOURCES
// before it reaches a driver.
constexpr ULONG kMaxMdlPages = (65535 - 28) / 4;  // 16376
constexpr ULONG kMaxMdlBytes = kMaxMdlPages * PAGE_SIZE;  // 67,076,096 for a page-aligned buffer

struct IoResult {
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  ULONG_PTR information = 0;
};

class PendingIo {
 public:
  virtual ~PendingIo() = default;
  virtual bool done() const = 0;
  // Emulated wait for the final step; false on time-out (timeout < 0: none).
  virtual bool wait(int64_t timeout = -1) = 0;
  virtual IoResult result() const = 0;
  // The status the dispatch routine returned.
  virtual NTSTATUS dispatchStatus() const = 0;
  // IoCancelIrp on the request while it is outstanding; its result.
  virtual bool cancel() = 0;
};

class UserFile {
 public:
  UserFile();
  ~UserFile();  // closes when still open
  UserFile(UserFile &&) noexcept;
  UserFile &operator=(UserFile &&) noexcept;
  bool isOpen() const;
  PFILE_OBJECT fileObject() const;
  IoResult read(void *buffer, ULONG length);
  IoResult write(const void *buffer, ULONG length);
  IoResult ioctl(ULONG code, const void *input, ULONG inputLength, void *output,
                 ULONG outputLength);
  std::shared_ptr<PendingIo> readAsync(void *buffer, ULONG length);
  std::shared_ptr<PendingIo> writeAsync(const void *buffer, ULONG length);
  std::shared_ptr<PendingIo> ioctlAsync(ULONG code, const void *input, ULONG inputLength,
                                        void *output, ULONG outputLength);
  // Like ioctl, but the addresses are passed as they are and not registered
  // as user memory (for tests of a driver's address checks).
  IoResult ioctlRaw(ULONG code, const void *input, ULONG inputLength, void *output,
                    ULONG outputLength);
  // Closes the handle: sends IRP_MJ_CLEANUP, whose status is ignored as
  // CloseHandle ignores it, then drops the handle's reference. Returns the
  // status of IRP_MJ_CLOSE when it went at once, STATUS_SUCCESS when it waits
  // for outstanding requests.
  NTSTATUS close();
  // Whether the file object is gone (IRP_MJ_CLOSE sent, or the create failed).
  bool released() const;
  // Emulated wait until released(); false on time-out (timeout < 0: none).
  bool waitReleased(int64_t timeout = -1);
  // The status IRP_MJ_CLOSE was completed with; STATUS_PENDING until sent.
  NTSTATUS closeStatus() const;

  struct Impl;
  explicit UserFile(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

// Registers a range as valid user memory while it lives.
class UserMemory {
 public:
  UserMemory(const void *address, size_t length, bool writable = true);
  ~UserMemory();
  UserMemory(const UserMemory &) = delete;
  UserMemory &operator=(const UserMemory &) = delete;

 private:
  uint64_t id_;
};

class UserSpace {
 public:
  virtual ~UserSpace() = default;
  // Symbolic links ("\??\...") of the enabled interfaces of the class.
  virtual std::vector<std::string> interfaces(const GUID &interfaceClass) const = 0;
  // The one of those that a device with this instance path registered (a
  // link names the PDO's instance path with '#' for '\'); empty when none.
  std::string interfaceOf(const GUID &interfaceClass, const std::string &instancePath) const;
  // Opens a device interface by path: the symbolic link (with "\??\" or
  // "\\.\" in front), optionally followed by a file name that becomes the
  // file object's FileName (e.g. link + "\\1"). Sends IRP_MJ_CREATE to the
  // top of the device's stack; on success the file is open.
  // The handle is opened for reading and writing.
  NTSTATUS open(const std::string &path, UserFile &file) {
    return open(path, file, GENERIC_READ | GENERIC_WRITE);
  }
  // The handle is granted what Access asks for (generic rights mapped as a
  // file's). The I/O manager refuses, with STATUS_ACCESS_DENIED and before
  // any driver sees it, a read without FILE_READ_DATA, a write without
  // FILE_WRITE_DATA or FILE_APPEND_DATA, and a device-control code whose
  // access bits name FILE_READ_ACCESS or FILE_WRITE_ACCESS the handle lacks.
  virtual NTSTATUS open(const std::string &path, UserFile &file, ACCESS_MASK access) = 0;
  virtual bool isUserAddress(const void *address, size_t length, bool write) const = 0;
};

}  // namespace emu
