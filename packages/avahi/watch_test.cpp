#include "avahi/watch.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace {

using avahi::Report;
using avahi::Step;
using avahi::Topic;
using avahi::Watch;

constexpr Watch kHolding{};
constexpr Watch kEstablished{.established = true};
constexpr Watch kRunningEstablished{.running = true, .established = true};
constexpr Watch kRenamed{.renamed = true};
constexpr Watch kRenamedRunning{.renamed = true, .running = true};
constexpr Watch kLost{.lost = avahi::kServerFailed};
constexpr Watch kResumed{.running = true, .resumed = true};
constexpr Watch kResumedRenamed{.renamed = true, .running = true, .established = true, .resumed = true};
constexpr Watch kCollided{.collided = true};

Report Server(std::int32_t state, bool authentic = true, bool current = true) {
  return {Topic::kServerState, authentic, current, state};
}
Report Group(std::int32_t state, bool authentic = true, bool current = true) {
  return {Topic::kGroupState, authentic, current, state};
}
Report Gone(bool authentic = true) { return {Topic::kDaemonGone, authentic, true, 0}; }
Report Came(bool authentic = true) { return {Topic::kDaemonCame, authentic, true, 0}; }

constexpr Watch kOwnerless{.ownerless = true};
constexpr Watch kNewcomer{.newcomer = true};

std::string Show(Watch const& w) {
  return std::string("renamed=") + (w.renamed ? "yes" : "no") + " running=" + (w.running ? "yes" : "no") +
         " established=" + (w.established ? "yes" : "no") + " collided=" + (w.collided ? "yes" : "no") +
         " resumed=" + (w.resumed ? "yes" : "no") + " ownerless=" + (w.ownerless ? "yes" : "no") +
         " newcomer=" + (w.newcomer ? "yes" : "no") +
         " lost=" + (w.lost != nullptr ? w.lost : "no");
}

