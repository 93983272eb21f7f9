/*
 * Checks the main-thread guard in child processes, so that neither the mark nor the abort reaches
 * the other tests.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "shell/runtime_checks.hpp"

namespace olvarn::shell {
namespace {

TEST(MainThreadCheckDeathTest, WindowWorkFromAnotherThreadAbortsSayingWhatAndWhere) {
  // This style runs the test program afresh for the child instead of only forking, which suits
  // code that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("OLVARN_RUNTIME_CHECKS", "1", 1);
        mark_main_thread();
        check_main_thread("on the main thread");  // passes
        std::thread([] { check_main_thread("a window operation"); }).join();
        std::exit(0);
      },
      ::testing::KilledBySignal(SIGABRT), "a window operation called off the main thread at .*runtime_checks_test");
}

// Both flags start at the failing value, and exit code 0 reports all three answers to the parent.
TEST(MainThreadCheck, BeforeAnyThreadIsMarkedEveryThreadCounts) {
  // A child process keeps the parent's mark out of this one.
  EXPECT_EXIT(
      {
        bool elsewhere = false;
        std::thread([&] { elsewhere = on_main_thread(); }).join();
        mark_main_thread();
        bool after = true;
        std::thread([&] { after = on_main_thread(); }).join();
        std::exit(elsewhere && !after && on_main_thread() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace olvarn::shell
