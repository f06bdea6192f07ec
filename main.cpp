#include <stop_token>
#include <utility>

#include "mdnsserver/server.h"

namespace {

// Runs `f` when the scope is left, however it is left.
template <typename F>
struct ScopeExit {
  F f;
  ~ScopeExit() { f(); }
};
template <typename F>
ScopeExit(F) -> ScopeExit<F>;

}  // namespace

int main() {
  std::stop_source source;  // ctx's one stop signal; only cancel triggers it
  std::stop_token const ctx = source.get_token();
  auto cancel = [&source]() noexcept { source.request_stop(); };
  ScopeExit const cancel_on_exit{cancel};
  mdnsserver::Run(ctx);
  return 0;
}
