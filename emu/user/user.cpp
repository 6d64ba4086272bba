// The application side: opening device interfaces, and the create, read,
// write, control, cleanup and close requests of an application with the
// I/O manager's final step for them.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "../kernel/pnp_state.h"
#include "user_state.h"

using namespace emu;
using namespace emu::detail;

namespace {

// Generic rights as a file maps them.
ACCESS_MASK mapFileAccess(ACCESS_MASK access) {
  // The generic bits are stripped first and replaced by file rights, while other bits pass
  // through. GENERIC_READ (0x80000000) becomes FILE_GENERIC_READ (0x00120089), whose lowest bit is
  // the FILE_READ_DATA that transfer() and control() test for.
  ACCESS_MASK mapped = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
  if (access & GENERIC_READ) mapped |= FILE_GENERIC_READ;
  if (access & GENERIC_WRITE) mapped |= FILE_GENERIC_WRITE;
  if (access & GENERIC_EXECUTE) mapped |= FILE_GENERIC_EXECUTE;
  if (access & GENERIC_ALL) mapped |= FILE_ALL_ACCESS;
  return mapped;
}

// One request of the application, from IRP to result. The order is build(), then registerUser(),
// copyBackTo() and the buffers as needed, then send(); finish() runs as the final step of the IRP
// and publishes the result. It must be owned by a shared_ptr, because build() calls
// shared_from_this().
class AppRequest final : public PendingIo, public std::enable_shared_from_this<AppRequest> {
 public:
  bool done() const override {
    std::lock_guard lock(M().scheduler.mutex);
    return done_;
  }
  bool wait(int64_t timeout) override {
    // The predicate reads done_ directly instead of calling done(), which would take the scheduler
    // mutex itself.
    return harnessWait(this, "the completion of a user " + what_, [this] { return done_; }, timeout);
  }
  IoResult result() const override {
    std::lock_guard lock(M().scheduler.mutex);
    return result_;
  }
  NTSTATUS dispatchStatus() const override { return dispatch_; }
  bool cancel() override {
    // Held across IoCancelIrp so that finish() on another thread cannot free the IRP between the
    // null check and its use. After finish() irp_ is null and a late cancel returns false.
    std::lock_guard<std::recursive_mutex> lock(irpMutex_);
    if (irp_ == nullptr) return false;
    return IoCancelIrp(irp_) != FALSE;
  }

  // Builds the IRP. Every request but the close holds a reference on its
  // file object until its final step.
  PIRP build(const std::shared_ptr<UserFile::Impl> &file, UCHAR major, const std::string &what) {
    what_ = what;
    PDEVICE_OBJECT top = topOfStack(file->file->DeviceObject);
    // The completion callback owns a reference to the request, so it outlives a caller that drops
    // its PendingIo before the IRP completes.
    std::shared_ptr<AppRequest> self = shared_from_this();
    PIRP irp = allocateSystemIrp(top->StackSize, IrpKind::User, [self](PIRP done) { self->finish(done); });
    irp->RequestorMode = UserMode;
    irp->Tail.Overlay.OriginalFileObject = file->file;
    irp->Tail.Overlay.Thread = &detail::self().object->thread;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->FileObject = file->file;
    // The close runs when the count is already 0. If it took a reference, the count would go to 1
    // and back to 0 in finish(), which would queue a second close of the same file.
    if (major != IRP_MJ_CLOSE) {
      std::lock_guard lock(file->mutex);
      file->references++;
      file_ = file;
    }
    top_ = top;
    irp_ = irp;
    return irp;
  }

  void registerUser(const void *address, size_t length, bool writable) {
    // A null address or zero length registers nothing. The ids are kept so that finish() can
    // withdraw exactly these ranges.
    if (address && length) memory_.push_back(M().userMemory.add(address, length, writable));
  }

  void copyBackTo(void *output, ULONG length) {
    // Only records the target; finish() does the copy, once the driver has set the final status
    // and byte count.
    copyBack_ = true;
    output_ = output;
    outputLength_ = length;
  }

  void send() {
    PIRP irp = irp_;
    // The driver may complete the request before callDriver returns, and finish() has then freed
    // the IRP. Nothing may touch it after this call; the object itself is still held by the
    // caller's shared_ptr.
    dispatch_ = callDriver(top_, irp, false);
  }

