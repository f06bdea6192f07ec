#include "avahi/watch.h"

namespace avahi {

namespace {

// Avahi's server and entry group states, as StateChanged reports them.
constexpr std::int32_t kRegistering = 1;
constexpr std::int32_t kRunning = 2;
constexpr std::int32_t kEstablished = 2;
constexpr std::int32_t kCollision = 3;
constexpr std::int32_t kFailure = 4;

// What a daemon that leaves, or one that takes its place, leaves of the record: nothing. Its group, and whatever
// it said of its server and its host name, went with it.
Watch Forget(Watch watch) {
  return Watch{.lost = watch.lost};
}

Watch Lose(Watch watch, char const* why) {
  if (watch.lost == nullptr) watch.lost = why;  // the first reason is the one to tell
  return watch;
}

}  // namespace

Watch Next(Watch watch, Report const& report) noexcept {
  if (!report.authentic) return watch;
  switch (report.topic) {
    case Topic::kDaemonGone:
      // A restart, a crash or an upgrade: routine. The record is published again once a daemon runs.
      watch = Forget(watch);
      watch.ownerless = true;
      return watch;
    case Topic::kDaemonCame:
      // Whether it runs yet is for it to say: what the bus tells is only that it owns the name.
      watch = Forget(watch);
      watch.newcomer = true;
      return watch;
    case Topic::kServerState:
      // A state sent before the names were read is already in them; but once the round began on the daemon
      // running again, a state that follows came after that, and the names read may still be registering.
      if (!report.current && !watch.resumed) return watch;
      // A collision comes with the daemon picking another host name, and registering follows every new one;
      // either way the published names go stale until the daemon runs again.
      if (report.state == kRegistering || report.state == kCollision) {
        watch.renamed = true;
        watch.running = false;
        watch.established = false;
      } else if (report.state == kRunning) {
        watch.running = true;
      } else if (report.state == kFailure) {
        return Lose(watch, kServerFailed);
      }
      return watch;
    case Topic::kGroupState:
      // A freed group's path names no group of ours, so its reports never come as authentic. What is left: the
      // group about to be freed for a rename, and states sent before the names were read, speak of names no longer
      // published.
      if (!report.current || watch.renamed) return watch;
      if (report.state == kCollision) {
        // Another device's record holds the name: ours must yield and take another, not be given up.
        watch.collided = true;
        watch.established = false;
        return watch;
      }
      if (report.state == kFailure) return Lose(watch, kGroupFailed);
      // Uncommitted or registering again: what was established is being probed anew.
      watch.established = report.state == kEstablished;
      return watch;
  }
  return watch;
}

Watch Next(Watch watch, Step step) noexcept {
  switch (step) {
    case Step::kNamesRead:
      // Whatever the daemon reported before it answered is in the names it gave: the round starts anew.
      return Watch{.running = watch.running,
                   .resumed = watch.resumed,
                   .ownerless = watch.ownerless,
                   .newcomer = watch.newcomer,
                   .lost = watch.lost};
    case Step::kResumed:
      watch.resumed = true;
      watch.newcomer = false;  // it told us it runs: nothing is left to ask
      return watch;
    case Step::kEstablishmentTold:
      watch.established = false;  // told once
      return watch;
    case Step::kGroupMade:
      watch.collided = false;
      watch.established = false;
      return watch;
    case Step::kStateAsked:
      watch.newcomer = false;
      return watch;
  }
  return watch;
}

}  // namespace avahi
