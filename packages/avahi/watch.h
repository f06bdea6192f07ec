#pragma once

#include <cstdint>

namespace avahi {

// What a report is about.
enum class Topic {
  kServerState,  // the daemon's Server.StateChanged
  kGroupState,   // the daemon's EntryGroup.StateChanged for our group
  kDaemonGone,   // the bus's NameOwnerChanged: the daemon we follow gave up its name
  kDaemonCame,   // the bus's NameOwnerChanged: another daemon took the name
};

// One signal as the client read it, with what it checked of its sender and its place in time.
struct Report {
  Topic topic;
  // From the one sender that speaks for it: the daemon that made our group (about our group, for a group state),
  // or the bus itself for its name's owner. Any other local peer may send us anything.
  bool authentic;
  // Sent after the daemon answered the GetHostName that gave the names now published, or the GetState that told its
  // state. Always true for the bus's reports. Reports are taken in the order the daemon sent them.
  bool current;
  std::int32_t state;  // the state reported, for kServerState and kGroupState
};

// What the client knows of the daemon while the publication lasts.
struct Watch {
  bool renamed = false;        // the daemon has taken another host name since the published names were read
  bool running = false;        // the daemon's latest server state is running
  bool established = false;    // news: the daemon reports the group of the current names established
  // News: the network holds the service's name for another device's record, so the group collided; the service
  // goes on under the next free name.
  bool collided = false;
  // The published names were read after the daemon reported running again after a rename: from then on whatever
  // it reports is news, however it is numbered.
  bool resumed = false;
  // The daemon's bus name has no owner: the daemon we followed left, and no other took its place yet. Nothing of
  // the daemon's is called meanwhile, as a call to the name could make the bus start one an admin just stopped.
  bool ownerless = false;
  // Another daemon took the name, and its server state is yet to be asked. Its group is none of ours.
  bool newcomer = false;
  char const* lost = nullptr;  // why the record can no longer be kept true; once set, for good
};

// What the client itself did that changes what it knows.
enum class Step {
  kNamesRead,          // the daemon answered GetHostName: a round of publishing starts on the names it gave
  kResumed,            // with no group, the daemon was seen running (again, or a newcomer): a resumed round follows
  kEstablishmentTold,  // the holder was told the group is established
  kGroupMade,          // a fresh group was made: what the freed one reported is done with
  kStateAsked,         // the newcomer was asked for its server state, which comes in as a report of its own
};

// `watch` after `report`. Every rule for what a signal means to the published record is here.
Watch Next(Watch watch, Report const& report) noexcept;

// `watch` after the client's own `step`: with the rules above, the client's whole state machine.
Watch Next(Watch watch, Step step) noexcept;

// Why holding ends, as the fatal line tells it.
inline constexpr char kServerFailed[] = "the daemon's server failed";
inline constexpr char kGroupFailed[] = "the daemon failed to publish the service";

}  // namespace avahi