 private:
  void finish(PIRP irp) {
    auto &m = M();
    // Copied out because the IRP is freed below, before the result is published.
    IO_STATUS_BLOCK status = irp->IoStatus;
    // NT_ERROR rather than !NT_SUCCESS: a warning such as STATUS_BUFFER_OVERFLOW still delivers
    // its partial data. The copy is capped at the caller's length, so Information 40 with a
    // 16-byte output copies 16 bytes, while the result still reports 40.
    if (copyBack_ && !NT_ERROR(status.Status) && irp->AssociatedIrp.SystemBuffer && output_) {
      ULONG_PTR n = status.Information < outputLength_ ? status.Information : outputLength_;
      std::memcpy(output_, irp->AssociatedIrp.SystemBuffer, n);
    }
    if (irp->MdlAddress) {
      freeMdlChain(irp->MdlAddress);
      irp->MdlAddress = nullptr;
    }
    // The flag marks a system buffer that belongs to the I/O manager's side. It has to be freed
    // after the copy above and before the IRP that points to it.
    if (irp->AssociatedIrp.SystemBuffer && (irp->Flags & IRP_DEALLOCATE_BUFFER)) {
      m.pool.free(irp->AssociatedIrp.SystemBuffer, kTagIo, "I/O manager");
    }
    {
      std::lock_guard<std::recursive_mutex> lock(irpMutex_);
      irp_ = nullptr;
      freeSystemIrp(irp);
    }
    // From here on this request no longer makes its buffers count as user memory.
    for (uint64_t id : memory_) m.userMemory.remove(id);
    memory_.clear();
    // The request's reference goes before the caller learns of the end, so
    // that a handle closed after a synchronous request closes at once.
    if (std::shared_ptr<UserFile::Impl> file = std::move(file_)) {
      bool last;
      {
        std::lock_guard lock(file->mutex);
        last = --file->references == 0;
      }
      // closeFile() waits for a close request of its own, so it goes to a worker instead of
      // holding up the thread that completes this request.
      if (last) m.user->closeLater(std::move(file));
    }
    {
      // Status and byte count are stored under the same lock as done_, so whoever sees done_ set
      // also sees the full result. The waiter is notified after the lock is dropped.
      std::lock_guard lock(m.scheduler.mutex);
      result_.status = status.Status;
      result_.information = status.Information;
      done_ = true;
    }
    harnessNotify(this);
  }

