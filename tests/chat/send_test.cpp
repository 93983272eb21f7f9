// The checks of a send in their order, the transcript cooldown and the screenshot lookups. Refused
// sends start no run and leave the channel without a message.
#include "chat_host.hpp"

#include "chat/chat_tasks.hpp"
#include "runtime/clock.hpp"

namespace olvarn::chat_test {
namespace {

using chat::SendChat;

// The text is fixed and not blank, so what a case tests lies in the role, the seconds and the
// screenshots. A user message with neither of the last two is the plain form that the collection
// test below builds on.
chat::HistoryMessage message(chat::Role role, std::optional<std::uint8_t> seconds = std::nullopt,
                             std::vector<std::string> shots = {}) {
  chat::HistoryMessage m;
  m.role = role;
  m.text = "text";
  m.seconds = seconds;
  m.screenshots = std::move(shots);
  return m;
}

// A case starts from a question that would be accepted and changes it. Where a case breaks several
// things at once, the expected sentence tells which check runs first: with bad excerpts, a bad
// context and no input together, the excerpts are named.
TEST(ChatSend, RefusalsComeInTheirOrderWithTheirSentences) {
  struct Case {
    const char* what;
    std::function<void(SendChat&)> change;
    std::string sentence;  // empty: accepted
  };
  std::string emoji;
  // 8000 characters of four bytes each make 32,000 bytes. The case that uses them expects success,
  // so the limit of 8000 counts characters and not bytes.
  for (int i = 0; i < 8000; ++i) emoji += "\xF0\x9F\x98\x80";
  chat::TranscriptContext bad_excerpts;
  bad_excerpts.version = 1;  // but no excerpt at all
  chat::Context bad_context;
  bad_context.version = 2;
  // Order matters within the screenshot checks too: four ids of which one is malformed give the
  // sentence about the number, so the count is checked before the form of the ids.
  const Case cases[] = {
      {"a plain question", [](SendChat&) {}, ""},
      {"excerpts come first", [&](SendChat& s) { s.transcript_context = bad_excerpts; s.context = bad_context; s.input.reset(); },
       "Invalid transcript context."},
      {"then the context", [&](SendChat& s) { s.context = bad_context; s.input.reset(); }, "Invalid chat context."},
      {"no message at all", [](SendChat& s) { s.input.reset(); }, "Invalid chat request."},
      {"an upper-case agent id", [](SendChat& s) { s.agent_id = "1B2C3D4E-5F6A-4B7C-AD8E-9F0A1B2C3D4E"; },
       "Invalid chat request."},
      {"a request id with a dot", [](SendChat& s) { s.request_id = "a.b"; }, "Invalid chat request."},
      {"a request id of 65 bytes", [](SendChat& s) { s.request_id = std::string(65, 'a'); }, "Invalid chat request."},
      {"a blank question", [](SendChat& s) { s.input = " \t\n"; }, "Type a question first."},
      {"8000 characters", [](SendChat& s) { s.input = std::string(8000, 'q'); }, ""},
      {"8001 characters", [](SendChat& s) { s.input = std::string(8001, 'q'); },
       "That question is too long. Shorten it and retry."},
      {"8000 four-byte characters", [&](SendChat& s) { s.input = emoji; }, ""},
      {"41 history messages", [](SendChat& s) { s.history.assign(41, message(chat::Role::User)); }, "Invalid chat request."},
      {"a user message with seconds", [](SendChat& s) { s.history = {message(chat::Role::User, 10)}; },
       "Invalid chat request."},
      {"a transcript message of 45 seconds", [](SendChat& s) { s.history = {message(chat::Role::Transcript, 45)}; },
       "Invalid chat request."},
      {"an assistant message with a screenshot",
       [](SendChat& s) { s.history = {message(chat::Role::Assistant, std::nullopt, {"shot-1"})}; },
       "Invalid chat request."},
      {"four screenshots, one malformed",
       [](SendChat& s) { s.screenshots = {"shot-1", "shot-2", "shot-3", "bad"}; },
       "Send at most 3 screenshots with one message."},
      {"a malformed screenshot id", [](SendChat& s) { s.screenshots = {"shot-"}; }, "Invalid chat request."},
      {"the same screenshot twice", [](SendChat& s) { s.screenshots = {"shot-1", "shot-1"}; }, "Invalid chat request."},
      {"a screenshot no longer kept", [](SendChat& s) { s.screenshots = {"shot-99"}; },
       "That screenshot is no longer available. Remove it and take a new one."},
      {"a kept screenshot", [](SendChat& s) { s.screenshots = {"shot-1"}; }, ""},
      {"a transcript of 15 seconds", [](SendChat& s) { s.transcript = chat::TranscriptSnapshot{15, "words"}; },
       "Invalid chat request."},
      {"a transcript of white space", [](SendChat& s) { s.transcript = chat::TranscriptSnapshot{10, "  "}; },
       "Invalid chat request."},
      {"a blank question with a transcript",
       [](SendChat& s) {
         // A blank input alone gives "Type a question first." With a transcript beside it the
         // sentence is "Invalid chat request.", because a send carries a question or a transcript
         // and even a blank input counts as present.
         s.transcript = chat::TranscriptSnapshot{10, "words"};
         s.input = " ";
       },
       "Invalid chat request."},
  };
  // One host serves all cases. The single image kept here gets the id shot-1, which the cases use
  // as a screenshot that exists; shot-99 is well formed but was not stored.
  ChatHost host;
  (void)host.keep_screenshot(16);
  std::uint64_t channel = 0;
  for (const auto& c : cases) {
    // A new channel number and request id for each case keep the checks on ended and messages from
    // seeing what an earlier case left behind.
    ++channel;
    SendChat send = ChatHost::question("req-" + std::to_string(channel), "What now?");
    // The change comes after the question is complete, so a case can replace any field, the
    // request id included.
    c.change(send);
    host.state->transcript_cooldown = {};  // the cooldown has its own test
    const auto sent = chat::send_chat(host.services(), host.state, std::move(send), host.channel(channel));
    if (c.sentence.empty()) {
      EXPECT_TRUE(sent) << c.what << ": " << (sent ? "" : sent.error());
    } else {
      // This must stop the test on failure, since error() may be read only when no value is held.
      ASSERT_FALSE(sent) << c.what;
      EXPECT_EQ(sent.error(), c.sentence) << c.what;
      EXPECT_TRUE(host.view->ended(channel)) << c.what << ": the channel is dropped at once";
      EXPECT_TRUE(host.view->messages(channel).empty()) << c.what;
    }
  }
  // The accepted cases have started runs on this host, so they are aborted before the host goes
  // out of scope.
  chat::abort_chat_tasks(*host.state);
}

// The length of an accepted transcript sets the wait before the next one: 10 seconds of transcript
// cost 3 s, 180 seconds cost 10 s. The test walks along both limits on a clock it advances itself,
// so it doesn't wait in real time.
TEST(ChatSend, TranscriptCooldownUsesTheWaitOfThePreviousSend) {
  ChatHost host;
  boost::asio::io_context context;
  runtime::VirtualClock clock(context);
  auto client = http::Client::create();
  ASSERT_TRUE(client);
  // The state is replaced before the first send, so that the cooldown is measured on the virtual
  // clock and the calls to advance take effect.
  host.state = std::make_shared<chat::ChatState>(*client, clock);
  // The input stays unset on purpose: a transcript together with an input, even a blank one, is
  // refused before the cooldown could be seen.
  auto transcript = [](std::uint8_t seconds) {
    SendChat send;
    send.request_id = "t";
    send.transcript = chat::TranscriptSnapshot{seconds, "they said this"};
    return send;
  };
  const std::string cooling = "You just sent the transcript. Try again in a few seconds.";
  // Time 0: this 10-second transcript is accepted and opens a wait of 3 s.
  ASSERT_TRUE(chat::send_chat(host.services(), host.state, transcript(10), host.channel(1)));
  // Now at 2.9 s, 100 ms short of that wait.
  clock.advance(std::chrono::milliseconds(2900));
  auto early = chat::send_chat(host.services(), host.state, transcript(180), host.channel(2));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), cooling);
  // A question is not held back, and the refusal did not renew the last send.
  EXPECT_TRUE(chat::send_chat(host.services(), host.state, ChatHost::question("q", "Why?"), host.channel(3)));
  // Now at exactly 3.0 s, where the wait is already over. The next send asks for 180 seconds and
  // would have to wait 10 s if its own length counted, so its success shows that the earlier send
  // decides.
  clock.advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(chat::send_chat(host.services(), host.state, transcript(180), host.channel(4)));  // 3 s after the first
  // Now at 12 s, nine seconds after the 180-second send. The short transcript is refused although
  // a 10-second one before it would have cost only 3 s.
  clock.advance(std::chrono::seconds(9));
  EXPECT_FALSE(chat::send_chat(host.services(), host.state, transcript(10), host.channel(5)));  // 180 s waits 10 s
  // At 13 s the full ten seconds have passed, and the refusal at 12 s has not moved the limit.
  clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(chat::send_chat(host.services(), host.state, transcript(10), host.channel(6)));
  chat::abort_chat_tasks(*host.state);
}

