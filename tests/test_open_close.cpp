// Open and close of handles on the function device: which pipe a file name
// binds, what an empty name, a number outside the pipe table or a device
// without a pipe table gives, how OpenPipeCount and PipeOpenFlags follow
// several handles through opens, closes and the pipe abort of a surprise
// removal, and the gate while a query-stop or query-remove is accepted.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "printer_fixture.h"

namespace {

using vodevuza::test::kOutPipe;
using vodevuza::test::PrinterFixture;
using vodevuza::test::RecordOf;

emu::PrinterDescription PrinterNamed(const std::string &serial) {
  emu::PrinterDescription description;
  description.strings[2] = serial;
  return description;
}

// The built-in printer with bulk endpoints added until its interface has
// `pipes` pipes (OUT and IN in turn, endpoint numbers 3, 4, 5 ...).
emu::PrinterDescription PrinterWithPipes(size_t pipes, const std::string &serial) {
  emu::PrinterDescription description = PrinterNamed(serial);
  std::vector<emu::EndpointDescription> &endpoints =
      description.configuration.interfaces[0].endpoints;
  for (size_t i = endpoints.size(); i < pipes; i++) {
    emu::EndpointDescription endpoint;
    endpoint.address = static_cast<std::uint8_t>((i + 1) | (i % 2 == 1 ? 0x80 : 0x00));
    endpoints.push_back(endpoint);
  }
  return description;
}

// A file object of the test's own, for names the application side cannot
// produce (it always puts a backslash after the interface path) and for
// calls that bypass the I/O manager.
class OwnFile {
 public:
  explicit OwnFile(const std::string &name) : name_(emu::widen(name)) {
    file_.Type = IO_TYPE_FILE;
    file_.Size = sizeof(FILE_OBJECT);
    file_.FileName.Buffer = name_.empty() ? nullptr : reinterpret_cast<PWSTR>(name_.data());
    file_.FileName.Length = static_cast<USHORT>(name_.size() * sizeof(WCHAR));
    file_.FileName.MaximumLength = file_.FileName.Length;
  }
  OwnFile(const OwnFile &) = delete;
  OwnFile &operator=(const OwnFile &) = delete;
  PFILE_OBJECT get() { return &file_; }

