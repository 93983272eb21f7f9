/*
 * Keeps the id of one marked thread and aborts the process when a checked call comes from another.
 * The id is a plain variable guarded by an atomic flag, so readers must look at the flag first.
 */
#include "shell/runtime_checks.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "logging/log.hpp"

namespace olvarn::shell {
namespace {

std::atomic<bool> marked{false};
std::thread::id main_id;

bool checks_from_environment() {
#ifndef NDEBUG
  return true;
#else
  const char* value = std::getenv("OLVARN_RUNTIME_CHECKS");
  return value != nullptr && std::strcmp(value, "1") == 0;
#endif
}

}  // namespace

void mark_main_thread() {
  main_id = std::this_thread::get_id();
  // Release pairs with the acquire in on_main_thread: a reader that sees true also sees the id
  // written above.
  marked.store(true, std::memory_order_release);
}

bool on_main_thread() {
  return !marked.load(std::memory_order_acquire) || std::this_thread::get_id() == main_id;
}

bool runtime_checks_on() {
  // Evaluated once, so changing the environment later has no effect.
  static const bool on = checks_from_environment();
  return on;
}

void check_main_thread(std::string_view what, std::source_location where) {
  if (!runtime_checks_on() || on_main_thread()) return;
  OLVARN_ERROR("vyr_shell::threads", "thread.check status=off_main what={} file={} line={}", what, where.file_name(),
               where.line());
  // The log may buffer its file; the line also goes to standard error before the abort.
  std::fprintf(stderr, "thread check: %.*s called off the main thread at %s:%u\n", static_cast<int>(what.size()),
               what.data(), where.file_name(), static_cast<unsigned>(where.line()));
  std::abort();
}

}  // namespace olvarn::shell
