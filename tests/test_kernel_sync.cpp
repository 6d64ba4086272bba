// Events, waits and time-outs on the emulated clock, spin locks, system
// threads and the deadlock watchdog.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "emu/machine.h"
#include "machine_fixture.h"

namespace {

using emu::kMillisecond;
using emu::kSecond;
using emu::Rule;
using emu::testing::MachineTest;

class SyncTest : public MachineTest {};

LARGE_INTEGER relative(int64_t units) {
  LARGE_INTEGER t;
  t.QuadPart = -units;
  return t;
}

// ---------------------------------------------------------------------------
// Clock and timed waits
// ---------------------------------------------------------------------------
TEST_F(SyncTest, TimedWaitEndsAfterItsTimeOnTheEmulatedClock) {
  KEVENT never;
  KeInitializeEvent(&never, NotificationEvent, FALSE);
  int64_t start = machine().clock().now();
  LARGE_INTEGER timeout = relative(2 * kSecond);
  EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
  EXPECT_EQ(machine().clock().now() - start, 2 * kSecond);
}

TEST_F(SyncTest, AbsoluteTimeOutIsSystemTime) {
  KEVENT never;
  KeInitializeEvent(&never, NotificationEvent, FALSE);
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  LARGE_INTEGER deadline;
  deadline.QuadPart = now.QuadPart + 300 * kMillisecond;
  EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &deadline), STATUS_TIMEOUT);
  LARGE_INTEGER after;
  KeQuerySystemTime(&after);
  EXPECT_EQ(after.QuadPart - now.QuadPart, 300 * kMillisecond);
  EXPECT_EQ((int64_t)KeQueryInterruptTime(), machine().clock().now());
}

TEST_F(SyncTest, ZeroTimeOutPollsWithoutWaiting) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  LARGE_INTEGER zero = relative(0);
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
  KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
  EXPECT_EQ(machine().clock().now(), 0);
}

// A signal that comes before the time-out ends the wait at its own time.
TEST_F(SyncTest, SignalBeforeTheTimeOutWins) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  emu::Worker timer("timer", DISPATCH_LEVEL);
  timer.postAfter(700 * kMillisecond, [&] { KeSetEvent(&event, IO_NO_INCREMENT, FALSE); });
  LARGE_INTEGER timeout = relative(kSecond);
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
  EXPECT_EQ(machine().clock().now(), 700 * kMillisecond);
}

TEST_F(SyncTest, DelayAndAdvanceMoveTheClock) {
  LARGE_INTEGER interval = relative(5 * kMillisecond);
  EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &interval), STATUS_SUCCESS);
  EXPECT_EQ(machine().clock().now(), 5 * kMillisecond);
  machine().clock().advance(kSecond);
  EXPECT_EQ(machine().clock().now(), kSecond + 5 * kMillisecond);
  LARGE_INTEGER ticks;
  KeQueryTickCount(&ticks);
  EXPECT_EQ(ticks.QuadPart * KeQueryTimeIncrement() / kMillisecond, 1000);
}

// With a real clock scale the time-out takes its scaled real time.
class ScaledClock : public MachineTest {
 protected:
  emu::MachineOptions options() const override {
    emu::MachineOptions o = emu::testing::deterministicOptions();
    o.clockScale = 0.001;
    o.skipIdleTime = false;
    return o;
  }
};

TEST_F(ScaledClock, TimeOutFollowsTheScaledClock) {
  KEVENT never;
  KeInitializeEvent(&never, NotificationEvent, FALSE);
  LARGE_INTEGER timeout = relative(2 * kSecond);  // two milliseconds of real time
  EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
  EXPECT_GE(machine().clock().now(), 2 * kSecond);
}

// ---------------------------------------------------------------------------
// Event kinds
// ---------------------------------------------------------------------------
struct EventCase {
  const char *name;
  EVENT_TYPE type;
  int wokenBySet;        // of two waiters
  LONG stateAfterWakes;  // signal state once the waiters have run
  // Cleared right after the set, before the waiters can run: a set satisfies
  // every thread waiting at that moment, and the clear takes none of those
  // wakes back. (The state afterwards depends on who ran first.)
  bool clearAtOnce = false;
};

class EventKind : public SyncTest, public ::testing::WithParamInterface<EventCase> {};

