// Runs the publisher in-process with its stop already requested: it must publish, withdraw and return.
#include <stop_token>

#include "mdnsserver/server.h"

int main() {
  std::stop_source source;
  source.request_stop();
  mdnsserver::Run(source.get_token());
  return 0;
}
