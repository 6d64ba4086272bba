// vodevuza-bench: the driver's performance figures, each a ratio measured in
// one run so that it holds on a busy machine (scripts/bench runs it, prints
// the table with the goals and writes the JSON).
//
//   vodevuza-bench [--size=full|quick|tiny] [Google Benchmark flags]
//
// Every benchmark runs once (one iteration) and reports its figures as
// counters:
//   wire/<speed>/<writer>   ratio: payload bytes / emulated bus time / wire limit
//   cpu/driver_over_bare_bus ratio: wall-clock bytes/s through the whole stack
//                           over the same URB stream sent straight to the bus
//   memory/write_64k        pool high-water of one 64 KiB write, by tag
//   memory/job/<size>       pool high-water and peak RSS of a whole job
//   scaling                 aggregate wall-clock throughput of 1, 2, 4, 8
//                           printers at once over that of one
//   latency/<speed>         a 1-byte write's emulated time, in microseconds
//   callgrind/write_64k     64 KiB writes with the instrumentation of
//                           callgrind switched on around them (scripts/bench
//                           --callgrind runs it under valgrind)
//   callgrind/bare_64k      the same bytes as the bare bus's URB stream, 16
//                           transfers of 4096 bytes per 64 KiB
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define BENCH_CALLGRIND_START() CALLGRIND_START_INSTRUMENTATION
#define BENCH_CALLGRIND_STOP() CALLGRIND_STOP_INSTRUMENTATION
#else
#define BENCH_CALLGRIND_START() ((void)0)
#define BENCH_CALLGRIND_STOP() ((void)0)
#endif

#include "cfk.h"
#include "emu/threads.h"
#include "stack_rig.h"
#include "urb_stream.h"

namespace {

using emu::UsbSpeed;

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;
constexpr std::uint64_t GiB = 1024 * MiB;

struct Sizes {
  std::uint64_t wireJob = 64 * MiB;
  std::uint64_t cpuJob = 64 * MiB;
  std::uint64_t scalingJob = 64 * MiB;
  std::vector<std::pair<std::string, std::uint64_t>> memoryJobs{
      {"1KiB", KiB}, {"1MiB", MiB}, {"64MiB", 64 * MiB}, {"1GiB", GiB}};
  int callgrindWrites = 16;
};

Sizes sizesFor(const std::string &size) {
  Sizes s;
  if (size == "quick") {
    s.wireJob = 8 * MiB;
    s.cpuJob = 16 * MiB;
    s.scalingJob = 8 * MiB;
    s.memoryJobs = {{"1KiB", KiB}, {"1MiB", MiB}, {"64MiB", 64 * MiB}};
  } else if (size == "tiny") {
    s.wireJob = 64 * KiB;
    s.cpuJob = 64 * KiB;
    s.scalingJob = 64 * KiB;
    s.memoryJobs = {{"1KiB", KiB}, {"64KiB", 64 * KiB}};
    s.callgrindWrites = 1;
  }
  return s;
}

// Bulk payload the wire carries at most, in bytes per second: 19 packets of
// 64 bytes per 1 ms frame at full speed, 13 of 512 per 125 us microframe at
// high speed.
double wireLimit(UsbSpeed speed) {
  return speed == UsbSpeed::High ? 13.0 * 512 * 8000 : 19.0 * 64 * 1000;
}

const char *speedName(UsbSpeed speed) { return speed == UsbSpeed::High ? "high" : "full"; }

double seconds(std::int64_t emulated) { return static_cast<double>(emulated) / emu::kSecond; }

// The bus's log of transfers is a debugging aid of the emulation: kept short,
// so that it does not count as memory the job takes.
emu::UsbBusOptions plainBus() {
  emu::UsbBusOptions options;
  options.transferLogCapacity = 256;
  return options;
}

emu::UsbBusOptions timedBus(std::int64_t turnaround = 0) {
  emu::UsbBusOptions options = plainBus();
  options.timing = true;
  options.turnaround = turnaround;
  return options;
}

// A machine per benchmark run, with the verifier's end checks: a run whose
// machine reports anything is an error, not a figure.
bool finishClean(benchmark::State &state, emu::Machine &machine) {
  std::string report = machine.finish();
  if (report.empty()) return true;
  std::fprintf(stderr, "emulation verifier:\n%s", report.c_str());
  state.SkipWithError("the emulation's verifier reported a fault");
  return false;
}

// Peak resident set size of the process in bytes; clearPeakRss() starts it
// again from the current size (Linux), after handing back the heap memory the
// benchmarks before freed.
std::uint64_t peakRss() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}
void clearPeakRss() {
  malloc_trim(0);
  std::ofstream refs("/proc/self/clear_refs");
  refs << "5";
}

