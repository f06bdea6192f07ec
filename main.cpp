#include <cerrno>
#include <cstring>

#include "cancel/cancel.h"
#include "fatal/fatal.h"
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
  cancel::Source const source = cancel::New();  // ctx's one stop signal; only cancel triggers it
  if (!source) {
    char const* why = strerrordesc_np(errno);  // strerror's text, without its static buffer
    fatal::Log("eventfd: ", why != nullptr ? why : "Unknown error");
  }
  cancel::Context const ctx = cancel::View(source);
  auto cancel = [ctx]() noexcept { cancel::Cancel(ctx); };
  ScopeExit const cancel_on_exit{cancel};
  mdnsserver::Run(ctx);
  return 0;
}
