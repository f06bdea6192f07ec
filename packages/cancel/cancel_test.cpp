#include "cancel/cancel.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

namespace {

// Blocks until `ctx`'s fd turns readable, as HoldUntil's poll does; false if poll itself fails.
bool WaitReadable(cancel::Context ctx) {
  pollfd fd{ctx.fd, POLLIN, 0};
  return poll(&fd, 1, -1) == 1 && (fd.revents & POLLIN) != 0;
}

TEST(Cancel, FreshSourceIsNotCancelled) {
  cancel::Source const source = cancel::New();
  ASSERT_TRUE(source);
  EXPECT_FALSE(cancel::Cancelled(cancel::View(source)));
  EXPECT_FALSE(cancel::Cancelled(cancel::View(source))) << "asking must not change the answer";
}

TEST(Cancel, EveryWayOfTriggeringWakesTheWaiterAndStays) {
  struct Case {
    char const* name;
    int before_wait;        // triggers on this thread before waiting
    bool from_other_thread;  // one more trigger from a second thread while waiting
  } const cases[] = {
      {"from another thread while waiting", 0, true},
      {"before the wait", 1, false},
      {"twice before the wait", 2, false},
      {"before the wait and again from another thread", 1, true},
  };
  for (Case const& c : cases) {
    cancel::Source const source = cancel::New();
    ASSERT_TRUE(source) << c.name;
    cancel::Context const ctx = cancel::View(source);
    for (int i = 0; i < c.before_wait; ++i) cancel::Cancel(ctx);
    std::thread canceller;
    if (c.from_other_thread) canceller = std::thread([ctx] { cancel::Cancel(ctx); });
    EXPECT_TRUE(WaitReadable(ctx)) << c.name;
    if (canceller.joinable()) canceller.join();
    // Waiting consumed nothing: the signal is still up for the next look.
    EXPECT_TRUE(cancel::Cancelled(ctx)) << c.name;
    EXPECT_TRUE(WaitReadable(ctx)) << c.name;
  }
}

TEST(Cancel, SourcesAreIndependent) {
  cancel::Source const first = cancel::New();
  cancel::Source const second = cancel::New();
  ASSERT_TRUE(first && second);
  cancel::Cancel(cancel::View(first));
  EXPECT_TRUE(cancel::Cancelled(cancel::View(first)));
  EXPECT_FALSE(cancel::Cancelled(cancel::View(second)));
}

}  // namespace