 private:
  std::u16string name_;
  FILE_OBJECT file_{};
};

NTSTATUS NTAPI StopAtCompletion(PDEVICE_OBJECT, PIRP, PVOID context) {
  static_cast<emu::Event *>(context)->set();
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends a create or close for the file object to the top of the stack, as
// the I/O manager would, and returns the status it was completed with. The
// dispatch routine must return that same status (create and close are never
// left pending).
NTSTATUS SendFileRequest(PDEVICE_OBJECT top, UCHAR major, PFILE_OBJECT file) {
  PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = major;
  next->FileObject = file;
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  emu::Event done;
  IoSetCompletionRoutine(irp, StopAtCompletion, &done, TRUE, TRUE, TRUE);
  NTSTATUS dispatched = IoCallDriver(top, irp);
  done.wait();
  NTSTATUS status = irp->IoStatus.Status;
  EXPECT_EQ(dispatched, status) << "dispatch returned another status than it completed with";
  EXPECT_EQ(irp->IoStatus.Information, 0u);
  IoFreeIrp(irp);
  return status;
}

// CfkOpen itself, on a request that never goes through the dispatch routine
// (and so past no gate).
NTSTATUS OpenDirectly(PDEVICE_OBJECT fdo, PFILE_OBJECT file) {
  PIRP irp = IoAllocateIrp(1, FALSE);
  IoSetNextIrpStackLocation(irp);
  PIO_STACK_LOCATION here = IoGetCurrentIrpStackLocation(irp);
  here->MajorFunction = IRP_MJ_CREATE;
  here->DeviceObject = fdo;
  here->FileObject = file;
  NTSTATUS status = CfkOpen(fdo, irp);
  IoFreeIrp(irp);
  return status;
}

// The pipe flags of the current table, as a string of 0 and 1.
std::string FlagsOf(PCFK_CORE core) {
  std::string flags;
  for (ULONG i = 0; i < core->Interface->NumberOfPipes; i++) {
    flags += core->PipeOpenFlags[i] != 0 ? '1' : '0';
  }
  return flags;
}

//
// Names.
//

class OpenCloseTest : public PrinterFixture {
 protected:
  bool PlugAtSetUp() const override { return false; }
};

struct NameCase {
  const char *name;
  bool ownFile;  // sent with a file object of the test's own
  long pipe;     // the pipe the name selects; -1: none (empty name)
};

// Every name is opened while another handle holds pipe 0, so a close that
// lowered the count for a handle that holds no pipe shows.
TEST_F(OpenCloseTest, TheNameSelectsThePipeAndANumberOutsideTheTableBindsNothing) {
  const NameCase names[] = {
      {"", false, -1},
      {"\\", false, 0},        // no digit after the first character
      {"\\ABC", false, 0},
      {"\\PIPE1", false, 1},
      {"\\3a1", false, 1},     // the last run of digits counts
      {"\\PIPE12X", false, 12},
      {"\\12", false, 12},
      {"12", true, 2},         // the first character is never a digit of the number
      {"12", false, 12},       // through the application side this is "\12"
      {"\\PIPE4294967297", false, 1},  // wraps modulo 2^32
  };
  const struct {
    size_t pipes;
    const char *serial;
  } printers[] = {{2, "VDZN0002"}, {13, "VDZN0013"}};

  for (const auto &p : printers) {
    emu::Devnode &node = Plug(PrinterWithPipes(p.pipes, p.serial));
    ASSERT_EQ(node.state(), emu::DevnodeState::Started);
    PCFK_CORE core = &RecordOf(node.fdo())->Core;
    ASSERT_EQ(core->Interface->NumberOfPipes, p.pipes);
    emu::UserFile holder;
    ASSERT_EQ(OpenPipe(node, kOutPipe, holder), STATUS_SUCCESS);
    const std::string idle = "1" + std::string(p.pipes - 1, '0');
    ASSERT_EQ(core->OpenPipeCount, 1u);

    for (const NameCase &c : names) {
      SCOPED_TRACE(std::to_string(p.pipes) + " pipes, name '" + c.name + "'" +
                   (c.ownFile ? " (own file object)" : ""));
      const bool inTable = c.pipe < 0 || static_cast<size_t>(c.pipe) < p.pipes;
      const NTSTATUS expected = inTable ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
      std::string opened = idle;
      if (c.pipe >= 0 && inTable) opened[static_cast<size_t>(c.pipe)] = '1';
      const ULONG openedCount = c.pipe >= 0 && inTable ? 2u : 1u;

      if (c.ownFile) {
        OwnFile file(c.name);
        // Whatever the file object held before, a failed bind leaves none.
        file.get()->FsContext = &core->Interface->Pipes[0];
        EXPECT_EQ(SendFileRequest(node.fdo(), IRP_MJ_CREATE, file.get()), expected);
        EXPECT_EQ(file.get()->FsContext, inTable && c.pipe >= 0
                                             ? static_cast<PVOID>(&core->Interface->Pipes[c.pipe])
                                             : nullptr);
        EXPECT_EQ(core->OpenPipeCount, openedCount);
        EXPECT_EQ(FlagsOf(core), opened);
        // The close comes even for the failed open: it must change nothing.
        EXPECT_EQ(SendFileRequest(node.fdo(), IRP_MJ_CLOSE, file.get()), STATUS_SUCCESS);
      } else {
        emu::UserFile file;
        std::string path = InterfaceLink(node);
        if (c.name[0] != '\0') path += std::string(c.name[0] == '\\' ? "" : "\\") + c.name;
        EXPECT_EQ(machine().user().open(path, file), expected);
        EXPECT_EQ(file.isOpen(), inTable);
        if (file.isOpen()) {
          EXPECT_EQ(file.fileObject()->FsContext,
                    c.pipe < 0 ? nullptr : static_cast<PVOID>(&core->Interface->Pipes[c.pipe]));
        }
        EXPECT_EQ(core->OpenPipeCount, openedCount);
        EXPECT_EQ(FlagsOf(core), opened);
        if (c.pipe < 0) {
          // A handle bound to no pipe cannot write, small or staged.
          std::vector<uint8_t> data = Pattern(CFK_CHUNK_SIZE + 1);
          EXPECT_EQ(file.write(data.data(), 10).status, STATUS_INVALID_HANDLE);
          EXPECT_EQ(file.write(data.data(), static_cast<ULONG>(data.size())).status,
                    STATUS_INVALID_HANDLE);
          EXPECT_EQ(model().receivedByteCount(), 0u);
        }
        if (file.isOpen()) {
          EXPECT_EQ(file.close(), STATUS_SUCCESS);
        }
      }
      EXPECT_EQ(core->OpenPipeCount, 1u);
      EXPECT_EQ(FlagsOf(core), idle);
    }
    EXPECT_EQ(holder.close(), STATUS_SUCCESS);
    EXPECT_EQ(core->OpenPipeCount, 0u);
    EXPECT_EQ(pnp().remove(node), STATUS_SUCCESS);
  }
}

// A device object that was never configured has no pipe table. Its gate
// keeps every create away; CfkOpen called past the gate still refuses to
// bind a pipe, and a close is served all the same. The stack of the failed
// start is kept so the device object can be reached.
class UnconfiguredTest : public OpenCloseTest {
 protected:
  void ConfigureManager(emu::PnpManagerOptions &options) const override {
    options.removeAfterFailedStart = false;
  }
};

TEST_F(UnconfiguredTest, ADeviceWithoutAPipeTableBindsNoPipe) {
  emu::PrinterDescription description = PrinterNamed("VDZNOCFG");
  description.reply(emu::PrinterRequest::ConfigurationDescriptor).mode = emu::ReplyMode::Stall;
  emu::Devnode &node = Plug(description);
  ASSERT_EQ(node.state(), emu::DevnodeState::StartFailed);
  ASSERT_NE(node.fdo(), nullptr);
  PCFK_CORE core = &RecordOf(node.fdo())->Core;
  ASSERT_EQ(core->Interface, nullptr);
  ASSERT_EQ(core->PipeOpenFlags, nullptr);
  const LONG idleCount = core->PendingIoCount;

  for (long pipe : {-1L, 0L}) {
    emu::UserFile file;
    EXPECT_EQ(OpenPipe(node, pipe, file), STATUS_DELETE_PENDING) << pipe;
    EXPECT_FALSE(file.isOpen());
  }

  const struct {
    const char *name;
    NTSTATUS expected;
  } cases[] = {
      {"", STATUS_SUCCESS},  // no pipe asked for: nothing to bind
      {"\\0", STATUS_INVALID_PARAMETER},
      {"\\PIPE12X", STATUS_INVALID_PARAMETER},  // no table: not the out-of-range status
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    OwnFile file(c.name);
    EXPECT_EQ(OpenDirectly(node.fdo(), file.get()), c.expected);
    EXPECT_EQ(file.get()->FsContext, nullptr);
    EXPECT_EQ(SendFileRequest(node.fdo(), IRP_MJ_CLOSE, file.get()), STATUS_SUCCESS);
    EXPECT_EQ(core->OpenPipeCount, 0u);
    EXPECT_EQ(core->PendingIoCount, idleCount);
  }
  EXPECT_EQ(pnp().remove(node), STATUS_SUCCESS);
  EXPECT_EQ(node.fdo(), nullptr);
}

//
// Several handles on the pipes.
//

// A sequence of steps, separated by spaces:
//   "A0+"  handle A opens pipe 0      "A+"  handle A opens with an empty name
//   "A-"   handle A closes            "X"   the printer is pulled out
// An open after "X" is refused. After every step OpenPipeCount must be the
// number of handles bound to a pipe that was not aborted, and a pipe's flag
// set exactly while such a handle is bound to it.
struct HandleSequence {
  const char *steps;
};

std::ostream &operator<<(std::ostream &out, const HandleSequence &s) { return out << s.steps; }

class HandleSequences : public OpenCloseTest,
                        public ::testing::WithParamInterface<HandleSequence> {};

TEST_P(HandleSequences, CountIsZeroExactlyWhenNoHandleUsesAPipe) {
  emu::Devnode &node = Plug(PrinterNamed("VDZSEQ"));
  ASSERT_EQ(node.state(), emu::DevnodeState::Started);
  PCFK_CORE core = &RecordOf(node.fdo())->Core;

  struct Handle {
    emu::UserFile file;
    long pipe = -1;
  };
  std::map<char, Handle> handles;
  bool unplugged = false;

  std::istringstream steps(GetParam().steps);
  std::string step;
  while (steps >> step) {
    SCOPED_TRACE("after " + step);
    const char name = step[0];
    if (step == "X") {
      ASSERT_EQ(pnp().unplug(node), STATUS_SUCCESS);
      unplugged = true;
    } else if (step.back() == '+') {
      Handle &h = handles[name];
      ASSERT_FALSE(h.file.isOpen()) << "the table opens an open handle";
      h.pipe = step.size() > 2 ? std::stol(step.substr(1, step.size() - 2)) : -1;
      NTSTATUS status = OpenPipe(node, h.pipe, h.file);
      EXPECT_EQ(status, unplugged ? STATUS_DELETE_PENDING : STATUS_SUCCESS);
      if (!h.file.isOpen()) handles.erase(name);
    } else {
      ASSERT_EQ(step.back(), '-');
      ASSERT_EQ(handles.count(name), 1u) << "the table closes a handle it did not open";
      EXPECT_EQ(handles[name].file.close(), STATUS_SUCCESS);
      handles.erase(name);
    }

    // After the pull-out the record goes with the last handle.
    if (unplugged && handles.empty()) break;
    ULONG bound = 0;
    std::string flags = "00";
    for (const auto &[_, h] : handles) {
      if (h.pipe >= 0 && !unplugged) {
        bound++;
        flags[static_cast<size_t>(h.pipe)] = '1';
      }
    }
    EXPECT_EQ(core->OpenPipeCount, bound);
    EXPECT_EQ(FlagsOf(core), flags);
  }

  for (auto &[_, h] : handles) EXPECT_EQ(h.file.close(), STATUS_SUCCESS);
  if (unplugged) {
    pnp().settle();
    EXPECT_EQ(node.state(), emu::DevnodeState::Removed);
  } else {
    EXPECT_EQ(core->OpenPipeCount, 0u);
    EXPECT_EQ(pnp().remove(node), STATUS_SUCCESS);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Orders, HandleSequences,
    ::testing::Values(HandleSequence{"A0+ B0+ A- B-"}, HandleSequence{"A0+ B0+ B- A-"},
                      HandleSequence{"A0+ A- B0+ B-"}, HandleSequence{"A0+ B0+ A- B- A0+ A-"},
                      HandleSequence{"A0+ B0+ C0+ B- A- C-"}, HandleSequence{"A0+ B0+ A- C0+ B- C-"},
                      HandleSequence{"A0+ B1+ C0+ A- B- C-"}, HandleSequence{"E+ A0+ E- A-"},
                      HandleSequence{"A0+ E+ A- E-"}, HandleSequence{"A0+ B0+ X A- B-"},
                      HandleSequence{"A0+ B0+ X B- A-"}, HandleSequence{"A0+ B0+ A- X B-"},
                      HandleSequence{"A0+ X B0+ A-"}, HandleSequence{"A0+ B1+ C0+ B- X A- C-"},
                      HandleSequence{"E+ A0+ X A- E-"}, HandleSequence{"E+ X E-"}),
    [](const ::testing::TestParamInfo<HandleSequence> &info) {
      std::string name;
      for (const char *p = info.param.steps; *p != '\0'; ++p) {
        if (*p == '+') name += "Open";
        else if (*p == '-') name += "Close";
        else if (*p != ' ') name += *p;
      }
      return name;
    });

//
// The gate while a query is accepted.
//

class QueryGateTest : public PrinterFixture {
 protected:
  void ConfigureManager(emu::PnpManagerOptions &options) const override {
    // The handles opened before the query stay open through it.
    options.vetoOpenHandles = false;
  }
};

TEST_F(QueryGateTest, CreateIsRefusedAndCloseServedWhileAQueryIsAccepted) {
  struct Query {
    const char *name;
    NTSTATUS (emu::PnpManager::*ask)(emu::Devnode &);
    NTSTATUS (emu::PnpManager::*cancel)(emu::Devnode &);
  };
  const Query queries[] = {
      {"query-stop", &emu::PnpManager::queryStop, &emu::PnpManager::cancelStop},
      {"query-remove", &emu::PnpManager::queryRemove, &emu::PnpManager::cancelRemove},
  };
  PCFK_CORE core = &record()->Core;

  for (const Query &q : queries) {
    SCOPED_TRACE(q.name);
    emu::UserFile pipe = OpenPipe(kOutPipe);
    emu::UserFile writer = OpenPipe(kOutPipe);
    emu::UserFile control = OpenPipe(-1);
    ASSERT_EQ(core->OpenPipeCount, 2u);
    model().clearReceived();

    ASSERT_EQ((pnp().*q.ask)(printer()), STATUS_SUCCESS);
    for (long name : {-1L, 0L, 1L}) {
      emu::UserFile refused;
      EXPECT_EQ(OpenPipe(printer(), name, refused), STATUS_DELETE_PENDING) << name;
      EXPECT_FALSE(refused.isOpen());
    }
    EXPECT_EQ(Write(writer, std::string("held back")).status, STATUS_DELETE_PENDING);
    EXPECT_EQ(model().receivedByteCount(), 0u);
    EXPECT_EQ(pipe.close(), STATUS_SUCCESS);
    EXPECT_EQ(core->OpenPipeCount, 1u);
    EXPECT_EQ(control.close(), STATUS_SUCCESS);
    EXPECT_EQ(core->OpenPipeCount, 1u);
    EXPECT_EQ(writer.close(), STATUS_SUCCESS);
    EXPECT_EQ(core->OpenPipeCount, 0u);
    EXPECT_EQ(FlagsOf(core), "00");

    ASSERT_EQ((pnp().*q.cancel)(printer()), STATUS_SUCCESS);
    emu::UserFile again = OpenPipe(kOutPipe);
    EXPECT_EQ(core->OpenPipeCount, 1u);
    EXPECT_EQ(Write(again, std::string("let go")).status, STATUS_SUCCESS);
    EXPECT_EQ(ReceivedText(), "let go");
    EXPECT_EQ(again.close(), STATUS_SUCCESS);
    EXPECT_EQ(core->OpenPipeCount, 0u);
  }
}

// A handle opened before a rebalance is bound to the earlier pipe table. Its
// close must not release the handle that a later open bound to the same pipe
// number of the new table: that pipe stays open and counted until its own
// handle closes (the pipe abort at removal and self-suspend go by the count).
TEST_F(QueryGateTest, ClosingAHandleOfAnEarlierStartLeavesTheNewTableAlone) {
  PCFK_CORE core = &record()->Core;
  emu::UserFile before = OpenPipe(kOutPipe);
  ASSERT_EQ(core->OpenPipeCount, 1u);

  ASSERT_EQ(pnp().rebalance(printer()), STATUS_SUCCESS);
  ASSERT_EQ(core->OpenPipeCount, 0u) << "a new start begins with a table no handle uses";

  emu::UserFile after = OpenPipe(kOutPipe);
  ASSERT_EQ(core->OpenPipeCount, 1u);
  EXPECT_EQ(before.close(), STATUS_SUCCESS);
  EXPECT_EQ(core->OpenPipeCount, 1u);
  EXPECT_EQ(FlagsOf(core), "10");

  EXPECT_EQ(Write(after, std::string("still bound")).status, STATUS_SUCCESS);
  EXPECT_EQ(ReceivedText(), "still bound");
  EXPECT_EQ(after.close(), STATUS_SUCCESS);
  EXPECT_EQ(core->OpenPipeCount, 0u);
  EXPECT_EQ(FlagsOf(core), "00");
}

}  // namespace