std::string tagName(std::uint32_t tag) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
    text.push_back(c >= 0x21 && c < 0x7F ? c : '_');
  }
  return text;
}

// --- 1. wire ratio -----------------------------------------------------------

enum class Writer { Driver64k, Driver64kOverlapped, Driver4k, Peer8k, Peer8kTurnaround };

void wireRatio(benchmark::State &state, UsbSpeed speed, Writer writer, std::uint64_t job) {
  for (auto _ : state) {
    emu::Machine machine(bench::benchMachineOptions());
    double bytes = 0;
    std::int64_t busTime = 0;
    bool ok = false;
    if (writer == Writer::Peer8k || writer == Writer::Peer8kTurnaround) {
      // 30 us of software turnaround: an interrupt, a DPC and a completion
      // routine on a real machine.
      bench::BareBus bus(speed, timedBus(writer == Writer::Peer8kTurnaround ? 300 : 0));
      const bench::StreamResult r = bus.ready() ? bus.stream(job, 8192, 1) : bench::StreamResult{};
      ok = r.ok;
      bytes = static_cast<double>(r.bytes);
      busTime = r.busTime;
    } else {
      bench::StackRig rig(speed, timedBus());
      if (rig.ready()) {
        const ULONG size = writer == Writer::Driver4k ? 4096 : 64 * 1024;
        const unsigned outstanding = writer == Writer::Driver64kOverlapped ? 2 : 1;
        const bench::JobResult r = bench::writeJob(rig.port(0), job, size, outstanding);
        ok = r.ok;
        bytes = static_cast<double>(r.bytes);
        busTime = r.busTime;
      }
    }
    if (!finishClean(state, machine)) return;
    if (!ok || busTime <= 0) {
      state.SkipWithError("the job did not reach the printer whole");
      return;
    }
    state.counters["ratio"] = bytes / seconds(busTime) / wireLimit(speed);
    state.counters["bus_s"] = seconds(busTime);
    state.counters["bytes"] = bytes;
  }
}

// --- 2. CPU cost -------------------------------------------------------------
// The printers keep what they receive here (a copy is cheaper than the hash,
// which would weigh on the bare bus's side most).

void cpuCost(benchmark::State &state, std::uint64_t job) {
  for (auto _ : state) {
    double stackRate = 0;
    double bareRate = 0;
    {
      emu::Machine machine(bench::benchMachineOptions());
      {
        bench::BareBus bus(UsbSpeed::High, plainBus(), true);
        if (!bus.ready()) return state.SkipWithError("the bare bus did not configure");
        auto start = std::chrono::steady_clock::now();
        const bench::StreamResult r = bus.stream(job, 4096, 16);
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!r.ok) return state.SkipWithError("the bare bus stream failed");
        bareRate = static_cast<double>(r.bytes) / wall;
      }
      if (!finishClean(state, machine)) return;
    }
    {
      emu::Machine machine(bench::benchMachineOptions());
      {
        bench::StackRig rig(UsbSpeed::High, plainBus(), 1, true);
        if (!rig.ready()) return state.SkipWithError("the printer did not start");
        auto start = std::chrono::steady_clock::now();
        const bench::JobResult r = bench::writeJob(rig.port(0), job, 64 * 1024, 1);
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!r.ok) return state.SkipWithError("the job did not reach the printer whole");
        stackRate = static_cast<double>(r.bytes) / wall;
      }
      if (!finishClean(state, machine)) return;
    }
    state.counters["ratio"] = stackRate / bareRate;
    state.counters["driver_MBps"] = stackRate / 1e6;
    state.counters["bare_bus_MBps"] = bareRate / 1e6;
  }
}

// --- 3. memory ---------------------------------------------------------------

