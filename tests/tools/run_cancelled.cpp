// Runs the publisher in-process with its stop already requested: it must publish, withdraw and return.
#include <stop_token>

#include "mdnsserver/server.h"

int main() {
  // NOLINTNEXTLINE(misc-const-correctness): request_stop is const only in libstdc++, not in the standard
  std::stop_source source;
  source.request_stop();
  mdnsserver::Run(source.get_token());
  return 0;
}
