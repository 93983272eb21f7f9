// The deep-link readers: an "open" link gives only its two targets for the program's own scheme;
// a sign-in link is checked whole before anything is sent and fails with a sentence; the pending
// attempt is taken only by a link of its own flow.
#include "desktop_auth/auth_state.hpp"
#include "desktop_auth/sign_in.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.hpp"
#include "platform/credentials/memory_store.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace olvarn;

constexpr std::string_view kScheme = "com.vyr.app";
constexpr std::string_view kFlow = "f-1";

desktop_auth::DesktopAuthState& auth_state() {
  static desktop_auth::DesktopAuthState* state = [] {
    auto client = http::Client::create();
    if (!client) std::abort();
    // Nothing listens there: a link that gets as far as the exchange is refused at once.
    return new desktop_auth::DesktopAuthState("http://127.0.0.1:1", std::string(kScheme), std::move(*client),
                                              std::make_shared<credentials::InMemoryCredentialStore>());
  }();
  return *state;
}

tl::expected<void, std::string> finish(runtime::Runtime& rt, std::string_view url) {
  boost::asio::io_context io;
  std::optional<tl::expected<void, std::string>> outcome;
  boost::asio::co_spawn(io, desktop_auth::finish_sign_in(rt, auth_state(), url),
                        [&](std::exception_ptr failure, tl::expected<void, std::string> result) {
                          FUZZ_CHECK(!failure);
                          outcome = std::move(result);
                        });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!outcome && std::chrono::steady_clock::now() < give_up) {
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
  }
  FUZZ_CHECK(outcome.has_value());
  return std::move(*outcome);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 1}};
  if (size < 1) return 0;
  const std::string_view url(reinterpret_cast<const char*>(data + 1), size - 1);

  const auto target = desktop_auth::open_link_target(url, kScheme);
  if (target) FUZZ_CHECK(target->empty() || *target == "plan");

  // Half the inputs meet an attempt in progress.
  auto& auth = auth_state();
  const bool pending = (data[0] & 1U) != 0;
  {
    std::lock_guard lock(auth.pending_mutex);
    auth.pending.reset();
    if (pending) auth.pending = desktop_auth::PendingSignIn{std::string(kFlow), std::string(43, 'v'), auth.clock.now()};
  }
  const auto outcome = finish(rt, url);
  FUZZ_CHECK(!outcome);  // no server answers, so no link can sign in
  FUZZ_CHECK(fuzz::is_sentence(outcome.error()));
  if (target) FUZZ_CHECK(outcome.error() == "Olvarn received an invalid sign-in link. Please start sign-in again.");
  {
    std::lock_guard lock(auth.pending_mutex);
    if (!pending) FUZZ_CHECK(!auth.pending);
    // The attempt is spent only by a link that names its flow.
    if (pending && auth.pending) {
      FUZZ_CHECK(outcome.error() == "Olvarn received an invalid sign-in link. Please start sign-in again." ||
                 outcome.error() == "Missing sign-in state." ||
                 outcome.error() ==
                     "This sign-in link expired or belongs to another attempt. Please retry in Olvarn.");
    }
  }
  return 0;
}
