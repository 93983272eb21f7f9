/*
 * Checks how EventHub routes events to the pages that listen for them, using a page double that
 * stores what its callbacks get. Each test builds its own hub, subscribes pages by event name and
 * callback id, emits, then compares the delivery count that emit returns with the messages the
 * page recorded. The cases cover ending subscriptions, addressing one window by label, emitting
 * from several threads, name validation and payloads that are not valid UTF-8.
 */
#include "shell/events.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "shell/ipc.hpp"

namespace {

using olvarn::shell::EventHub;
using olvarn::shell::Json;

// A page that records what reaches its callbacks.
class RecordingPage final : public olvarn::shell::Webview {
 public:
  explicit RecordingPage(std::string label) : label_(std::move(label)) {}
  [[nodiscard]] std::string label() const override { return label_; }
  [[nodiscard]] bool is_window() const override { return true; }
  // Aborts because the page has no app to hand out, so a hub that asked for one would end the test
  // run at once.
  [[nodiscard]] olvarn::shell::AppHandle& app() const override { std::abort(); }
  void send_to_callback(std::uint64_t callback_id, std::string json_text) override {
    // Emits on several threads can reach one page together, and the vector needs the lock for its
    // appends. The tests read it without the lock, after the emitting is over.
    std::lock_guard lock(mutex);
    received.emplace_back(callback_id, Json::parse(json_text));
  }
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, Json>> received;

 private:
  std::string label_;
};

TEST(EventHub, DeliversEventIdAndPayloadToEachSubscriberOfTheName) {
  EventHub hub;
  auto page = std::make_shared<RecordingPage>("main");
  const auto a = hub.listen("vyr:transcript", page, 7);
  const auto b = hub.listen("vyr:transcript", page, 8);
  hub.listen("vyr:status", page, 9);
  EXPECT_NE(a, b);
  EXPECT_EQ(hub.emit("vyr:transcript", Json{{"turnId", "them-1-2"}}), 2u);
  ASSERT_EQ(page->received.size(), 2u);
  EXPECT_EQ(page->received[0].first, 7u);
  // Compares the whole message, so an additional or missing field fails as well as a wrong value.
  EXPECT_EQ(page->received[0].second,
            (Json{{"event", "vyr:transcript"}, {"id", a}, {"payload", {{"turnId", "them-1-2"}}}}));
  EXPECT_EQ(page->received[1].first, 8u);
  EXPECT_EQ(page->received[1].second["id"], b);
}

TEST(EventHub, UnlistenAndForgetEndSubscriptions) {
  EventHub hub;
  auto page = std::make_shared<RecordingPage>("main");
  // Shares the label of the first page but is another object, which shows that forget goes by the
  // pointer: after it, this page still counts.
  auto other = std::make_shared<RecordingPage>("main");
  const auto id = hub.listen("vyr:vyr", page, 1);
  hub.listen("vyr:vyr", page, 2);
  hub.listen("vyr:vyr", other, 3);
  hub.unlisten("vyr:status", id);  // the wrong name changes nothing
  EXPECT_EQ(hub.emit("vyr:vyr", nullptr), 3u);
  hub.unlisten("vyr:vyr", id);
  EXPECT_EQ(hub.emit("vyr:vyr", nullptr), 2u);
  hub.forget(page.get());
  EXPECT_EQ(hub.emit("vyr:vyr", nullptr), 1u);
  other.reset();  // a page that went away is dropped on the next emit
  EXPECT_EQ(hub.emit("vyr:vyr", nullptr), 0u);
}

TEST(EventHub, EmitToReachesOnlyThatWindow) {
  EventHub hub;
  auto main = std::make_shared<RecordingPage>("main");
  auto other = std::make_shared<RecordingPage>("other");
  hub.listen("vyr:open", main, 1);
  hub.listen("vyr:open", other, 1);
  EXPECT_EQ(hub.emit_to("other", "vyr:open", Json{{"target", "plan"}}), 1u);
  EXPECT_TRUE(main->received.empty());
  EXPECT_EQ(other->received.size(), 1u);
}

TEST(EventHub, EmitsFromManyThreadsAllArrive) {
  EventHub hub;
  auto page = std::make_shared<RecordingPage>("main");
  hub.listen("vyr:speech", page, 1);
  constexpr int kThreads = 4;
  constexpr int kEach = 250;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&hub, t] {
      for (int i = 0; i < kEach; ++i) hub.emit("vyr:speech", Json{{"t", t}, {"i", i}});
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(page->received.size(), static_cast<std::size_t>(kThreads * kEach));
  // Each thread's events keep their order.
  std::vector<int> last(kThreads, -1);
  for (const auto& [cb, message] : page->received) {
    const int t = message["payload"]["t"];
    const int i = message["payload"]["i"];
    // Since last starts at -1, a thread's first event must carry 0 and the next 1. Together with
    // the total of 1000, this rules out lost, repeated and reordered events.
    EXPECT_EQ(i, last[static_cast<std::size_t>(t)] + 1);
    last[static_cast<std::size_t>(t)] = i;
  }
}

TEST(EventHub, EventNames) {
  for (const char* good : {"vyr:listening-status", "deep-link://new-url", "a_b", "X1"}) {
    EXPECT_TRUE(EventHub::valid_event_name(good)) << good;
  }
  for (const char* bad : {"", "vyr status", "vyr.status", "é", "a\nb"}) {
    EXPECT_FALSE(EventHub::valid_event_name(bad)) << bad;
  }
}

TEST(EventHub, InvalidUtf8InPayloadIsReplacedNotThrown) {
  EventHub hub;
  auto page = std::make_shared<RecordingPage>("main");
  hub.listen("vyr:transcript", page, 1);
  // The byte 0xff can't occur in UTF-8. The payload is expected to arrive with U+FFFD, three bytes
  // in UTF-8, in its place.
  EXPECT_NO_THROW(hub.emit("vyr:transcript", Json("bad \xff byte")));
  ASSERT_EQ(page->received.size(), 1u);
  EXPECT_EQ(page->received[0].second["payload"], "bad \xEF\xBF\xBD byte");
}

}  // namespace
