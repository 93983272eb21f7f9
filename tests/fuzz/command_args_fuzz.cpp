// The command argument decoder: page arguments of any shape, decoded as argument lists of every
// kind of value. A failure names its argument and command in the decoder's form, with a reason that
// quotes the page's value only by its start; a success holds exactly what the payload said; an
// argument with a repeated member never decodes.
#include "shell/args_test_host.hpp"  // first: it brings in Asio

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "shell/args.hpp"
#include "shell/ipc.hpp"

namespace fuzz_args {

enum class Mode { Main, Overlay };

struct Quote {
  std::string text;
  std::optional<std::uint32_t> page;
};

// Refuses members it does not know; keeps defaults for absent ones.
struct Exchange {
  std::string id;
  std::vector<Quote> quotes;
  std::uint8_t shots = 7;
  float render_ms = 0;
};

struct Plan {
  std::string plan_id;
};
struct Pack {
  std::int16_t count = 0;
};
using Choice = std::variant<Plan, Pack>;

}  // namespace fuzz_args

namespace olvarn::shell {
using namespace fuzz_args;

template <>
struct JsonEnum<Mode> {
  static constexpr std::array words{std::pair{std::string_view("main"), Mode::Main},
                                    std::pair{std::string_view("overlay"), Mode::Overlay}};
};
template <>
struct JsonRecord<Quote> {
  static constexpr std::string_view name = "Quote";
  static constexpr auto members = std::tuple{member("text", &Quote::text), member("page", &Quote::page)};
};
template <>
struct JsonRecord<Exchange> {
  static constexpr std::string_view name = "Exchange";
  static constexpr auto members =
      std::tuple{member("id", &Exchange::id), member_or_default("quotes", &Exchange::quotes),
                 member_or_default("shots", &Exchange::shots), member("renderMs", &Exchange::render_ms)};
  static constexpr bool deny_unknown_members = true;
};
template <>
struct JsonRecord<Plan> {
  static constexpr std::string_view name = "Plan";
  static constexpr auto members = std::tuple{member("planId", &Plan::plan_id)};
};
template <>
struct JsonRecord<Pack> {
  static constexpr std::string_view name = "Pack";
  static constexpr auto members = std::tuple{member("count", &Pack::count)};
  static constexpr bool deny_unknown_members = true;
};
template <>
struct JsonTagged<Choice> {
  static constexpr std::string_view name = "Choice";
  static constexpr std::string_view tag = "kind";
  static constexpr std::array<std::string_view, 2> words{"plan", "pack"};
};

}  // namespace olvarn::shell