  std::string what_;
  std::shared_ptr<UserFile::Impl> file_;  // the reference this request holds
  PDEVICE_OBJECT top_ = nullptr;
  // Recursive because cancel() holds it while calling IoCancelIrp: a cancel routine that completes
  // the IRP runs finish() on the same thread, which locks it again.
  std::recursive_mutex irpMutex_;
  PIRP irp_ = nullptr;
  bool done_ = false;
  IoResult result_;
  // Stays STATUS_PENDING until callDriver has returned in send().
  NTSTATUS dispatch_ = STATUS_PENDING;
  std::vector<uint64_t> memory_;
  bool copyBack_ = false;
  void *output_ = nullptr;
  ULONG outputLength_ = 0;
};

// A request refused before an IRP was built. It is complete from the start, so callers can wait
// for it and read its result just as for one that was sent.
std::shared_ptr<PendingIo> failed(NTSTATUS status) {
  struct Failed final : PendingIo {
    explicit Failed(NTSTATUS s) : status(s) {}
    bool done() const override { return true; }
    bool wait(int64_t) override { return true; }
    IoResult result() const override { return IoResult{status, 0}; }
    NTSTATUS dispatchStatus() const override { return status; }
    bool cancel() override { return false; }
    NTSTATUS status;
  };
  return std::make_shared<Failed>(status);
}

void *systemBuffer(ULONG size) {
  Site none;
  // A zero size is raised to one byte, so a zero-length buffered read or write still reaches the
  // driver with a system buffer.
  return M().pool.allocate(NonPagedPool, size ? size : 1, kTagIo, none, "I/O manager", false);
}

// The MDL the I/O manager builds for a direct-I/O buffer; nullptr when the
// buffer spans more pages than one MDL can describe, or none can be had.
PMDL userMdl(void *buffer, ULONG length) {
  Site none;
  PMDL mdl = allocateMdl(buffer, length, none, false);
  // Drivers expect the pages of a direct-I/O MDL to be locked already, so the flag is set here by
  // hand.
  if (mdl) mdl->MdlFlags |= MDL_PAGES_LOCKED;
  return mdl;
}

void freeSystemBuffer(void *buffer) {
  if (buffer) M().pool.free(buffer, kTagIo, "I/O manager");
}

// The buffers of a request are had before its IRP is built: a request that
// cannot have them fails with STATUS_INSUFFICIENT_RESOURCES and no driver
// sees it.
std::shared_ptr<PendingIo> transfer(const std::shared_ptr<UserFile::Impl> &file, UCHAR major,
                                    void *buffer, ULONG length) {
  if (file == nullptr || !file->open) return failed(STATUS_INVALID_HANDLE);
  const ACCESS_MASK needed = major == IRP_MJ_READ ? FILE_READ_DATA : FILE_WRITE_DATA | FILE_APPEND_DATA;
  // One of the needed bits is enough: a handle with FILE_APPEND_DATA alone may write.
  if ((file->granted & needed) == 0) return failed(STATUS_ACCESS_DENIED);
  PDEVICE_OBJECT top = topOfStack(file->file->DeviceObject);
  void *system = nullptr;
  PMDL mdl = nullptr;
  // The flags of the topmost device choose the method. Buffered wins if both flags are set; with
  // neither, or with direct I/O of zero length, the driver gets just UserBuffer.
  if (top->Flags & DO_BUFFERED_IO) {
    system = systemBuffer(length);
    if (system == nullptr) return failed(STATUS_INSUFFICIENT_RESOURCES);
  } else if ((top->Flags & DO_DIRECT_IO) && length) {
    mdl = userMdl(buffer, length);
    if (mdl == nullptr) return failed(STATUS_INSUFFICIENT_RESOURCES);
    // Seen from memory, a device read is a write: the driver stores into the caller's pages.
    if (major == IRP_MJ_READ) mdl->MdlFlags |= MDL_WRITE_OPERATION;
  }
  auto request = std::make_shared<AppRequest>();
  PIRP irp = request->build(file, major, major == IRP_MJ_READ ? "read" : "write");
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  // Read and Write have the same layout in the stack location, so filling Read serves both majors.
  next->Parameters.Read.Length = length;
  // The position is sampled here but moved by read() and write() after success. Two readAsync()
  // calls in a row, with nothing moving the position in between, therefore ask for the same
  // offset.
  next->Parameters.Read.ByteOffset.QuadPart = file->position.load();
  irp->UserBuffer = buffer;
  irp->Flags = major == IRP_MJ_READ ? IRP_READ_OPERATION : IRP_WRITE_OPERATION;
  // A read buffer is registered as writable by the driver, the source of a write as read-only.
  request->registerUser(buffer, length, major == IRP_MJ_READ);
  if (system) {
    // The data is captured before the request is sent, so a buffered write does not see later
    // changes to the caller's buffer.
    if (major == IRP_MJ_WRITE && length) std::memcpy(system, buffer, length);
    irp->AssociatedIrp.SystemBuffer = system;
    irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | (major == IRP_MJ_READ ? IRP_INPUT_OPERATION : 0);
    if (major == IRP_MJ_READ) request->copyBackTo(buffer, length);
  }
  irp->MdlAddress = mdl;
  request->send();
  return request;
}

std::shared_ptr<PendingIo> control(const std::shared_ptr<UserFile::Impl> &file, ULONG code, const void *input,
                                   ULONG inputLength, void *output, ULONG outputLength, bool raw) {
  if (file == nullptr || !file->open) return failed(STATUS_INVALID_HANDLE);
  auto &m = M();
  // The low two bits of the code, which decide below how the buffers travel.
  ULONG method = METHOD_FROM_CTL_CODE(code);
  // The access the code names is checked against the handle's before
  // anything else; FILE_ANY_ACCESS asks for none.
  const ULONG required = (code >> 14) & 3;
  // The required access sits in bits 14 and 15. For code 0x226000 the shift gives 0x89, and the
  // low two bits are 1, FILE_READ_ACCESS, so the handle needs FILE_READ_DATA. Unlike in
  // transfer(), FILE_APPEND_DATA alone does not satisfy write access here.
  if (((required & FILE_READ_ACCESS) && !(file->granted & FILE_READ_DATA)) ||
      ((required & FILE_WRITE_ACCESS) && !(file->granted & FILE_WRITE_DATA))) {
    return failed(STATUS_ACCESS_DENIED);
  }
  // Raw requests are not registered further down, so their ranges must already be known as user
  // memory. METHOD_NEITHER skips the check, and the driver receives the addresses as they were
  // given.
  if (raw && method != METHOD_NEITHER) {
    // The I/O manager probes the caller's buffers itself for these methods:
    // the output of METHOD_IN_DIRECT is read by the device, so it only has
    // to be readable.
    const bool outputWritten = method != METHOD_IN_DIRECT;
    if ((inputLength && !m.userMemory.contains(input, inputLength, false)) ||
        (outputLength && !m.userMemory.contains(output, outputLength, outputWritten))) {
      return failed(STATUS_ACCESS_VIOLATION);
    }
  }
  void *system = nullptr;
  PMDL mdl = nullptr;
  switch (method) {
    case METHOD_BUFFERED: {
      // Input and output share one buffer, sized for the larger: 8 bytes in and 64 out allocate
      // 64. The driver's output overwrites the input, and with both lengths zero there is no
      // buffer.
      ULONG size = inputLength > outputLength ? inputLength : outputLength;
      if (size) {
        system = systemBuffer(size);
        if (system == nullptr) return failed(STATUS_INSUFFICIENT_RESOURCES);
      }
      break;
    }
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
      // A null pointer with a nonzero length counts as no buffer here, both for the input and for
      // the output MDL below.
      if (input && inputLength) {
        system = systemBuffer(inputLength);
        if (system == nullptr) return failed(STATUS_INSUFFICIENT_RESOURCES);
      }
      if (output && outputLength) {
        mdl = userMdl(output, outputLength);
        if (mdl == nullptr) {
          // No request owns the system buffer yet, so finish() will not free it and it has to go
          // here.
          freeSystemBuffer(system);
          return failed(STATUS_INSUFFICIENT_RESOURCES);
        }
      }
      break;
    default:
      break;
  }
  auto request = std::make_shared<AppRequest>();
  PIRP irp = request->build(file, IRP_MJ_DEVICE_CONTROL, "device control");
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->Parameters.DeviceIoControl.IoControlCode = code;
  next->Parameters.DeviceIoControl.InputBufferLength = inputLength;
  next->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
  irp->UserBuffer = output;
  // The ranges count as user memory just for the life of this request; finish() removes them
  // again.
  if (!raw) {
    request->registerUser(input, inputLength, false);
    request->registerUser(output, outputLength, true);
  }
  switch (method) {
    case METHOD_BUFFERED:
      if (system) {
        if (input && inputLength) std::memcpy(system, input, inputLength);
        irp->AssociatedIrp.SystemBuffer = system;
        irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | (outputLength ? IRP_INPUT_OPERATION : 0);
        // Sets the upper limit for the copy; how much is really copied follows from the driver's
        // Information.
        if (outputLength) request->copyBackTo(output, outputLength);
      }
      break;
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
      if (system) {
        std::memcpy(system, input, inputLength);
        irp->AssociatedIrp.SystemBuffer = system;
        irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
      }
      // The output needs no copy-back, since the MDL describes the caller's own pages. It is null
      // when there was no output.
      irp->MdlAddress = mdl;
      break;
    default:
      next->Parameters.DeviceIoControl.Type3InputBuffer = const_cast<void *>(input);
      break;
  }
  request->send();
  return request;
}

// Sends a cleanup or close without parameters and blocks until it completes. The cleanup takes and
// drops a file reference on the way, the close does not.
NTSTATUS simple(const std::shared_ptr<UserFile::Impl> &file, UCHAR major) {
  auto request = std::make_shared<AppRequest>();
  PIRP irp = request->build(file, major, major == IRP_MJ_CLEANUP ? "cleanup" : "close");
  irp->Flags = major == IRP_MJ_CLOSE ? IRP_CLOSE_OPERATION | IRP_SYNCHRONOUS_API : 0;
  request->send();
  request->wait(-1);
  return request->result().status;
}

// Whether an open of the device may reach its stack; the object lock is
// held. A device marked delete-pending anywhere in the stack refuses it with
// STATUS_DELETE_PENDING, a stack the Plug and Play manager is removing (or a
// device that is gone) with STATUS_NO_SUCH_DEVICE.
NTSTATUS admission(ObjectState &objects, PDEVICE_OBJECT pdo) {
  DeviceRecord *record = objects.device(pdo);
  if (record == nullptr) return STATUS_NO_SUCH_DEVICE;
  // Remembered but not returned yet: a delete-pending device found in the walk takes precedence
  // over a removal.
  bool removing = record->removalUnderWay;
  int depth = 0;
  // Climbs from the PDO through the attached devices. It ends at a device without a record, and
  // the depth limit stops a chain that loops.
  for (PDEVICE_OBJECT device = pdo; device != nullptr && depth < 64; depth++) {
    DeviceRecord *onStack = objects.device(device);
    if (onStack == nullptr) break;
    if (onStack->deletePending) return STATUS_DELETE_PENDING;
    device = device->AttachedDevice;
  }
  return removing ? STATUS_NO_SUCH_DEVICE : STATUS_SUCCESS;
}

// Frees the file object and drops its reference on the device.
void releaseFile(UserFile::Impl &file) {
  auto &m = M();
  // Copied under the lock but called at the very end with no lock held, so the callback may take
  // these locks itself.
  std::function<void()> released;
  {
    std::lock_guard lock(m.objects.mutex);
    m.objects.files.erase(file.file);
    // The device may be gone before its file, so its count is touched only while the object table
    // still knows it.
    if (m.objects.device(file.file->DeviceObject)) file.file->DeviceObject->ReferenceCount--;
    released = m.fileReleased;
  }
  delete file.file;
  file.file = nullptr;
  file.open = false;
  // This can drop the reference held in closing_, so the caller must keep the Impl alive; its
  // fields are still written below.
  m.user->released(&file);
  {
    std::lock_guard lock(m.scheduler.mutex);
    file.released = true;
  }
  harnessNotify(&file);
  if (released) released();
}

// The last reference is gone: the driver is told, then the object goes.
NTSTATUS closeFile(const std::shared_ptr<UserFile::Impl> &file) {
  if (file->file == nullptr) return STATUS_INVALID_HANDLE;  // released at teardown
  NTSTATUS status = simple(file, IRP_MJ_CLOSE);
  {
    // Stored before releaseFile() sets released, so a waiter woken by the release reads the final
    // close status.
    std::lock_guard lock(M().scheduler.mutex);
    file->closeStatus = status;
  }
  releaseFile(*file);
  return status;
}

}  // namespace