// The cooldown may be recorded only once the later checks have passed. If it were set before the
// screenshot lookup, a user who removes the lost screenshot and retries would be held back for a
// transcript that was not sent.
TEST(ChatSend, ARefusedTranscriptSendStartsNoCooldown) {
  ChatHost host;
  (void)host.keep_screenshot(16);
  SendChat gone;
  gone.request_id = "t1";
  gone.transcript = chat::TranscriptSnapshot{10, "they said this"};
  // The transcript itself is valid and one other image is kept, so only the lookup of this id can
  // refuse the send.
  gone.screenshots = {"shot-99"};
  const auto refused = chat::send_chat(host.services(), host.state, std::move(gone), host.channel(1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "That screenshot is no longer available. Remove it and take a new one.");
  // Nothing was sent, so the same transcript goes at once.
  SendChat again;
  again.request_id = "t2";
  again.transcript = chat::TranscriptSnapshot{10, "they said this"};
  const auto sent = chat::send_chat(host.services(), host.state, std::move(again), host.channel(2));
  EXPECT_TRUE(sent) << (sent ? "" : sent.error());
  chat::abort_chat_tasks(*host.state);
}

// Fixes the place of one side effect among the checks: the context is checked first, then the
// memory run is ended, then the question is checked. The first half refuses after that step, the
// second half before it.
TEST(ChatSend, ASendEndsTheMemoryRunEvenWhenItIsRefusedLater) {
  ChatHost host;
  // The task sleeps for an hour, so within this test it can finish only by being aborted. The
  // clock is a parameter and not a capture because the lambda is a temporary: captures would be
  // gone when the coroutine resumes.
  auto memory_task = host.rt.spawn(
      [](runtime::Clock& clock) -> boost::asio::awaitable<void> { (void)co_await clock.sleep_for(std::chrono::hours(1)); }(
          runtime::system_clock()),
      "memory");
  // The state gets its own handle; the local one stays usable for asking how the task ended after
  // the state has dropped its own.
  host.state->memory_run = chat::RunningTask{"m", memory_task};
  SendChat send = ChatHost::question("x", " ");
  EXPECT_EQ(chat::send_chat(host.services(), host.state, std::move(send), host.channel()).error(),
            "Type a question first.");
  // The slot is empty as soon as send_chat returns, but the task may still be winding down, hence
  // the polling below.
  EXPECT_FALSE(host.state->memory_run);
  // The deadline of ten seconds keeps a task that does not end from hanging the whole test.
  auto ended = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!memory_task.is_finished() && std::chrono::steady_clock::now() < ended)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(memory_task.end(), runtime::TaskEnd::Aborted);

  // A context refusal comes before that step and leaves a memory run alone.
  auto second = host.rt.spawn(
      [](runtime::Clock& clock) -> boost::asio::awaitable<void> { (void)co_await clock.sleep_for(std::chrono::hours(1)); }(
          runtime::system_clock()),
      "memory");
  host.state->memory_run = chat::RunningTask{"m2", second};
  SendChat refused = ChatHost::question("y", "Q");
  refused.context = chat::Context{};
  EXPECT_EQ(chat::send_chat(host.services(), host.state, std::move(refused), host.channel(2)).error(),
            "Invalid chat context.");
  EXPECT_TRUE(host.state->memory_run);
  chat::abort_chat_tasks(*host.state);
}

