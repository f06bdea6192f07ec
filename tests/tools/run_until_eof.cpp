// Runs the publisher in-process on the main thread while a second thread stops it once stdin reaches EOF:
// the stop arrives from another thread while Run holds the publication.
#include <unistd.h>

#include <stop_token>
#include <thread>

#include "mdnsserver/server.h"

int main() {
  std::stop_source source;
  // Started first, so even a stop that comes before Run holds is taken.
  // A std::thread: a std::jthread here sets off a false uninitialised-use warning in g++ 12.
  std::thread stopper([&source] {
    char c;
    while (read(STDIN_FILENO, &c, 1) > 0) {
    }
    source.request_stop();
  });
  mdnsserver::Run(source.get_token());
  // Also after a Run that found no bus: the thread ends only at stdin's EOF.
  stopper.join();
  return 0;
}
