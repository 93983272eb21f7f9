// The chat commands as the page calls them: argument decoding in its order with the shell's texts,
// then the body's own refusals, and the length metrics.
#include "chat_host.hpp"

#include "chat/chat_tasks.hpp"
#include "chat/metrics.hpp"
#include "commands/chat_commands.hpp"

namespace olvarn::chat_test {
namespace {

// Sends argument texts through the command dispatcher and compares the answers that come back as
// JSON text. Each call fills an Answer from its reply callback, so a refusal while decoding and
// one from the command's own checks arrive the same way and differ only in their text. Channel
// packets take another path: they land in the host's view, which the send test reads after its
// calls. The metrics test also runs the sample rules directly, changing one thing at a time in a
// sample that passes.
struct Answer {
  bool ok = false;
  std::string text;
};

// Calls a chat command with these arguments and returns its answer (synchronous rows answer at once).
Answer call(ChatHost& host, std::string_view command, std::string_view args) {
  // Built on the first call and shared by the later ones, so the table must hold nothing that
  // belongs to one ChatHost.
  static const commands::CommandTable table = [] {
    const auto rows = commands::chat_command_rows();
    return commands::CommandTable(std::vector<commands::CommandRow>(rows.begin(), rows.end()));
  }();
  // Shared with the reply callback, so a reply that came after this function returned would still
  // write to live memory. The caller would then have a copy with ok false and an empty text.
  auto answer = std::make_shared<Answer>();
  shell::InvokeCall invoke{std::string(command), shell::ArgsPayload::parse(args), {}, host.view,
                           shell::Reply([answer](bool ok, std::string text) {
                             answer->ok = ok;
                             answer->text = std::move(text);
                           })};
  EXPECT_TRUE(commands::dispatch(table, std::move(invoke)));
  return *answer;
}

TEST(ChatCommands, SendChatDecodesItsArgumentsInOrder) {
  ChatHost host;
  host.app.registry.manage(host.state);
  struct Case {
    const char* args;
    std::string error;  // the rejection's JSON text; empty: accepted
  };
  // Several rows carry more than one mistake, and the expected text shows which is met first: with
  // input 5 and history "nope" the input is named, and a bad transcript is named before the
  // missing history. Moving an argument in the decoding order changes these answers.
  const Case cases[] = {
      {R"({})", R"("invalid args `requestId` for command `send_chat`: command send_chat missing required key requestId")"},
      {R"({"requestId":"r","input":5,"history":"nope"})",
       R"("invalid args `input` for command `send_chat`: invalid type: integer `5`, expected a string")"},
      {R"({"requestId":"r","transcript":{"seconds":256,"text":"t"}})",
       R"("invalid args `transcript` for command `send_chat`: invalid value: integer `256`, expected u8")"},
      {R"({"requestId":"r","transcript":{"seconds":10}})",
       R"("invalid args `transcript` for command `send_chat`: missing field `text`")"},
      {R"({"requestId":"r","transcript":[10,"t","x"]})",
       R"("invalid args `transcript` for command `send_chat`: invalid length 3, expected struct TranscriptSnapshot with 2 elements")"},
      {R"({"requestId":"r","input":"Q","onEvent":"__CHANNEL__:1"})",
       R"("invalid args `history` for command `send_chat`: command send_chat missing required key history")"},
      {R"({"requestId":"r","history":[{"role":"system","text":"t"}]})",
       R"("invalid args `history` for command `send_chat`: unknown variant `system`, expected one of `user`, `assistant`, `transcript`")"},
      {R"({"requestId":"r","history":[{"role":"user","text":"t","screenshots":null}]})",
       R"("invalid args `history` for command `send_chat`: invalid type: null, expected a sequence")"},
      {R"({"requestId":"r","history":[],"context":{"version":1,"extra":0}})", "context"},
      {R"({"requestId":"r","history":[],"transcriptContext":{"version":1,"recent":[],"earlier":[]}})",
       R"("invalid args `transcriptContext` for command `send_chat`: missing field `truncated`")"},
      {R"({"requestId":"r","input":"Q","history":[]})",
       R"("invalid args `onEvent` for command `send_chat`: command send_chat missing required key onEvent")"},
      {R"({"requestId":"r","input":"  ","history":[],"onEvent":"__CHANNEL__:1"})", R"("Type a question first.")"},
      {R"({"requestId":"r","history":[],"screenshots":null,"onEvent":"__CHANNEL__:2"})", R"("Invalid chat request.")"},
      {R"({"requestId":"r","transcript":null,"input":"Q","history":[{"role":"user","text":"t","extra":1}],)"
       R"("context":{"version":1,"recent":null,"candidates":[1]},"onEvent":"__CHANNEL__:3"})",
       ""},
      {R"({"requestId":"r","transcript":[0,"t"],"history":[],"onEvent":"__CHANNEL__:4"})",
       R"("Invalid chat request.")"},  // decoded, then refused: 0 is not a window length
  };
  // The form of the error text picks the check: empty means accepted, a leading quote means the
  // whole answer must match, and a bare word such as context is only the name of the argument that
  // must be blamed.
  for (const auto& c : cases) {
    const Answer answer = call(host, "send_chat", c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(answer.ok) << c.args << " -> " << answer.text;
      EXPECT_EQ(answer.text, "null");
    } else if (c.error.front() == '"') {
      EXPECT_FALSE(answer.ok) << c.args;
      EXPECT_EQ(answer.text, c.error) << c.args;
    } else {
      EXPECT_FALSE(answer.ok) << c.args;
      EXPECT_NE(answer.text.find("invalid args `" + c.error + "` for command `send_chat`"), std::string::npos)
          << c.args << " -> " << answer.text;
    }
  }
  // The blank question was decoded with channel 1, so its refusal goes into the reply while the
  // channel gets nothing but its end mark. The accepted send uses channel 3, so its packets cannot
  // show up here.
  EXPECT_TRUE(host.view->messages(1).empty());  // a refused send says nothing on its channel
  // Read without waiting: the end mark has to be there by the time the refused call has returned.
  EXPECT_TRUE(host.view->ended(1));
  // The accepted row started a run that nobody here waits for, so it is stopped before the cancel
  // commands are tried with ids that match no run.
  chat::abort_chat_tasks(*host.state);

  EXPECT_EQ(call(host, "cancel_chat", R"({"requestId":"not-running"})").text, "null");
  EXPECT_EQ(call(host, "cancel_chat_memory", R"({"requestId":"not-running"})").text, "null");
}

TEST(ChatCommands, LengthMetricsAreCheckedThenLogged) {
  ChatHost host;
  const std::string valid =
      R"({"version":1,"sequence":7,"source":"try","conversations":2,"requested":[{"exchanges":1,"count":2}],)"
      R"("completed":[{"exchanges":0,"count":1},{"exchanges":1,"count":1}]})";
  // The sample is consistent in itself: two conversations, requested as 1 bucket of 2, completed
  // as 1 + 1.
  const Answer ok = call(host, "record_chat_lengths", R"({"sample":)" + valid + "}");
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.text, "null");
  chat::LengthSample sample;
  sample.version = 1;
  sample.sequence = 7;
  sample.source = chat::LengthSource::Try;
  sample.conversations = 2;
  sample.requested = {{1, 2}};
  sample.completed = {{0, 1}, {1, 1}};
  // Compared as text, so the order in which the keys are written counts, not just their values.
  EXPECT_EQ(chat::length_sample_json(sample), valid);

