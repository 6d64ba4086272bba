// A printer's behaviour during a print job: the input chooses, step by step,
// how the printer answers each kind of request (answer, stall, silence, each
// after a delay), and what the application does meanwhile: writes and reads
// in flight, control requests, cancels, time passing. The job ends with a
// surprise removal or an orderly one at a point the input chooses. Every
// request must end once, with Information within its buffer; nothing may
// leak or hang, and the verifier must stay silent.
#include <fuzzer/FuzzedDataProvider.h>

#include <functional>
#include <memory>
#include <mutex>

#include "emu/threads.h"
#include "harness.h"

namespace {

emu::Reply ConsumeReply(FuzzedDataProvider &in, bool silence) {
  emu::Reply reply;
  reply.mode = static_cast<emu::ReplyMode>(in.ConsumeIntegralInRange<int>(0, silence ? 2 : 1));
  reply.delay = in.ConsumeIntegralInRange<int64_t>(0, 50) * fuzz::kMillisecond;
  return reply;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  return fuzz::Run([&](fuzz::Session &s) {
    // The print monitor's read time-out in milliseconds (0: none).
    s.machine().registry().setDword(fuzz::kMonitorKey, "ReadTimeout",
                                    in.ConsumeIntegralInRange<uint32_t>(0, 60));
    emu::PrinterDescription description;
    // How the start's requests are answered: stalls and delays (a printer
    // silent at start is the bus's time-out to handle, not this job's).
    const size_t shaped = in.ConsumeIntegralInRange<size_t>(0, 3);
    for (size_t i = 0; i < shaped; i++) {
      auto request = in.ConsumeIntegralInRange<size_t>(0, emu::kPrinterRequestCount - 1);
      description.replies[request] = ConsumeReply(in, false);
    }
    emu::Devnode &node = s.pnp().plug(description);
    if (node.state() != emu::DevnodeState::Started) return;
    emu::Printer &printer = node.usbDevice()->printer();
    printer.update([](emu::PrinterDescription &d) { d.replies = {}; });

    const std::string link = s.InterfaceLink(node);
    emu::UserFile files[3];
    const char *suffix[3] = {"", "\\0", "\\1"};
    for (int i = 0; i < 3; i++) {
      if (s.machine().user().open(link + suffix[i], files[i]) != STATUS_SUCCESS) {
        fuzz::Fail("open of the printer");
      }
    }
    // Every request goes out from an application thread of its own, as a
    // program's synchronous call: a control request the printer does not
    // answer keeps its caller waiting, not the script.
    struct Job {
      std::mutex lock;
      std::shared_ptr<emu::PendingIo> io;
      std::vector<uint8_t> buffer;
      ULONG length = 0;
      std::string problem;
      std::unique_ptr<emu::SystemThread> thread;
    };
    std::vector<std::unique_ptr<Job>> jobs;
    auto start = [&](std::function<std::shared_ptr<emu::PendingIo>(Job &)> send) {
      auto job = std::make_unique<Job>();
      Job *j = job.get();
      j->thread = std::make_unique<emu::SystemThread>("app", [j, send] {
        std::shared_ptr<emu::PendingIo> io = send(*j);
        {
          std::lock_guard<std::mutex> hold(j->lock);
          j->io = io;
        }
        io->wait();
        emu::IoResult r = io->result();
        if (NT_SUCCESS(r.status) && r.information > j->length) j->problem = "Information too large";
      });
      jobs.push_back(std::move(job));
      return j;
    };
    auto cancel = [](Job &job) {
      std::lock_guard<std::mutex> hold(job.lock);
      if (job.io) (void)job.io->cancel();
    };
    bool unplugged = false;
    bool removeAtEnd = false;
    int steps = 0;
    while (!unplugged && !removeAtEnd && in.remaining_bytes() > 0 && steps++ < 32) {
      switch (in.ConsumeIntegralInRange<int>(0, 7)) {
        case 0:
        case 1: {  // the printer changes how it answers one kind of request
          auto request = static_cast<emu::PrinterRequest>(
              in.ConsumeIntegralInRange<int>(0, emu::kPrinterRequestCount - 1));
          printer.setReply(request, ConsumeReply(in, true));
          break;
        }
        case 2: {  // a write of the job
          const ULONG length = in.ConsumeIntegralInRange<ULONG>(0, 9000);
          start([&files, length](Job &j) {
            j.length = length;
            j.buffer.assign(length + 1, 0x37);
            return files[1].writeAsync(j.buffer.data(), length);
          });
          break;
        }
        case 3: {  // a read of the printer's answer
          const ULONG length = in.ConsumeIntegralInRange<ULONG>(0, 700);
          if (in.ConsumeBool()) {
            printer.pushInMessage(in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 130)));
          }
          start([&files, length](Job &j) {
            j.length = length;
            j.buffer.assign(length + 1, 0);
            return files[2].readAsync(j.buffer.data(), length);
          });
          break;
        }
        case 4: {  // a control request
          const ULONG code =
              fuzz::kControlCodes[in.ConsumeIntegralInRange<size_t>(0, fuzz::kControlCodeCount - 1)];
          const ULONG length = in.ConsumeIntegralInRange<ULONG>(0, 600);
          const int handle = in.ConsumeIntegralInRange<int>(0, 2);
          start([&files, code, length, handle](Job &j) {
            j.length = length;
            j.buffer.assign(length + 1, 0);
            return files[handle].ioctlAsync(code, nullptr, 0, j.buffer.data(), length);
          });
          break;
        }
        case 5: {  // the program cancels one
          if (jobs.empty()) break;
          cancel(*jobs[in.ConsumeIntegralInRange<size_t>(0, jobs.size() - 1)]);
          break;
        }
        case 6:  // time passes
          s.machine().clock().advance(in.ConsumeIntegralInRange<int64_t>(1, 200) * fuzz::kMillisecond);
          break;
        case 7:  // the printer goes: pulled out, or removed once the handles close
          if (in.ConsumeBool()) {
            unplugged = true;
            NTSTATUS status = s.pnp().unplug(node);
            if (!NT_SUCCESS(status)) fuzz::Fail("unplug: " + emu::statusName(status));
          } else {
            removeAtEnd = true;
          }
          break;
      }
    }
    // The end of the job: the printer answers again and the program cancels
    // what is still out. A request the printer left unanswered on the wire
    // (a silent control transfer is not cancellable) ends when the printer
    // is pulled out; one that outlives that is a hang.
    if (!unplugged) printer.update([](emu::PrinterDescription &d) { d.replies = {}; });
    // A request whose dispatch routine still runs has nothing to cancel yet:
    // cancel a few times over.
    bool ended = false;
    for (int round = 0; round < 3 && !ended; round++) {
      ended = true;
      for (auto &job : jobs) {
        if (!job->thread->join(fuzz::kSecond)) {
          cancel(*job);
          ended = false;
        }
      }
    }
    if (!ended && !unplugged) {
      unplugged = true;
      NTSTATUS status = s.pnp().unplug(node);
      if (!NT_SUCCESS(status)) fuzz::Fail("unplug: " + emu::statusName(status));
    }
    for (auto &job : jobs) {
      if (!job->thread->join(30 * fuzz::kSecond)) fuzz::Fail("a request never ended");
      if (!job->problem.empty()) fuzz::Fail(job->problem);
    }
    jobs.clear();
    for (emu::UserFile &file : files) file.close();
    for (emu::UserFile &file : files) {
      if (!file.waitReleased(30 * fuzz::kSecond)) fuzz::Fail("a handle was never released");
    }
    if (!unplugged) {
      NTSTATUS removed = s.pnp().remove(node);
      if (!NT_SUCCESS(removed)) fuzz::Fail("remove: " + emu::statusName(removed));
    }
  });
}