TEST_P(EventKind, SetWakesAsItsKindSays) {
  const EventCase &c = GetParam();
  KEVENT event;
  KeInitializeEvent(&event, c.type, FALSE);
  std::atomic<int> woken{0};
  std::vector<std::unique_ptr<emu::SystemThread>> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.push_back(std::make_unique<emu::SystemThread>("waiter", [&] {
      LARGE_INTEGER timeout = relative(kSecond);
      if (KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS) woken++;
    }));
  }
  // Both waiters block; the idle skip would run them into their time-out,
  // so the set comes from a timer due long before.
  emu::Worker timer("timer", DISPATCH_LEVEL);
  timer.postAfter(kMillisecond, [&] {
    EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 0);
    if (c.clearAtOnce) KeClearEvent(&event);
  });
  for (auto &w : waiters) w->join();
  EXPECT_EQ(woken.load(), c.wokenBySet);
  if (!c.clearAtOnce) {
    EXPECT_EQ(KeReadStateEvent(&event), c.stateAfterWakes);
  }
}

INSTANTIATE_TEST_SUITE_P(Sync, EventKind,
                         ::testing::Values(EventCase{"Notification", NotificationEvent, 2, 1},
                                           EventCase{"NotificationClearedAtOnce", NotificationEvent,
                                                     2, 0, true},
                                           EventCase{"Synchronization", SynchronizationEvent, 1, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(SyncTest, EventRoutinesReturnThePreviousState) {
  KEVENT event;
  KeInitializeEvent(&event, SynchronizationEvent, TRUE);
  EXPECT_EQ(KeReadStateEvent(&event), 1);
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(KeReadStateEvent(&event), 0);  // a satisfied wait resets it
  EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 0);
  EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 1);
  EXPECT_EQ(KeResetEvent(&event), 1);
  EXPECT_EQ(KeResetEvent(&event), 0);
}

// ---------------------------------------------------------------------------
// Spin locks and IRQL
// ---------------------------------------------------------------------------
TEST_F(SyncTest, SpinLockRaisesToDispatchAndExcludesOtherThreads) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  long counter = 0;
  auto work = [&] {
    for (int i = 0; i < 2000; ++i) {
      KIRQL old;
      KeAcquireSpinLock(&lock, &old);
      EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
      long seen = counter;
      counter = seen + 1;
      KeReleaseSpinLock(&lock, old);
    }
  };
  {
    emu::SystemThread a("a", work);
    emu::SystemThread b("b", work);
    work();
  }
  EXPECT_EQ(counter, 6000);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

// ---------------------------------------------------------------------------
// System threads
// ---------------------------------------------------------------------------
struct ThreadContext {
  KEVENT go;
  int ran = 0;
};

VOID NTAPI ThreadBody(PVOID context) {
  auto *c = static_cast<ThreadContext *>(context);
  KeWaitForSingleObject(&c->go, Executive, KernelMode, FALSE, nullptr);
  c->ran++;
  PsTerminateSystemThread(STATUS_SUCCESS);
  c->ran++;  // never reached
}

TEST_F(SyncTest, SystemThreadObjectIsSignalledWhenTheThreadEnds) {
  ThreadContext context;
  KeInitializeEvent(&context.go, NotificationEvent, FALSE);
  HANDLE handle = nullptr;
  ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, ThreadBody, &context),
            STATUS_SUCCESS);
  PVOID thread = nullptr;
  ASSERT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
  LARGE_INTEGER zero = relative(0);
  EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
  KeSetEvent(&context.go, IO_NO_INCREMENT, FALSE);
  EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(context.ran, 1);
  ObDereferenceObject(thread);
  EXPECT_EQ(ZwClose(handle), STATUS_INVALID_HANDLE);
}

TEST_F(SyncTest, ThreadCreationCanBeMadeToFail) {
  machine().faults().add(emu::FaultRule::nthCall("PsCreateSystemThread", 1));
  HANDLE handle = nullptr;
  ThreadContext context;
  KeInitializeEvent(&context.go, NotificationEvent, TRUE);
  EXPECT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, ThreadBody, &context),
            STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(machine().faults().calls("PsCreateSystemThread"), 1u);
}

// ---------------------------------------------------------------------------
// Deadlock watchdog
// ---------------------------------------------------------------------------
TEST_F(SyncTest, WatchdogReportsADeadlockInsteadOfHanging) {
  KEVENT a, b;
  KeInitializeEvent(&a, NotificationEvent, FALSE);
  KeInitializeEvent(&b, NotificationEvent, FALSE);
  bool threadGaveUp = false;
  emu::SystemThread other("other", [&] {
    try {
      KeWaitForSingleObject(&b, Executive, KernelMode, FALSE, nullptr);
    } catch (const emu::DeadlockError &) {
      threadGaveUp = true;
    }
  });
  // Each waits for what only the other would set.
  EXPECT_THROW(KeWaitForSingleObject(&a, Executive, KernelMode, FALSE, nullptr), emu::DeadlockError);
  other.join();
  EXPECT_TRUE(threadGaveUp);
  ASSERT_EQ(machine().verifier().count(Rule::Deadlock), 1u);
  std::string report = machine().verifier().all().back().message;
  EXPECT_NE(report.find("'other'"), std::string::npos) << report;
  EXPECT_NE(report.find("'test'"), std::string::npos) << report;
  EXPECT_NE(report.find("notification event"), std::string::npos) << report;
  EXPECT_EQ(machine().verifier().expect(Rule::Deadlock), 1u);
}

