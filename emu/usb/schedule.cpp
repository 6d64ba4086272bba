// The host controller's schedule in emulated time (the bus timing model).
//
// Time is cut into frames: 1 ms at full speed, 125 us microframes at high
// speed. Each has room for a fixed number of packets (19 of 64 bytes, 13 of
// 512 bytes), which go to the pipes that have packets waiting, one packet at
// a time and in turn (round robin over the pipes of every device of that
// speed on the bus). A pipe sends its transfers in order, the next one's
// packets right after the last packet of the one before, in the same frame.
// A transfer picked up during a frame starts in the next one; it completes at
// the end of the frame of its last packet, and its completion routine runs
// the bus's turnaround later.
//
// Frames are decided lazily: a frame is fixed once emulated time has passed
// its start (work that arrives at the very start of a frame still joins it),
// and a timer is set for the end of the next frame in which a transfer
// completes. docs/usb-schedule.md has the formulas.
#include <algorithm>
#include <limits>

#include "bus_core.h"
#include "emu/machine.h"

namespace emu::usb {

namespace {

// The transfers of one pipe that are on the wire, in order.
struct Lane {
  std::pair<unsigned, unsigned> key;  // port number, endpoint address
  Port* port = nullptr;
  Pipe* pipe = nullptr;
  std::vector<PendingUrb*> entries;
  std::vector<std::uint32_t> left;  // packets still to go, per entry
  std::size_t current = 0;          // the first entry with packets to go
};

std::int64_t framesUntil(std::int64_t time, std::int64_t frameLength) {
  return (time + frameLength - 1) / frameLength;  // the first frame starting at or after time
}

}  // namespace

Schedule& BusCore::scheduleFor(const Port& port) { return port.highSpeed ? highSpeed : fullSpeed; }

void BusCore::schedule(Port& port, Pipe& /*pipe*/, const std::shared_ptr<PendingUrb>& entry,
                       std::uint32_t packets) {
  Schedule& frames = scheduleFor(port);
  const std::int64_t now = Machine::current().clock().now();
  // What began before the transfer came is decided without it.
  advanceSchedule(frames, now);
  entry->onSchedule = true;
  entry->packetsLeft = packets;
  entry->eligibleFrame = std::max(framesUntil(now, frames.frameLength), frames.committed);
  advanceSchedule(frames, now);
}

std::optional<std::int64_t> BusCore::runFrames(Schedule& frames, std::int64_t untilFrame,
                                               bool commit) {
  std::vector<Lane> lanes;
  for (auto& port : ports) {
    if (port->highSpeed != frames.highSpeed) continue;
    for (Pipe* pipe : port->allPipes()) {
      Lane lane;
      for (const auto& entry : pipe->queue) {
        if (!entry->onSchedule || entry->completing) continue;
        lane.entries.push_back(entry.get());
        lane.left.push_back(entry->packetsLeft);
      }
      if (lane.entries.empty()) continue;
      lane.key = {port->number, pipe->endpoint};
      lane.port = port.get();
      lane.pipe = pipe;
      lanes.push_back(std::move(lane));
    }
  }
  std::sort(lanes.begin(), lanes.end(),
            [](const Lane& a, const Lane& b) { return a.key < b.key; });
  std::pair<unsigned, unsigned> lastServed = frames.cursor;
  std::optional<std::int64_t> completedIn;
  std::int64_t frame = frames.committed;

  // The transfer ends in `frame`, and with it those behind it that had
  // nothing to send (they failed without reaching the device).
  auto completeCurrent = [&](Lane& lane) {
    for (;;) {
      PendingUrb* entry = lane.entries[lane.current];
      if (commit) {
        entry->packetsLeft = 0;
        entry->completing = true;
        entry->completeAt = (frame + 1) * frames.frameLength + options.turnaround;
        armTimer(*lane.port, *lane.pipe, entry->completeAt);
      }
      ++lane.current;
      if (lane.current == lane.entries.size() || lane.left[lane.current] != 0) break;
    }
    completedIn = frame;
  };
  auto busy = [&](const Lane& lane) {
    return lane.current < lane.entries.size() &&
           lane.entries[lane.current]->eligibleFrame <= frame;
  };

  while (frame < untilFrame) {
    // Something that had nothing to send and nothing before it ends now.
    for (Lane& lane : lanes) {
      if (busy(lane) && lane.left[lane.current] == 0) completeCurrent(lane);
    }
    std::vector<std::size_t> active;
    std::int64_t nextEligible = std::numeric_limits<std::int64_t>::max();
    for (std::size_t i = 0; i < lanes.size(); ++i) {
      if (lanes[i].current == lanes[i].entries.size()) continue;
      if (busy(lanes[i])) {
        active.push_back(i);
      } else {
        nextEligible = std::min(nextEligible, lanes[i].entries[lanes[i].current]->eligibleFrame);
      }
    }
    if (active.empty()) {
      if (completedIn && !commit) break;
      if (nextEligible == std::numeric_limits<std::int64_t>::max()) {
        frame = untilFrame;
        break;
      }
      frame = std::min(nextEligible, untilFrame);
      continue;
    }
    // Round robin, one packet a turn, from the pipe after the one served last.
    std::size_t turn = 0;
    while (turn < active.size() && lanes[active[turn]].key <= lastServed) ++turn;
    if (turn == active.size()) turn = 0;
    std::uint32_t slots = frames.slots;
    while (slots > 0 && !active.empty()) {
      Lane& lane = lanes[active[turn]];
      std::uint32_t& left = lane.left[lane.current];
      // Alone on the bus, a pipe takes what it can at once.
      const std::uint32_t take = active.size() == 1 ? std::min(slots, left) : 1;
      left -= take;
      slots -= take;
      lastServed = lane.key;
      if (left == 0) completeCurrent(lane);
      if (busy(lane)) {
        turn = (turn + 1) % active.size();
      } else {
        active.erase(active.begin() + static_cast<std::ptrdiff_t>(turn));
        if (turn == active.size()) turn = 0;
      }
    }
    ++frame;
    if (completedIn && !commit) break;
  }
  if (commit) {
    for (Lane& lane : lanes) {
      for (std::size_t i = lane.current; i < lane.entries.size(); ++i)
        lane.entries[i]->packetsLeft = lane.left[i];
    }
    frames.committed = std::max(frames.committed, frame);
    frames.cursor = lastServed;
  }
  return completedIn;
}

void BusCore::advanceSchedule(Schedule& frames, std::int64_t now) {
  const std::int64_t started = framesUntil(now, frames.frameLength);
  if (started > frames.committed) runFrames(frames, started, true);
  // The end of the next frame in which something completes, if nothing new
  // comes before.
  const std::optional<std::int64_t> next =
      runFrames(frames, std::numeric_limits<std::int64_t>::max() / 2, false);
  if (!next) return;
  const std::int64_t at = (*next + 1) * frames.frameLength;
  if (frames.tickPosted && frames.tickAt <= at && frames.tickAt >= now) return;
  postTickAt(frames, at);
}

void BusCore::postTickAt(Schedule& frames, std::int64_t at) {
  if (shuttingDown_ || !worker) return;
  frames.tickPosted = true;
  frames.tickAt = at;
  Schedule* target = &frames;
  worker->postAt(at, [this, target, at] {
    std::lock_guard lock(mutex);
    if (target->tickAt == at) target->tickPosted = false;
    advanceSchedule(*target, Machine::current().clock().now());
  });
}

}  // namespace emu::usb