void memoryOneWrite(benchmark::State &state) {
  for (auto _ : state) {
    emu::Machine machine(bench::benchMachineOptions());
    {
      bench::StackRig rig(UsbSpeed::High, timedBus());
      if (!rig.ready()) return state.SkipWithError("the printer did not start");
      // What one chunk costs: its IRP (a location for the driver's
      // completion routine on top of the stack below), its URB and its
      // partial MDL, which the driver sizes for the whole write.
      const double chunkIrp = IoSizeOfIrp(rig.fdo(0)->StackSize);
      const double urb = sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
      const double mdl = sizeof(MDL) + (64 * 1024 / PAGE_SIZE + 1) * sizeof(ULONG_PTR);
      const double table = (64 * 1024 / CFK_CHUNK_SIZE + 1) * sizeof(CFK_STAGED_CHUNK);
      machine.resetPoolHighWater();
      const emu::PoolHighWater idle = machine.poolHighWater();
      const bench::JobResult r = bench::writeJob(rig.port(0), 64 * 1024, 64 * 1024, 1);
      if (!r.ok) return state.SkipWithError("the write did not reach the printer whole");
      const emu::PoolHighWater mark = machine.poolHighWater();
      state.counters["pool_bytes"] = static_cast<double>(mark.total.bytes - idle.total.bytes);
      state.counters["pool_allocations"] =
          static_cast<double>(mark.total.allocations - idle.total.allocations);
      state.counters["goal_bytes"] = 16 * (chunkIrp + urb + mdl) + table;
      for (const auto &[tag, usage] : mark.byTag) {
        const auto before = idle.byTag.find(tag);
        const emu::PoolUsage base = before == idle.byTag.end() ? emu::PoolUsage{} : before->second;
        if (usage.bytes == base.bytes && usage.allocations == base.allocations) continue;
        state.counters["tag_" + tagName(tag) + "_bytes"] = static_cast<double>(usage.bytes - base.bytes);
        state.counters["tag_" + tagName(tag) + "_allocations"] =
            static_cast<double>(usage.allocations - base.allocations);
      }
    }
    if (!finishClean(state, machine)) return;
  }
}

void memoryJob(benchmark::State &state, std::uint64_t job) {
  for (auto _ : state) {
    emu::Machine machine(bench::benchMachineOptions());
    {
      bench::StackRig rig(UsbSpeed::High, timedBus());
      if (!rig.ready()) return state.SkipWithError("the printer did not start");
      machine.resetPoolHighWater();
      const std::size_t idle = machine.poolHighWater().total.bytes;
      clearPeakRss();
      std::uint64_t hash = 0;
      const bench::JobResult r = bench::writeJob(rig.port(0), job, 64 * 1024, 1, &hash);
      const std::uint64_t rss = peakRss();
      if (!r.ok || rig.device(0).printer().receivedHash() != hash) {
        return state.SkipWithError("the job did not reach the printer whole");
      }
      state.counters["pool_bytes"] = static_cast<double>(machine.poolHighWater().total.bytes - idle);
      state.counters["rss_bytes"] = static_cast<double>(rss);
    }
    if (!finishClean(state, machine)) return;
  }
}

// --- 4. scaling --------------------------------------------------------------

void scaling(benchmark::State &state, std::uint64_t job) {
  for (auto _ : state) {
    double single = 0;
    for (unsigned printers : {1u, 2u, 4u, 8u}) {
      emu::Machine machine(bench::benchMachineOptions());
      double rate = 0;
      {
        bench::StackRig rig(UsbSpeed::High, plainBus(), printers, true);
        if (!rig.ready()) return state.SkipWithError("a printer did not start");
        std::vector<bench::JobResult> results(printers);
        auto start = std::chrono::steady_clock::now();
        {
          std::vector<std::unique_ptr<emu::SystemThread>> writers;
          for (unsigned i = 0; i < printers; ++i) {
            writers.push_back(std::make_unique<emu::SystemThread>(
                "writer", [&, i] { results[i] = bench::writeJob(rig.port(i), job, 64 * 1024, 1); }));
          }
          for (auto &writer : writers) writer->join();
        }
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        for (const bench::JobResult &r : results) {
          if (!r.ok) return state.SkipWithError("a job did not reach its printer whole");
        }
        rate = static_cast<double>(job) * printers / wall;
      }
      if (!finishClean(state, machine)) return;
      if (printers == 1) single = rate;
      state.counters["x" + std::to_string(printers)] = rate / single;
      state.counters["MBps_" + std::to_string(printers)] = rate / 1e6;
    }
    state.counters["cores"] = std::thread::hardware_concurrency();
  }
}

// --- 5. latency --------------------------------------------------------------

void latency(benchmark::State &state, UsbSpeed speed) {
  for (auto _ : state) {
    emu::Machine machine(bench::benchMachineOptions());
    {
      bench::StackRig rig(speed, timedBus());
      if (!rig.ready()) return state.SkipWithError("the printer did not start");
      const bench::JobResult r = bench::writeJob(rig.port(0), 1, 1, 1);
      if (!r.ok) return state.SkipWithError("the byte did not reach the printer");
      state.counters["us"] = static_cast<double>(r.busTime) / emu::kMicrosecond;
    }
    if (!finishClean(state, machine)) return;
  }
}

