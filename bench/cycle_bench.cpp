// Publish-and-withdraw cycles per second, in-process, against the bus and Avahi daemon that
// DBUS_SYSTEM_BUS_ADDRESS names: the publisher's Run with its stop already requested (connect,
// the calls up to Commit, Reset, close) against the bare floor client doing the same.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <stop_token>

#include "floor_client.h"
#include "mdnsserver/server.h"

namespace {

void BM_PublisherCycle(benchmark::State& state) {
  std::stop_source source;
  source.request_stop();
  for (auto _ : state) mdnsserver::Run(source.get_token());
}
BENCHMARK(BM_PublisherCycle)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_FloorCycle(benchmark::State& state) {
  char const* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  for (auto _ : state) {
    auto const p = floor_client::Publish(address);
    if (!p.conn || !floor_client::Reset(p)) {
      state.SkipWithError("floor client failed");
      break;
    }
  }
}
BENCHMARK(BM_FloorCycle)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