  struct Case {
    const char* what;
    std::function<void(chat::LengthSample&)> change;
    bool valid;
  };
  // The counts of each list must add up to conversations, which is 2 here. The rows on zero, equal
  // and decreasing buckets keep that sum (2 + 0, 1 + 1, 1 + 1), so only the fault they name can
  // refuse them.
  const Case cases[] = {
      {"empty lists and no conversations",
       [](chat::LengthSample& s) {
         s.conversations = 0;
         s.requested.clear();
         s.completed.clear();
       },
       true},
      {"a bucket of count 0", [](chat::LengthSample& s) { s.requested = {{1, 2}, {2, 0}}; }, false},
      {"buckets with the same exchanges", [](chat::LengthSample& s) { s.completed = {{1, 1}, {1, 1}}; }, false},
      {"buckets in decreasing order", [](chat::LengthSample& s) { s.completed = {{1, 1}, {0, 1}}; }, false},
      {"one count short", [](chat::LengthSample& s) { s.requested = {{1, 1}}; }, false},
      {"one count over", [](chat::LengthSample& s) { s.completed = {{0, 2}, {1, 1}}; }, false},
      {"sequence 0", [](chat::LengthSample& s) { s.sequence = 0; }, false},
      {"sequence 1,000,000,000", [](chat::LengthSample& s) { s.sequence = 1'000'000'000; }, true},
      {"sequence 1,000,000,001", [](chat::LengthSample& s) { s.sequence = 1'000'000'001; }, false},
      {"version 2", [](chat::LengthSample& s) { s.version = 2; }, false},
      {"1024 buckets",
       [](chat::LengthSample& s) {
         s.requested.clear();
         for (std::uint32_t i = 0; i < 1024; ++i) s.requested.push_back({i, 1});
         s.conversations = 1024;
         // The completed counts follow the new total; left at 2 they would refuse the sample and
         // hide the limit on buckets.
         s.completed = {{0, 1024}};
       },
       true},
      {"1025 buckets",
       [](chat::LengthSample& s) {
         s.requested.clear();
         for (std::uint32_t i = 0; i < 1025; ++i) s.requested.push_back({i, 1});
         s.conversations = 1025;
         // Both lists add up to 1025, so the length of the requested list alone decides.
         s.completed = {{0, 1025}};
       },
       false},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row, so that no change carries over to the next.
    chat::LengthSample s = sample;
    c.change(s);
    EXPECT_EQ(chat::length_sample_valid(s), c.valid) << c.what;
  }
  // Version 2 decodes without trouble and is refused by the rules, which answer with a fixed text.
  const Answer refused = call(host, "record_chat_lengths",
                              R"({"sample":{"version":2,"sequence":1,"source":"try","conversations":0,"requested":[],"completed":[]}})");
  EXPECT_EQ(refused.text, R"("Invalid chat metrics.")");
  // The values would pass the rules, but the unknown key x stops the decoding, so the answer names
  // the argument instead.
  const Answer extra = call(host, "record_chat_lengths",
                            R"({"sample":{"version":1,"sequence":1,"source":"try","conversations":0,"requested":[],"completed":[],"x":1}})");
  EXPECT_FALSE(extra.ok);
  EXPECT_NE(extra.text.find("invalid args `sample`"), std::string::npos) << extra.text;
}

}  // namespace
}  // namespace olvarn::chat_test
