// Runs the publisher in-process with its context already cancelled: it must publish, withdraw and return.
#include "cancel/cancel.h"
#include "mdnsserver/server.h"

int main() {
  cancel::Source const source = cancel::New();
  if (!source) return 2;
  cancel::Cancel(cancel::View(source));
  mdnsserver::Run(cancel::View(source));
  return 0;
}