// ---------------------------------------------------------------------------
// UserSpaceState
// ---------------------------------------------------------------------------
namespace emu::detail {

std::vector<std::string> UserSpaceState::interfaces(const GUID &interfaceClass) const {
  auto &m = M();
  std::lock_guard lock(m.interfaces.mutex);
  std::vector<std::string> out;
  // Disabled interfaces are left out, and the links are copied, so the result stays valid after
  // the lock is dropped.
  for (const InterfaceRecord &i : m.interfaces.interfaces) {
    if (i.enabled && std::memcmp(&i.guid, &interfaceClass, sizeof(GUID)) == 0) out.push_back(i.link);
  }
  return out;
}

NTSTATUS UserSpaceState::open(const std::string &path, UserFile &file, ACCESS_MASK access) {
  auto &m = M();
  requireIrql("open", PASSIVE_LEVEL);
  std::string rest = path;
  // At most one prefix is removed, and a name without a prefix is accepted as it is.
  for (const char *prefix : {"\\??\\", "\\\\.\\", "\\\\?\\"}) {
    if (rest.rfind(prefix, 0) == 0) {
      rest = rest.substr(std::strlen(prefix));
      break;
    }
  }
  // The name goes to the object manager as one counted string, "\??\" and
  // all; a longer one cannot be said and is refused here.
  if (4 + toU16(rest).size() > kMaxObjectNameCharacters) return STATUS_NAME_TOO_LONG;
  PDEVICE_OBJECT pdo = nullptr;
  std::string remainder;
  {
    std::lock_guard lock(m.interfaces.mutex);
    for (const InterfaceRecord &i : m.interfaces.interfaces) {
      // substr(4) skips the link's own four-character prefix, matching what was removed from the
      // path. Both sides are lowered, so case does not matter.
      std::string link = lower(i.link.substr(4));
      std::string candidate = lower(rest.substr(0, link.size()));
      if (!i.enabled || candidate != link) continue;
      // The link must end where the name ends or at a backslash. Link "dev#1" does not match
      // "dev#10", but it matches "dev#1\pipe0" and leaves "\pipe0" as the remainder.
      if (rest.size() > link.size() && rest[link.size()] != '\\') continue;
      pdo = i.pdo;
      remainder = rest.substr(link.size());
      break;
    }
  }
  if (pdo == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
  auto impl = std::make_shared<UserFile::Impl>();
  impl->path = path;
  impl->name = toU16(remainder);
  auto *fileObject = new FILE_OBJECT;
  std::memset(fileObject, 0, sizeof *fileObject);
  fileObject->Type = IO_TYPE_FILE;
  fileObject->Size = sizeof(FILE_OBJECT);
  fileObject->DeviceObject = pdo;
  impl->granted = mapFileAccess(access);
  fileObject->ReadAccess = (impl->granted & (FILE_READ_DATA | FILE_EXECUTE)) != 0;
  fileObject->WriteAccess = (impl->granted & (FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
  // FileName points into impl->name, so that string must not change while the file object exists.
  // Lengths are in bytes: "\pipe0" has 6 characters and gives 12.
  fileObject->FileName.Buffer = impl->name.empty() ? nullptr : reinterpret_cast<PWSTR>(impl->name.data());
  fileObject->FileName.Length = (USHORT)(impl->name.size() * 2);
  fileObject->FileName.MaximumLength = fileObject->FileName.Length;
  KeInitializeEvent(&fileObject->Lock, SynchronizationEvent, FALSE);
  KeInitializeEvent(&fileObject->Event, NotificationEvent, FALSE);
  InitializeListHead(&fileObject->IrpList);
  impl->file = fileObject;
  // The create request raises this to 2 and drops it back to 1 when it finishes, so its end does
  // not trigger a close.
  impl->references = 1;  // the handle's
  {
    // Admitted under the object lock that the Plug and Play manager decides
    // a removal under: once the removal of the stack is under way, or a
    // device of it is deleted, the open fails here and no driver sees it.
    std::lock_guard lock(m.objects.mutex);
    NTSTATUS refused = admission(m.objects, pdo);
    if (!NT_SUCCESS(refused)) {
      delete fileObject;
      return refused;
    }
    // Recorded in the same lock hold as the admission, so no removal can slip in between.
    // releaseFile() undoes both steps.
    m.objects.files.insert(fileObject);
    pdo->ReferenceCount++;
  }
  impl->open = true;  // for the create request itself
  auto request = std::make_shared<AppRequest>();
  PIRP irp = request->build(impl, IRP_MJ_CREATE, "create");
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  // Lives on this stack frame, which is fine because the wait below does not return before the
  // request is complete.
  IO_SECURITY_CONTEXT security{nullptr, nullptr, impl->granted, 0};
  next->Parameters.Create.SecurityContext = &security;
  // The top byte carries the disposition and the rest the options: FILE_OPEN is 1, so the value is
  // 0x01000040.
  next->Parameters.Create.Options = (FILE_OPEN << 24) | FILE_NON_DIRECTORY_FILE;
  next->Parameters.Create.ShareAccess = FILE_SHARE_READ | FILE_SHARE_WRITE;
  irp->Flags = IRP_CREATE_OPERATION | IRP_SYNCHRONOUS_API;
  request->send();
  request->wait(-1);
  NTSTATUS status = request->result().status;
  if (!NT_SUCCESS(status)) {
    // A failed create leaves no open file, so the object is released directly, without a cleanup
    // or close request.
    releaseFile(*impl);
    return status;
  }
  {
    std::lock_guard lock(mutex_);
    open_.insert(impl.get());
  }
  file = UserFile(impl);
  return status;
}

bool UserSpaceState::isUserAddress(const void *address, size_t length, bool write) const {
  return M().userMemory.contains(address, length, write);
}

void UserSpaceState::handleClosed(const std::shared_ptr<UserFile::Impl> &file) {
  std::lock_guard lock(mutex_);
  open_.erase(file.get());
  // The shared pointer keeps the file alive while requests are outstanding, even if the
  // application's UserFile is gone. released() removes it.
  closing_[file.get()] = file;
}

void UserSpaceState::closeLater(std::shared_ptr<UserFile::Impl> file) {
  // Posted under the lock, so that closeAll() cannot take the thread away
  // in between.
  std::lock_guard lock(mutex_);
  if (tornDown_) return;  // the file object went with the teardown
  // The worker is started by the first deferred close, and again if one comes after closeAll() has
  // taken it.
  if (!closer_) closer_ = std::make_unique<Worker>("I/O manager (close)", PASSIVE_LEVEL);
  closer_->post([file = std::move(file)] { closeFile(file); });
}

void UserSpaceState::released(UserFile::Impl *file) {
  std::lock_guard lock(mutex_);
  open_.erase(file);
  closing_.erase(file);
}

void UserSpaceState::closeAll() {
  // The closes already due go first; a close that becomes due meanwhile
  // gets a thread of its own again.
  for (;;) {
    std::unique_ptr<Worker> closer;
    {
      std::lock_guard lock(mutex_);
      // Taken out under the lock but drained without it, because the queued closes end in
      // released(), which needs the same mutex. tornDown_ is set only once no worker is left, in
      // the same lock hold.
      closer = std::move(closer_);
      if (!closer) {
        tornDown_ = true;
        break;
      }
    }
    closer->drain();
  }
  std::set<UserFile::Impl *> files;
  std::map<UserFile::Impl *, std::shared_ptr<UserFile::Impl>> closing;
  {
    std::lock_guard lock(mutex_);
    // Swapped into locals because releaseFile() calls released(), which locks mutex_ and erases
    // from these containers; doing that during the loops would deadlock or break the iteration.
    files.swap(open_);
    closing.swap(closing_);
  }
  for (UserFile::Impl *file : files) {
    if (!file->open) continue;
    violation(Rule::LeakHandle, "file '" + file->path + "' still open at teardown");
    releaseFile(*file);
  }
  // Closed handles whose requests never completed: those are reported as
  // IRPs never freed.
  for (auto &[raw, file] : closing) {
    // A null file object means that the file has been released already.
    if (file->file != nullptr) releaseFile(*file);
  }
}

}  // namespace emu::detail

// ---------------------------------------------------------------------------
// UserFile
// ---------------------------------------------------------------------------
namespace emu {

UserFile::UserFile() = default;
UserFile::UserFile(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
UserFile::UserFile(UserFile &&) noexcept = default;
UserFile &UserFile::operator=(UserFile &&other) noexcept {
  if (this != &other) {
    // The handle being overwritten is closed first, unless no machine is left to send the requests
    // to.
    if (impl_ && impl_->open && Machine::currentOrNull()) close();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

UserFile::~UserFile() {
  // An open handle closes itself at the end of its scope. The status is lost here, but closeFile()
  // stores that of the close request in the Impl.
  if (impl_ && impl_->open && Machine::currentOrNull()) close();
}

bool UserFile::isOpen() const { return impl_ && impl_->open; }
// Null for an empty handle and again after the release, when the FILE_OBJECT has been deleted.
PFILE_OBJECT UserFile::fileObject() const { return impl_ ? impl_->file : nullptr; }

std::shared_ptr<PendingIo> UserFile::readAsync(void *buffer, ULONG length) {
  return transfer(impl_, IRP_MJ_READ, buffer, length);
}

std::shared_ptr<PendingIo> UserFile::writeAsync(const void *buffer, ULONG length) {
  return transfer(impl_, IRP_MJ_WRITE, const_cast<void *>(buffer), length);
}

std::shared_ptr<PendingIo> UserFile::ioctlAsync(ULONG code, const void *input, ULONG inputLength,
                                                void *output, ULONG outputLength) {
  return control(impl_, code, input, inputLength, output, outputLength, false);
}

IoResult UserFile::read(void *buffer, ULONG length) {
  auto request = readAsync(buffer, length);
  request->wait(-1);
  IoResult r = request->result();
  // Advances by the bytes the driver reports, not by the length asked for: a 512-byte read that
  // returns 100 moves the position by 100. A failure leaves it alone.
  if (NT_SUCCESS(r.status) && impl_) impl_->position.fetch_add((LONGLONG)r.information);
  return r;
}

IoResult UserFile::write(const void *buffer, ULONG length) {
  auto request = writeAsync(buffer, length);
  request->wait(-1);
  IoResult r = request->result();
  if (NT_SUCCESS(r.status) && impl_) impl_->position.fetch_add((LONGLONG)r.information);
  return r;
}

IoResult UserFile::ioctl(ULONG code, const void *input, ULONG inputLength, void *output,
                         ULONG outputLength) {
  auto request = ioctlAsync(code, input, inputLength, output, outputLength);
  request->wait(-1);
  return request->result();
}

IoResult UserFile::ioctlRaw(ULONG code, const void *input, ULONG inputLength, void *output,
                            ULONG outputLength) {
  // The last argument turns on the check against user memory already registered, where ioctl()
  // registers the buffers itself.
  auto request = control(impl_, code, input, inputLength, output, outputLength, true);
  request->wait(-1);
  return request->result();
}

NTSTATUS UserFile::close() {
  if (!impl_ || !impl_->open) return STATUS_INVALID_HANDLE;
  auto &m = M();
  // Cleared before the cleanup is sent, so that new transfers and a second close() fail with
  // STATUS_INVALID_HANDLE.
  impl_->open = false;
  // CloseHandle does not look at how the cleanup ended.
  simple(impl_, IRP_MJ_CLEANUP);
  // Must come before the handle's reference is dropped. Otherwise the last request could finish
  // and release the file first, and the entry added to closing_ afterwards would stay there.
  m.user->handleClosed(impl_);
  bool last;
  {
    std::lock_guard lock(impl_->mutex);
    last = --impl_->references == 0;
  }
  // With a read still pending the count goes from 2 to 1 and the handle's close reports success;
  // the end of that read then queues the close request. Without pending requests the close runs
  // here and its status is returned.
  if (!last) return STATUS_SUCCESS;
  return closeFile(impl_);
}

bool UserFile::released() const {
  if (!impl_) return false;
  std::lock_guard lock(M().scheduler.mutex);
  return impl_->released;
}

bool UserFile::waitReleased(int64_t timeout) {
  if (!impl_) return false;
  Impl *file = impl_.get();
  // Woken by the notification in releaseFile(), which uses the same Impl address as its key.
  return harnessWait(file, "the release of file '" + file->path + "'", [file] { return file->released; },
                     timeout);
}

NTSTATUS UserFile::closeStatus() const {
  if (!impl_) return STATUS_PENDING;
  std::lock_guard lock(M().scheduler.mutex);
  return impl_->closeStatus;
}

std::string UserSpace::interfaceOf(const GUID &interfaceClass, const std::string &instancePath) const {
  if (instancePath.empty()) return {};
  auto lower = [](std::string text) {
    // The cast to unsigned char matters, since std::tolower is undefined for negative values other
    // than EOF.
    for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  std::string path = lower(instancePath);
  // Links write '#' where instance paths have backslashes, so "USB\VID_1234\5" is searched for as
  // "usb#vid_1234#5".
  std::replace(path.begin(), path.end(), '\\', '#');
  for (const std::string &link : interfaces(interfaceClass)) {
    // A substring match, since the link also holds text around the path. The first enabled match
    // is returned in its original case, and an empty string when there is none.
    if (lower(link).find(path) != std::string::npos) return link;
  }
  return {};
}

}  // namespace emu
