/*
 * Checks two pieces of state shared across the program: the record of how a withdrawn overlay is
 * to return, and the list of windows left out of captures. A withdrawal begins with a record,
 * takes changes while it lasts and hands the result back when it ends. Both states outlive a
 * single test, so each test has to leave them empty for the next.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <thread>
#include <vector>

#include "window/capture_model.hpp"
#include "window/withdrawal.hpp"

namespace olvarn::window {
namespace {

// Each test leaves no withdrawal behind, so the record is as the program finds it at start.
struct WithdrawalTest : ::testing::Test {
  // GoogleTest runs this even after a failed ASSERT, so a test that stops halfway cannot make the
  // next begin_withdrawal refuse. The result is dropped because there may be nothing to end.
  void TearDown() override { (void)end_withdrawal(); }
};

TEST_F(WithdrawalTest, OutsideAWithdrawalEveryChangeIsTheCallersToMake) {
  EXPECT_FALSE(withdrawn());
  // False means that nothing was recorded and the caller has to change the real window itself.
  EXPECT_FALSE(move_withdrawn({5, 6}));
  EXPECT_FALSE(focus_withdrawn(true));
  EXPECT_FALSE(hide_withdrawn());
  EXPECT_FALSE(end_withdrawal());
}

TEST_F(WithdrawalTest, OneWithdrawalAtATimeAndItsRecordIsGivenBackOnce) {
  // The fields are the place, then whether the overlay gets the focus, then whether it is shown.
  const WithdrawnOverlay back{{40, 50}, true, true};
  ASSERT_TRUE(begin_withdrawal(back));
  EXPECT_FALSE(begin_withdrawal({{1, 1}, false, true})) << "a second screenshot must not replace the first's record";
  // Reading the record does not use it up; only ending the withdrawal does, as the next lines
  // show.
  EXPECT_EQ(withdrawn(), back);
  EXPECT_EQ(end_withdrawal(), back);
  EXPECT_FALSE(end_withdrawal());
  EXPECT_TRUE(begin_withdrawal(back)) << "a new withdrawal starts once the last one ended";
}

// What park, unpark, nudge, jump and the focus shortcut do while the overlay is away, in the order
// they come, decides how it returns.
TEST_F(WithdrawalTest, ChangesMeanwhileDecideHowTheOverlayReturns) {
  enum class Step : std::uint8_t { move, focus, unfocus, hide };
  struct Case {
    const char* what;
    WithdrawnOverlay start;
    std::vector<Step> steps;
    WithdrawnOverlay expected;
  };
  // A move touches only the place. Hiding clears both flags, gaining focus sets both, and giving
  // focus up clears only the first. Order therefore matters: hide then focus ends as true, true.
  const std::array cases{
      Case{"nothing meanwhile", {{10, 20}, true, true}, {}, {{10, 20}, true, true}},
      Case{"a nudge moves its home", {{10, 20}, false, true}, {Step::move}, {{300, 400}, false, true}},
      Case{"parked: hidden and never focused", {{10, 20}, true, true}, {Step::hide}, {{10, 20}, false, false}},
      Case{"the focus shortcut after a park shows it again", {{10, 20}, false, true}, {Step::hide, Step::focus},
           {{10, 20}, true, true}},
      Case{"focus given up keeps it shown", {{10, 20}, true, true}, {Step::unfocus}, {{10, 20}, false, true}},
      Case{"a jump then a park: the new place, hidden", {{10, 20}, true, true}, {Step::move, Step::hide},
           {{300, 400}, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Ending the withdrawal at the bottom of the loop is what lets the next case begin. If
    // beginning fails the steps would have no record to act on, so the test stops here.
    ASSERT_TRUE(begin_withdrawal(c.start));
    for (Step step : c.steps) {
      switch (step) {
        case Step::move: EXPECT_TRUE(move_withdrawn({300, 400})); break;
        case Step::focus: EXPECT_TRUE(focus_withdrawn(true)); break;
        case Step::unfocus: EXPECT_TRUE(focus_withdrawn(false)); break;
        case Step::hide: EXPECT_TRUE(hide_withdrawn()); break;
      }
    }
    EXPECT_EQ(end_withdrawal(), c.expected);
  }
}

TEST(CaptureModel, AWindowIsLeftOutOnceUntilItIsLetBackIn) {
  constexpr std::uint64_t a = 0x4200001, b = 0x4200002;
  exclude_window(a);
  exclude_window(a);
  exclude_window(b);
  EXPECT_TRUE(is_window_excluded(a));
  EXPECT_EQ(excluded_windows(), (std::vector<std::uint64_t>{a, b})) << "excluded twice, listed once";
  include_window(a);
  EXPECT_FALSE(is_window_excluded(a));
  EXPECT_TRUE(is_window_excluded(b));
  include_window(a);  // letting in a window that is not left out changes nothing
  include_window(b);
  EXPECT_TRUE(excluded_windows().empty());
}

TEST(CaptureModel, ChangesFromManyThreadsLoseNone) {
  constexpr int kThreads = 4;
  constexpr std::uint64_t kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // The thread number fills the upper 32 bits, so no two threads share an id and the expected
      // count is exact.
      for (std::uint64_t i = 0; i < kEach; ++i) exclude_window((static_cast<std::uint64_t>(t) << 32) | i);
      for (std::uint64_t i = 0; i < kEach; i += 2) include_window((static_cast<std::uint64_t>(t) << 32) | i);
    });
  }
  for (auto& thread : threads) thread.join();
  const auto left = excluded_windows();
  // Of 4 × 200 = 800 ids each thread takes its even ones back out, which leaves 400. The count
  // covers the whole list, so it relies on earlier tests having emptied it.
  EXPECT_EQ(left.size(), kThreads * kEach / 2);
  // The shifted thread number leaves the lowest bit alone, so an odd id means an odd i.
  for (std::uint64_t id : left) EXPECT_EQ(id % 2, 1u) << id;
  // Walks a copy of the list, so removing entries does not disturb the loop.
  for (std::uint64_t id : left) include_window(id);
}

}  // namespace
}  // namespace olvarn::window