TEST(Watch, EachSignalMeansThisForTheRecord) {
  struct Case {
    char const* name;
    Watch before;
    std::variant<Report, Step> input;  // a signal the client took in, or a step of its own
    Watch after;
  } const cases[] = {
      // The daemon's server state, sent after the names were read.
      {"server invalid", kHolding, Server(0), kHolding},
      {"server registering: a new host name", kHolding, Server(1), kRenamed},
      {"server running", kHolding, Server(2), {.running = true}},
      {"server collision: a new host name", kHolding, Server(3), kRenamed},
      {"server failure", kHolding, Server(4), kLost},
      // A burst is followed change by change: running again, then another name.
      {"running after a rename", kRenamed, Server(2), kRenamedRunning},
      {"collision after running again", kRenamedRunning, Server(3), kRenamed},
      {"registering after running again", kRenamedRunning, Server(1), kRenamed},
      {"failure while renamed", kRenamed, Server(4), {.renamed = true, .lost = avahi::kServerFailed}},
      {"a rename ends what was established", kRunningEstablished, Server(3), kRenamed},
      {"running again keeps what was established", kEstablished, Server(2), kRunningEstablished},
      // Sent before the names were read: already in them.
      {"stale registering", kHolding, Server(1, true, false), kHolding},
      {"stale collision", kHolding, Server(3, true, false), kHolding},
      {"stale failure", kHolding, Server(4, true, false), kHolding},
      {"stale running after a rename", kRenamed, Server(2, true, false), kRenamed},
      // In a round begun on the daemon running again, what follows came after that, whatever its number: the
      // daemon went back to registering before it answered, and the names it gave are not yet its own.
      {"registering after running again, before the names", kResumed, Server(1, true, false),
       {.renamed = true, .resumed = true}},
      {"collision after running again, before the names", kResumed, Server(3, true, false),
       {.renamed = true, .resumed = true}},
      {"running after running again, before the names", kResumed, Server(2, true, false), kResumed},
      {"forged registering in a resumed round", kResumed, Server(1, false, false), kResumed},
      // Our group, in the round that published the current names.
      {"group uncommitted", kHolding, Group(0), kHolding},
      {"group registering", kHolding, Group(1), kHolding},
      {"group established", kHolding, Group(2), kEstablished},
      {"group registering again", kEstablished, Group(1), kHolding},
      {"group reset", kEstablished, Group(0), kHolding},
      // Another device's record holds the service's name: followed under the next name, not given up.
      {"group collision while holding", kHolding, Group(3), kCollided},
      {"group collision once established", kRunningEstablished, Group(3), {.running = true, .collided = true}},
      {"group collision in a resumed round", kResumed, Group(3), {.running = true, .collided = true, .resumed = true}},
      {"group collision, then a rename", kCollided, Server(3), {.renamed = true, .collided = true}},
      {"group collision, then the group fails", kCollided, Group(4), {.collided = true, .lost = avahi::kGroupFailed}},
      {"forged group collision from a peer, in a resumed round", kResumed, Group(3, false), kResumed},
      {"earlier names' group collision in a resumed round", kResumed, Group(3, true, false), kResumed},
      {"group failure", kHolding, Group(4), {.lost = avahi::kGroupFailed}},
      // An earlier round's group, or one withdrawn for a rename, no longer speaks for the record.
      {"earlier round's collision", kHolding, Group(3, true, false), kHolding},
      {"earlier round's failure", kHolding, Group(4, true, false), kHolding},
      {"earlier round's establishment", kHolding, Group(2, true, false), kHolding},
      {"establishment of a group being withdrawn", kRenamed, Group(2), kRenamed},
      {"collision of a group being withdrawn", kRenamed, Group(3), kRenamed},
      {"failure of a group being withdrawn", kRenamedRunning, Group(4), kRenamedRunning},
      // The daemon's name, as the bus tells who owns it. Leaving, the daemon takes the group and all it said along.
      {"daemon gone", kHolding, Gone(), kOwnerless},
      {"daemon gone once established", kRunningEstablished, Gone(), kOwnerless},
      {"daemon gone while renamed", kRenamedRunning, Gone(), kOwnerless},
      {"daemon gone while the group collides", kCollided, Gone(), kOwnerless},
      {"daemon gone in a resumed round: its numbering goes with it", kResumedRenamed, Gone(), kOwnerless},
      {"daemon gone after a failure: still lost", kLost, Gone(), {.ownerless = true, .lost = avahi::kServerFailed}},
      // A newcomer takes the name: after a gap, or handed over at once (the bus tells the going, then the coming).
      {"a newcomer after a gap", kOwnerless, Came(), kNewcomer},
      {"a newcomer without a gap", kRunningEstablished, Came(), kNewcomer},
      {"a second newcomer before the first was asked", kNewcomer, Came(), kNewcomer},
      {"the newcomer gone before it was asked", kNewcomer, Gone(), kOwnerless},
      // Asked, the newcomer's answer is its own current report; what it sends after is news, what before is not.
      {"the newcomer is asked", kNewcomer, Step::kStateAsked, kHolding},
      {"the newcomer answers running", kHolding, Server(2), {.running = true}},
      {"the newcomer answers registering, still probing its name", kHolding, Server(1), kRenamed},
      {"the newcomer's running, told before it was asked", kNewcomer, Server(2), {.running = true, .newcomer = true}},
      {"the newcomer's earlier state, sent before its answer", kHolding, Server(1, true, false), kHolding},
      {"the newcomer runs: nothing is left to ask", {.running = true, .newcomer = true}, Step::kResumed, kResumed},
      {"the newcomer fails", kHolding, Server(4), kLost},
      {"the names are read: a departure stays news", kOwnerless, Step::kNamesRead, kOwnerless},
      {"the names are read: a newcomer stays to be asked", kNewcomer, Step::kNamesRead, kNewcomer},
      {"a fresh group keeps a newcomer to be asked", kNewcomer, Step::kGroupMade, kNewcomer},
      // Forged by another peer: nothing at all, whatever it says and however late it is numbered.
      {"forged registering", kHolding, Server(1, false), kHolding},
      {"forged collision", kHolding, Server(3, false), kHolding},
      {"forged failure", kHolding, Server(4, false), kHolding},
      {"forged running after a rename", kRenamed, Server(2, false), kRenamed},
      {"forged group collision", kHolding, Group(3, false), kHolding},
      {"forged group failure", kHolding, Group(4, false), kHolding},
      {"forged establishment", kHolding, Group(2, false), kHolding},
      {"forged departure", kHolding, Gone(false), kHolding},
      {"forged newcomer", kHolding, Came(false), kHolding},
      {"forged newcomer while ownerless", kOwnerless, Came(false), kOwnerless},
      {"forged departure of the newcomer", kNewcomer, Gone(false), kNewcomer},
      {"forged running while ownerless", kOwnerless, Server(2, false), kOwnerless},
      // Once lost, the first reason stays the one told.
      {"lost, then the group collides", kLost, Group(3),
       {.collided = true, .lost = avahi::kServerFailed}},
      {"lost, then the daemon goes", kLost, Gone(), {.ownerless = true, .lost = avahi::kServerFailed}},
      // A rename frees the group: from then on its path names no group of ours, so the router takes what the
      // daemon still says of it as no report of our group's, while no group exists and after the next one does.
      {"the freed group collides while none exists", kRenamed, Group(3, false), kRenamed},
      {"the freed group fails while none exists", kRenamedRunning, Group(4, false), kRenamedRunning},
      {"the freed group's collision once the new group exists", kResumed, Group(3, false), kResumed},
      {"the freed group's failure once the new group exists", kResumed, Group(4, false), kResumed},
      {"the freed group's establishment once the new group exists", kResumed, Group(2, false), kResumed},
      // The client's own steps.
      {"the names are read: a round starts", kResumedRenamed, Step::kNamesRead, kResumed},
      {"the names are read: the server state stays", kRenamed, Step::kNamesRead, kHolding},
      {"the names are read: what was lost stays lost", {.renamed = true, .lost = avahi::kGroupFailed},
       Step::kNamesRead, {.lost = avahi::kGroupFailed}},
      {"the daemon runs again after a rename: the round is resumed", kRenamedRunning, Step::kResumed,
       {.renamed = true, .running = true, .resumed = true}},
      {"the establishment is told once", kRunningEstablished, Step::kEstablishmentTold, {.running = true}},
      {"telling keeps a rename", {.renamed = true, .established = true}, Step::kEstablishmentTold, kRenamed},
      {"a fresh group: the collision it follows is done", {.running = true, .collided = true, .resumed = true},
       Step::kGroupMade, kResumed},
      {"a fresh group: nothing established yet", kRunningEstablished, Step::kGroupMade, {.running = true}},
      {"a fresh group keeps a rename and what was lost",
       {.renamed = true, .collided = true, .lost = avahi::kGroupFailed},
       Step::kGroupMade, {.renamed = true, .lost = avahi::kGroupFailed}},
  };
  for (Case const& c : cases) {
    Watch const after = std::visit([&c](auto const& input) { return avahi::Next(c.before, input); }, c.input);
    EXPECT_EQ(Show(after), Show(c.after)) << c.name;
  }
}

}  // namespace