namespace {

using namespace olvarn;
using namespace fuzz_args;
using shell::Arg;
using shell::ArgList;
using shell::OptArg;

constexpr std::string_view kCommand = "fuzz_args";

using Scalars = ArgList<Arg<"text", std::string>, OptArg<"count", std::uint8_t>, OptArg<"offset", std::int64_t>,
                        OptArg<"big", std::uint64_t>, OptArg<"ratio", double>, OptArg<"flag", bool>,
                        OptArg<"mode", Mode>, OptArg<"any", shell::Json>>;
using Records = ArgList<OptArg<"exchange", Exchange>, OptArg<"choice", Choice>, OptArg<"names", std::vector<std::string>>>;
using Channel = ArgList<shell::ChannelArg<"onEvent">>;

// A failure in the decoder's own form for one of the list's keys.
template <class... A>
void check_failure(ArgList<A...> /*list*/, const std::string& error) {
  bool named = false;
  ((named = named || error.starts_with("invalid args `" + std::string(A::key) + "` for command `" +
                                       std::string(kCommand) + "`: ")),
   ...);
  FUZZ_CHECK(named);
  FUZZ_CHECK(error.find("`: ") + 3 < error.size());
  // A refusal quotes a value of the page only by its start, in whole characters.
  FUZZ_CHECK(error.size() <= 1024);
  FUZZ_CHECK(fuzz::is_utf8_text(error));
}

// No argument of the list that decoded holds a repeated member.
template <class... A>
void check_no_repeats(ArgList<A...> /*list*/, const shell::ArgsPayload& payload) {
  (FUZZ_CHECK(!payload.repeated_member(A::key)), ...);
}

// Whether the argument is given (present and not null).
bool present(const shell::ArgsPayload& payload, std::string_view key) {
  const shell::Json* value = payload.find(key);
  return value != nullptr && !value->is_null();
}

// The given argument, which a decoded value proves present.
const shell::Json& given(const shell::ArgsPayload& payload, std::string_view key) {
  const shell::Json* value = payload.find(key);
  if (value == nullptr || value->is_null()) fuzz::check_failed(__FILE__, __LINE__, "a decoded argument is given");
  return *value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static test_host::TestApp app;
  static const auto webview = std::make_shared<test_host::TestWebview>(app);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const shell::ArgsPayload payload = shell::ArgsPayload::parse(text);

  shell::InvokeCall call;
  call.command = std::string(kCommand);
  call.payload = payload;
  call.webview = webview;
  shell::CallContext ctx{call};

  if (auto scalars = shell::decode_args(Scalars{}, ctx)) {
    check_no_repeats(Scalars{}, payload);
    const auto& [str, count, offset, big, ratio, flag, mode, any] = *scalars;
    FUZZ_CHECK(given(payload, "text") == str);
    if (count) FUZZ_CHECK(given(payload, "count") == *count);
    if (offset) FUZZ_CHECK(given(payload, "offset") == *offset);
    if (big) FUZZ_CHECK(given(payload, "big") == *big);
    if (flag) FUZZ_CHECK(given(payload, "flag") == *flag);
    if (mode) FUZZ_CHECK(given(payload, "mode") == (*mode == Mode::Main ? "main" : "overlay"));
    if (any) FUZZ_CHECK(given(payload, "any") == *any);
    FUZZ_CHECK(count.has_value() == present(payload, "count"));
  } else {
    check_failure(Scalars{}, scalars.error());
  }

  if (auto records = shell::decode_args(Records{}, ctx)) {
    check_no_repeats(Records{}, payload);
    const auto& [exchange, choice, names] = *records;
    if (exchange) {
      const shell::Json& value = given(payload, "exchange");
      FUZZ_CHECK(value.is_object() && value.at("id") == exchange->id);
      for (const auto& [key, member] : value.items()) {
        FUZZ_CHECK(key == "id" || key == "quotes" || key == "shots" || key == "renderMs");
      }
      if (!value.contains("shots") || value.at("shots").is_null()) FUZZ_CHECK(exchange->shots == 7);
    }
    if (choice) {
      const shell::Json& value = given(payload, "choice");
      FUZZ_CHECK(value.at("kind") == (std::holds_alternative<Plan>(*choice) ? "plan" : "pack"));
    }
    if (names) FUZZ_CHECK(given(payload, "names").size() == names->size());
  } else {
    check_failure(Records{}, records.error());
  }

  if (auto channel = shell::decode_args(Channel{}, ctx)) {
    const auto& value = given(payload, "onEvent").get_ref<const std::string&>();
    // "__CHANNEL__:" and the id in decimal digits only.
    const std::string_view digits = std::string_view(value).substr(std::min<std::size_t>(value.size(), 12));
    FUZZ_CHECK(value.starts_with("__CHANNEL__:") && !digits.empty());
    for (const char c : digits) FUZZ_CHECK(c >= '0' && c <= '9');
    const std::size_t first = std::min(digits.find_first_not_of('0'), digits.size() - 1);
    FUZZ_CHECK(digits.substr(first) == std::to_string(std::get<0>(*channel).callback_id()));
  } else {
    check_failure(Channel{}, channel.error());
  }

  // A bytes payload has no members to decode.
  call.payload = shell::Bytes(data, data + size);
  auto from_bytes = shell::decode_args(Scalars{}, ctx);
  FUZZ_CHECK(!from_bytes);
  check_failure(Scalars{}, from_bytes.error());
  return 0;
}