TEST_F(SyncTest, WatchdogSeesThreadsSpinningOnAHeldLock) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KEVENT never;
  KeInitializeEvent(&never, NotificationEvent, FALSE);
  KIRQL old;
  KeAcquireSpinLock(&lock, &old);
  bool spinnerGaveUp = false;
  emu::SystemThread spinner("spinner", [&] {
    KIRQL o;
    try {
      KeAcquireSpinLock(&lock, &o);
      KeReleaseSpinLock(&lock, o);
    } catch (const emu::DeadlockError &) {
      spinnerGaveUp = true;
      KeLowerIrql(PASSIVE_LEVEL);
    }
  });
  KeReleaseSpinLock(&lock, old);  // nothing else would free the spinner...
  spinner.join();
  EXPECT_FALSE(spinnerGaveUp);    // ...so it got the lock
  KeAcquireSpinLock(&lock, &old);
  emu::SystemThread second("second", [&] {
    KIRQL o;
    try {
      KeAcquireSpinLock(&lock, &o);
      KeReleaseSpinLock(&lock, o);
    } catch (const emu::DeadlockError &) {
      spinnerGaveUp = true;
      KeLowerIrql(PASSIVE_LEVEL);
    }
  });
  // Now the holder waits while holding the lock: nobody can go on.
  EXPECT_THROW(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr), emu::DeadlockError);
  KeReleaseSpinLock(&lock, old);
  second.join();
  EXPECT_TRUE(spinnerGaveUp);
  EXPECT_EQ(machine().verifier().expect(Rule::Deadlock), 1u);
  EXPECT_EQ(machine().verifier().expect(Rule::SpinLockHeldInWait), 1u);
  EXPECT_EQ(machine().verifier().expect(Rule::IrqlWaitAtDispatch), 1u);
}

// The error each stuck wait throws is what the watchdog saw: every thread in
// its wait (the one that throws among them) and the routine that waits, so a
// program that catches it can say who waited on what.
TEST_F(SyncTest, DeadlockErrorShowsEveryThreadInItsWait) {
  KEVENT a, b;
  KeInitializeEvent(&a, NotificationEvent, FALSE);
  KeInitializeEvent(&b, NotificationEvent, FALSE);
  std::string otherMessage;
  emu::SystemThread other("other", [&] {
    try {
      KeWaitForSingleObject(&b, Executive, KernelMode, FALSE, nullptr);
    } catch (const emu::DeadlockError &e) {
      otherMessage = e.what();
    }
  });
  std::string ownMessage;
  try {
    KeWaitForSingleObject(&a, Executive, KernelMode, FALSE, nullptr);
  } catch (const emu::DeadlockError &e) {
    ownMessage = e.what();
  }
  other.join();
  for (const std::string &message : {ownMessage, otherMessage}) {
    EXPECT_NE(message.find("thread 'test' IRQL 0 waits on notification event"), std::string::npos)
        << message;
    EXPECT_NE(message.find("thread 'other' IRQL 0 waits on notification event"), std::string::npos)
        << message;
    EXPECT_EQ(message.find("running"), std::string::npos) << message;
    // The routine that waits is named.
    EXPECT_NE(message.find(" in SyncTest_DeadlockErrorShowsEveryThreadInItsWait_Test::TestBody"),
              std::string::npos)
        << message;
  }
  EXPECT_EQ(machine().verifier().expect(Rule::Deadlock), 1u);
}

// A driver that starts a short-lived system thread per request starts
// thousands in a long run; each one that has ended must give its host
// thread back, or a 32-bit process runs out of address space for stacks.
TEST_F(SyncTest, ThousandsOfSystemThreadsOneAfterAnotherCanBeStarted) {
  for (int i = 0; i < 1500; i++) {
    ThreadContext context;
    KeInitializeEvent(&context.go, NotificationEvent, TRUE);
    HANDLE handle = nullptr;
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                   ThreadBody, &context),
              STATUS_SUCCESS)
        << "thread " << i;
    PVOID thread = nullptr;
    ASSERT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread,
                                        nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    ObDereferenceObject(thread);
    EXPECT_EQ(context.ran, 1);
  }
}

}  // namespace
