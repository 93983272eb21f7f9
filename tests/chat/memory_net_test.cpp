// Conversation memory against the stand-in: the request body, the checked reply, and the runs that
// replace, cancel or outlive each other.
#include "chat_host.hpp"

#include "chat/memory.hpp"
#include "support/run_task.hpp"

namespace olvarn::chat_test {
namespace {

using test_support::memory_reply;
using test_support::serve_chat_memory_in_turn;

chat::MemoryItem item(std::string text = "Prefers email", std::string quote = "email me") {
  return chat::MemoryItem{std::move(text), "user", "M1", std::move(quote)};
}

// Refs are unique and the quote of the previous item is found in the text of M1. The row "as it
// is" in the request checks proves that this passes unchanged, so a refusal elsewhere comes from
// the change made there.
chat::MemoryRequest request() {
  chat::MemoryRequest r;
  r.previous = {item()};
  r.sources = {chat::MemorySource{"M1", "user", "Please email me the notes."},
               chat::MemorySource{"M2", "assistant", "Sure."}};
  return r;
}

// Builds a reply with n equal items. The extra text goes inside each item, straight after the
// quote, so it has to bring its own leading comma, as in ,"fifth":1.
std::string items_body(std::size_t n, const std::string& extra = "") {
  std::string out = R"({"items":[)";
  for (std::size_t i = 0; i < n; ++i)
    out += std::string(i ? "," : "") + R"({"text":"t","origin":"assistant","sourceRef":"M2","quote":"q")" + extra + "}";
  return out + R"(],"note":"extra keys beside items are ignored"})";
}

// Runs one summary to its end. The outer optional is empty when the task did not finish, and the
// inner value is either the reply text or the error text, so callers test the outer one before
// they look inside.
std::optional<tl::expected<std::string, std::string>> summarize(ChatHost& host, std::string id, chat::MemoryRequest r) {
  return test_support::run_task(host.rt, chat::summarize_chat(host.services(), host.state, std::move(id), std::move(r)));
}

TEST(ChatMemory, SummariesRoundTrip) {
  ChatHost host;
  serve_chat_memory_in_turn(host.server, {memory_reply(200, items_body(2))});
  auto r = request();
  r.agent_id = "1b2c3d4e-5f6a-4b7c-ad8e-9f0a1b2c3d4e";
  const auto reply = summarize(host, "mem-1", std::move(r));
  ASSERT_TRUE(reply && *reply) << (reply ? reply->error() : "did not finish");
  // The result is written anew from the checked items: the note that the server sent beside them
  // is gone.
  EXPECT_EQ(**reply, R"({"items":[{"text":"t","origin":"assistant","sourceRef":"M2","quote":"q"},)"
                     R"({"text":"t","origin":"assistant","sourceRef":"M2","quote":"q"}]})");
  const auto requests = host.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, test_support::kChatMemoryRoute);
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  EXPECT_EQ(requests[0].header("X-Vyr-Device"), kDevice);
  // Keys in the posted body are sorted, unlike those of the reply above, where text comes first.
  // The ref of a source is called ref here, while an item points to it as sourceRef.
  EXPECT_EQ(requests[0].body,
            R"({"agentId":"1b2c3d4e-5f6a-4b7c-ad8e-9f0a1b2c3d4e","previous":[{"origin":"user","quote":"email me",)"
            R"("sourceRef":"M1","text":"Prefers email"}],"sources":[{"ref":"M1","role":"user","text":"Please email )"
            R"(me the notes."},{"ref":"M2","role":"assistant","text":"Sure."}]})");
  // The slot must be empty once the task has finished. The lock is needed because tasks change it
  // on the runtime's side.
  std::lock_guard lock(host.state->memory_mutex);
  EXPECT_FALSE(host.state->memory_run);
}

