// Runs the publisher in-process on the main thread while a second thread stops it once stdin reaches EOF:
// the stop arrives from another thread while Run holds the publication.
#include <unistd.h>

#include <thread>

#include "cancel/cancel.h"
#include "mdnsserver/server.h"

int main() {
  cancel::Source const source = cancel::New();
  if (!source) return 2;
  cancel::Context const ctx = cancel::View(source);
  // Started first, so even a stop that comes before Run holds is taken.
  // A std::thread: a std::jthread here sets off a false uninitialised-use warning in g++ 12.
  std::thread stopper([ctx] {
    char c;
    while (read(STDIN_FILENO, &c, 1) > 0) {
    }
    cancel::Cancel(ctx);
  });
  mdnsserver::Run(ctx);
  // A Run that found no bus returns before any stop: the process ends as the daemon does then, at once.
  if (!cancel::Cancelled(ctx)) _exit(0);
  stopper.join();
  return 0;
}