// Checks the order, the skipping of doubles and unknown ids, the limit of three images and the
// limit of 2 MiB, which is 2,097,152 bytes. The sizes are chosen so that the two large images fit
// together but leave less than 100,000 bytes.
TEST(ChatSend, EarlierScreenshotsAreCollectedNewestFirstWithinTheirLimits) {
  ChatHost host;
  const std::string a = host.keep_screenshot(1'000'000);  // shot-1
  const std::string b = host.keep_screenshot(1'000'000);  // shot-2
  const std::string c = host.keep_screenshot(200'000);    // shot-3
  const std::string d = host.keep_screenshot(10);         // shot-4
  chat::Context context;
  context.version = 1;
  chat::ContextMessage recent;
  recent.role = "user";
  recent.text = "t";
  recent.screenshots = {a, b};
  context.recent = std::vector<chat::ContextMessage>{recent};
  // The older message repeats b, which the context already supplies, and names shot-77, which was
  // not stored.
  std::vector<chat::HistoryMessage> history{message(chat::Role::User, std::nullopt, {c, "shot-77", b}),
                                            message(chat::Role::User, std::nullopt, {d})};
  // Recent first, last id first: b, a (2,000,000 bytes so far), then the history's last message: d.
  auto kept = chat::collect_earlier_screenshots(host.shots.get(), context, history);
  std::vector<std::string> ids;
  for (const auto& s : kept) ids.push_back(s.id);
  // With d the total is 2,000,010 bytes and three images are held. The older message adds nothing:
  // b is a double, shot-77 is unknown, and c would be a fourth and would bring the sum to
  // 2,200,010.
  EXPECT_EQ(ids, (std::vector<std::string>{b, a, d}));
  // Three at most.
  auto three = chat::collect_earlier_screenshots(
      host.shots.get(), std::nullopt, {message(chat::Role::User, std::nullopt, {a, c, d}), message(chat::Role::User, std::nullopt, {b})});
  // The newest message gives b, then the older one is read from its end: d, then c. That fills the
  // three places before a is reached.
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0].id, b);
  EXPECT_EQ(three[1].id, d);
  EXPECT_EQ(three[2].id, c);
  // c, b, then a would pass 2 MiB in all and is left out.
  auto budget = chat::collect_earlier_screenshots(host.shots.get(), std::nullopt,
                                                  {message(chat::Role::User, std::nullopt, {a}),
                                                   message(chat::Role::User, std::nullopt, {b}),
                                                   message(chat::Role::User, std::nullopt, {c})});
  // c and b make 1,200,000 bytes and a would raise that to 2,200,000. Only two images are held, so
  // here the size and not the count keeps a out.
  ASSERT_EQ(budget.size(), 2u);
  EXPECT_EQ(budget[0].id, c);
  EXPECT_EQ(budget[1].id, b);
  // The bytes are the store's own, not a copy.
  std::lock_guard lock(host.shots->mutex);
  // shots[1] is the second image stored, which is b and thus the first of the three. Comparing the
  // pointers shows sharing; equal contents would not.
  EXPECT_EQ(three[0].image.get(), host.shots->shots[1].png.get());
}

}  // namespace
}  // namespace olvarn::chat_test