// --- instructions per 64 KiB write -------------------------------------------

void callgrindWrites(benchmark::State &state, int writes) {
  for (auto _ : state) {
    emu::Machine machine(bench::benchMachineOptions());
    {
      bench::StackRig rig(UsbSpeed::High, plainBus(), 1, true);
      if (!rig.ready()) return state.SkipWithError("the printer did not start");
      const std::vector<std::uint8_t> data = bench::jobBuffer(64 * 1024, 1);
      bench::writeJob(rig.port(0), data, 4 * 64 * 1024, 64 * 1024, 1);  // warm
      BENCH_CALLGRIND_START();
      const bench::JobResult r = bench::writeJob(
          rig.port(0), data, 64 * 1024 * static_cast<std::uint64_t>(writes), 64 * 1024, 1);
      BENCH_CALLGRIND_STOP();
      if (!r.ok) return state.SkipWithError("the writes did not reach the printer whole");
      state.counters["writes"] = writes;
    }
    if (!finishClean(state, machine)) return;
  }
}

// The bare bus's side of the CPU figure, counted the same way: what the
// emulated bus and printer cost for the bytes of `writes` 64 KiB writes.
void callgrindBare(benchmark::State &state, int writes) {
  for (auto _ : state) {
    emu::Machine machine(bench::benchMachineOptions());
    {
      bench::BareBus bus(UsbSpeed::High, plainBus(), true);
      if (!bus.ready()) return state.SkipWithError("the bare bus did not configure");
      bus.stream(4 * 64 * 1024, 4096, 16);  // warm
      BENCH_CALLGRIND_START();
      const bench::StreamResult r = bus.stream(64 * 1024 * static_cast<std::uint64_t>(writes), 4096, 16);
      BENCH_CALLGRIND_STOP();
      if (!r.ok) return state.SkipWithError("the bare bus stream failed");
      state.counters["writes"] = writes;
    }
    if (!finishClean(state, machine)) return;
  }
}

void add(const std::string &name, std::function<void(benchmark::State &)> body) {
  benchmark::RegisterBenchmark(name.c_str(), [body](benchmark::State &state) { body(state); })
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}

}  // namespace

int main(int argc, char **argv) {
  std::string size = "full";
  std::vector<char *> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--size=", 7) == 0) {
      size = argv[i] + 7;
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (size != "full" && size != "quick" && size != "tiny") {
    std::fprintf(stderr, "vodevuza-bench: --size is full, quick or tiny\n");
    return 2;
  }
  const Sizes sizes = sizesFor(size);

  // The memory figures first, while the process holds no memory freed by the
  // large jobs of the others.
  add("memory/write_64k", memoryOneWrite);
  for (const auto &[name, bytes] : sizes.memoryJobs) {
    const std::uint64_t job = bytes;
    add("memory/job/" + name, [=](benchmark::State &s) { memoryJob(s, job); });
  }
  for (UsbSpeed speed : {UsbSpeed::High, UsbSpeed::Full}) {
    const std::string prefix = std::string("wire/") + speedName(speed) + "/";
    const std::pair<const char *, Writer> writers[] = {
        {"driver_64k", Writer::Driver64k},
        {"driver_64k_overlapped", Writer::Driver64kOverlapped},
        {"driver_4k", Writer::Driver4k},
        {"peer_8k", Writer::Peer8k},
        {"peer_8k_turnaround", Writer::Peer8kTurnaround}};
    for (const auto &[name, writer] : writers) {
      add(prefix + name, [=](benchmark::State &s) { wireRatio(s, speed, writer, sizes.wireJob); });
    }
  }
  add("cpu/driver_over_bare_bus", [=](benchmark::State &s) { cpuCost(s, sizes.cpuJob); });
  add("scaling", [=](benchmark::State &s) { scaling(s, sizes.scalingJob); });
  for (UsbSpeed speed : {UsbSpeed::High, UsbSpeed::Full}) {
    add(std::string("latency/") + speedName(speed), [=](benchmark::State &s) { latency(s, speed); });
  }
  add("callgrind/write_64k",
      [=](benchmark::State &s) { callgrindWrites(s, sizes.callgrindWrites); });
  add("callgrind/bare_64k", [=](benchmark::State &s) { callgrindBare(s, sizes.callgrindWrites); });

  int count = static_cast<int>(rest.size());
  benchmark::Initialize(&count, rest.data());
  if (benchmark::ReportUnrecognizedArguments(count, rest.data())) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