TEST(ChatMemory, RepliesThatFailTheirChecks) {
  // One fault per reply: a success status other than 200, 21 items, an unknown key inside an item,
  // an empty quote, no items key, and a body one byte too long. The empty items object takes 12
  // bytes, so 32,769 - 12 spaces bring it to 32,769.
  const std::vector<test_support::ChatReply> replies = {
      memory_reply(201, items_body(1)),
      memory_reply(200, items_body(21)),
      memory_reply(200, items_body(1, R"(,"fifth":1)")),
      memory_reply(200, R"({"items":[{"text":"t","origin":"user","sourceRef":"M1","quote":""}]})"),
      memory_reply(200, R"({"other":[]})"),
      memory_reply(200, R"({"items":[]})" + std::string(32'769 - 12, ' ')),
  };
  ChatHost host;
  serve_chat_memory_in_turn(host.server, replies);
  // Each run takes the next queued reply, so i names both the reply and the run that read it.
  for (std::size_t i = 0; i < replies.size(); ++i) {
    const auto reply = summarize(host, "m" + std::to_string(i), request());
    ASSERT_TRUE(reply);
    ASSERT_FALSE(*reply) << i;
    EXPECT_EQ(reply->error(), chat::kMemoryNotUpdated) << i;
  }
  // Exactly at the limit is read.
  serve_chat_memory_in_turn(host.server, {memory_reply(200, R"({"items":[]})" + std::string(32'768 - 12, ' '))});
  // 12 bytes plus 32,756 spaces make 32,768. The spaces do not reach the result, which holds only
  // the rewritten items.
  const auto at_limit = summarize(host, "limit", request());
  ASSERT_TRUE(at_limit && *at_limit);
  EXPECT_EQ(**at_limit, R"({"items":[]})");
}

TEST(ChatMemory, ServerFailuresAndRateLimitsLeaveTheMemoryAsItWas) {
  // Each refusal carries a body that would pass as a reply: only a 200 is read.
  const std::vector<test_support::ChatReply> replies = {
      memory_reply(429, items_body(1)),
      memory_reply(429, R"({"reason":"slow-down","message":"Too many requests"})"),
      memory_reply(500, items_body(1)),
      memory_reply(502, "<html>Bad gateway</html>"),
      memory_reply(503, ""),
      memory_reply(504, R"({"message":"upstream timed out"})"),
  };
  ChatHost host;
  serve_chat_memory_in_turn(host.server, replies);
  for (std::size_t i = 0; i < replies.size(); ++i) {
    const auto reply = summarize(host, "m" + std::to_string(i), request());
    ASSERT_TRUE(reply) << i;
    ASSERT_FALSE(*reply) << i;
    EXPECT_EQ(reply->error(), chat::kMemoryNotUpdated) << i;
    // A failed run must free its slot too. The lock lasts until the end of this pass, so the next
    // run starts with the mutex free.
    std::lock_guard lock(host.state->memory_mutex);
    EXPECT_FALSE(host.state->memory_run) << i;
  }
  // One request per run (no retry), each with the whole previous memory and every source.
  const auto requests = host.server.requests();
  ASSERT_EQ(requests.size(), replies.size());
  for (const auto& r : requests) {
    const auto body = json::parse(r.body);
    EXPECT_EQ(body["previous"][0]["text"], "Prefers email");
    EXPECT_EQ(body["sources"].size(), 2u);
  }
  // The next run after the failures is answered as usual.
  serve_chat_memory_in_turn(host.server, {memory_reply(200, items_body(1))});
  const auto after = summarize(host, "after", request());
  ASSERT_TRUE(after && *after);
}

TEST(ChatMemory, RequestsThatFailTheirChecks) {
  struct Case {
    const char* what;
    std::function<void(chat::MemoryRequest&)> change;
    bool valid;
  };
  std::string emoji_4000;
  // An emoji takes 4 bytes in UTF-8 but 2 units in UTF-16, so this text has 16,000 bytes and 8,000
  // units. A limit counted in bytes would refuse it.
  for (int i = 0; i < 4000; ++i) emoji_4000 += "\xF0\x9F\x98\x80";  // 8000 units
  // Rows come in pairs around a limit where they can, such as 80 and 81 sources or 20 and 21
  // items. The row of 20 equal items also shows that previous items may repeat, while source refs
  // may not.
  const Case cases[] = {
      {"as it is", [](chat::MemoryRequest&) {}, true},
      {"no sources", [](chat::MemoryRequest& r) { r.sources.clear(); }, false},
      {"80 sources",
       [](chat::MemoryRequest& r) {
         r.sources.clear();
         for (int i = 1; i <= 80; ++i) r.sources.push_back({"M" + std::to_string(i), "user", "x"});
       },
       true},
      {"81 sources",
       [](chat::MemoryRequest& r) {
         r.sources.clear();
         // Refs run from M1 to M81 without a repeat, so the number of sources is the only reason
         // to refuse.
         for (int i = 1; i <= 81; ++i) r.sources.push_back({"M" + std::to_string(i), "user", "x"});
       },
       false},
      {"a repeated ref", [](chat::MemoryRequest& r) { r.sources[1].ref = "M1"; }, false},
      {"ref M0", [](chat::MemoryRequest& r) { r.sources[1].ref = "M0"; }, false},
      {"ref M01", [](chat::MemoryRequest& r) { r.sources[1].ref = "M01"; }, false},
      {"ref M1000", [](chat::MemoryRequest& r) { r.sources[1].ref = "M1000"; }, false},
      {"ref m1", [](chat::MemoryRequest& r) { r.sources[1].ref = "m1"; }, false},
      {"ref M999", [](chat::MemoryRequest& r) { r.sources[1].ref = "M999"; }, true},
      {"role system", [](chat::MemoryRequest& r) { r.sources[1].role = "system"; }, false},
      {"a text of 8000 units of emoji", [&](chat::MemoryRequest& r) { r.sources[1].text = emoji_4000; }, true},
      {"a text of 8001 units", [&](chat::MemoryRequest& r) { r.sources[1].text = emoji_4000 + "x"; }, false},
      {"an upper-case agent", [](chat::MemoryRequest& r) { r.agent_id = "1B2C3D4E-5F6A-4B7C-AD8E-9F0A1B2C3D4E"; }, false},
      {"21 previous items", [](chat::MemoryRequest& r) { r.previous.assign(21, item()); }, false},
      {"20 previous items", [](chat::MemoryRequest& r) { r.previous.assign(20, item()); }, true},
      {"an item of 401 units", [](chat::MemoryRequest& r) { r.previous = {item(std::string(401, 't'))}; }, false},
      {"an item with origin system", [](chat::MemoryRequest& r) { r.previous[0].origin = "system"; }, false},
      {"exactly 32,000 units in all",
       [](chat::MemoryRequest& r) {
         // With no previous items, the total is just 4 x 8,000 = 32,000 units of source text.
         r.previous.clear();
         r.sources.clear();
         for (int i = 1; i <= 4; ++i) r.sources.push_back({"M" + std::to_string(i), "user", std::string(8000, 'x')});
       },
       true},
      {"32,001 units in all",
       [](chat::MemoryRequest& r) {
         r.previous = {item("t", "q")};
         r.sources.clear();
         for (int i = 1; i <= 4; ++i) r.sources.push_back({"M" + std::to_string(i), "user", std::string(8000, 'x')});
         // Three texts of 8,000 and one of 7,999 make 31,999 units; the item adds 1 for its text
         // and 1 for its quote, which gives 32,001. No single text is over its own limit, so only
         // the total refuses it.
         r.sources[3].text.resize(7999);
       },
       false},
  };
  for (const auto& c : cases) {
    chat::MemoryRequest r = request();
    c.change(r);
    EXPECT_EQ(chat::memory_request_valid("id", r), c.valid) << c.what;
  }
  EXPECT_FALSE(chat::memory_request_valid("", request()));
  EXPECT_FALSE(chat::memory_request_valid(std::string(65, 'a'), request()));

  ChatHost host;
  // Without sources the request is refused before anything is sent, with an error of its own
  // rather than the one for a failed update. The empty request list of the server confirms it.
  const auto refused = summarize(host, "id", chat::MemoryRequest{});
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(refused->error(), chat::kInvalidMemoryRequest);
  EXPECT_TRUE(host.server.requests().empty());
}

TEST(ChatMemory, ANewerRunReplacesTheWaitingOneAndCancelNeedsItsId) {
  ChatHost host;
  test_support::ChatReply never;
  never.never_reply = true;
  serve_chat_memory_in_turn(host.server, {never, memory_reply(200, items_body(1))});
  auto first = test_support::start_task(host.rt, chat::summarize_chat(host.services(), host.state, "first", request()));
  // Waiting here makes sure that the first run has taken the reply that never comes. If the second
  // run got to the server first, it would take that one and hang.
  ASSERT_TRUE(host.server.wait_for_requests(1, std::chrono::seconds(10)));
  chat::cancel_chat_memory(*host.state, "someone-else");  // changes nothing
  {
    // The block releases the mutex before the second run starts, because that run has to put
    // itself into the slot.
    std::lock_guard lock(host.state->memory_mutex);
    ASSERT_TRUE(host.state->memory_run);
    EXPECT_EQ(host.state->memory_run->request_id, "first");
  }
  const auto second = summarize(host, "second", request());
  ASSERT_TRUE(second && *second);
  // The replaced run still ends with a result, the ordinary error for a failed update, so whoever
  // waits for it is not left hanging.
  const auto outcome = first.wait();
  ASSERT_TRUE(outcome.value);
  ASSERT_FALSE(*outcome.value);
  EXPECT_EQ(outcome.value->error(), chat::kMemoryNotUpdated);

  // Cancelling by its id ends a waiting run the same way.
  serve_chat_memory_in_turn(host.server, {never});
  auto third = test_support::start_task(host.rt, chat::summarize_chat(host.services(), host.state, "third", request()));
  // The count covers the whole test: first, second and third.
  ASSERT_TRUE(host.server.wait_for_requests(3, std::chrono::seconds(10)));
  chat::cancel_chat_memory(*host.state, "third");
  const auto cancelled = third.wait();
  ASSERT_TRUE(cancelled.value);
  EXPECT_EQ(cancelled.value->error(), chat::kMemoryNotUpdated);
}

}  // namespace
}  // namespace olvarn::chat_test
