// Argument types, their declarations and a fixture shared by the argument-decoding tests.
#pragma once

#include "shell/args_test_host.hpp"  // first: it brings in Asio

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "shell/args.hpp"
#include "shell/ipc.hpp"

namespace test_types {

// The enumerator names never reach the page: the JsonEnum specializations below pair each value
// with its lower-case word, so "Main" is refused.
enum class WindowMode { Main, Overlay };
enum class DetectionMode { Off, Assist, Auto };
enum class Speaker { You, Them };

// The narrow integer lets a test push a member out of range: 300 does not fit.
struct Snapshot {
  std::uint8_t seconds = 0;
  std::string text;
};

// An optional speaker still has to be a known word when it is given: "They" is refused.
struct Quote {
  std::string text;
  std::optional<Speaker> speaker;
};

// A record that refuses members it does not know, with defaulted members.
struct Exchange {
  std::string id;
  std::string question;
  std::vector<Quote> quotes;
  std::uint8_t screenshot_count = 7;  // not the type's zero, to see that the default is kept
  std::string answer;
  std::string status;
  std::uint64_t asked_at_ms = 0;
};

// The two numeric widths differ on purpose of coverage: a wrong type for render_ms is reported as
// f32.
struct Sample {
  std::string turn_id;
  bool is_final = false;
  double ipc_ms = 0;
  float render_ms = 0;
};

// The three alternatives of Billing; the member `kind` in the JSON selects one and is not stored
// in any of them.
struct Plan {
  std::string plan_id;
  std::string interval;
};
struct Pack {
  std::string pack_id;
};
struct Portal {};
using Billing = std::variant<Plan, Pack, Portal>;

// The one state the fixture registers, so asking for it succeeds.
struct ListeningState {
  int value = 1;
};
// Left unregistered by the fixture, so asking for it gives the "state not managed" refusal.
struct VyrsState {};

// Counts how often an argument of this type is read.
struct Probe {
  static inline int decoded = 0;
};

}  // namespace test_types

namespace olvarn::shell {
using namespace test_types;

// Refusals list the words in array order, joined by "or" when there are two.
template <>
struct JsonEnum<WindowMode> {
  static constexpr std::array words{std::pair{std::string_view("main"), WindowMode::Main},
                                    std::pair{std::string_view("overlay"), WindowMode::Overlay}};
  // Lets an object with the word as its key and null as its value stand for the word, as in
  // {"main":null}; an unknown key is then refused as an unknown variant.
  static constexpr bool unit_objects = true;
};
// With three words the refusal reads "expected one of" and lists them in this order.
template <>
struct JsonEnum<DetectionMode> {
  static constexpr std::array words{std::pair{std::string_view("off"), DetectionMode::Off},
                                    std::pair{std::string_view("assist"), DetectionMode::Assist},
                                    std::pair{std::string_view("auto"), DetectionMode::Auto}};
};
template <>
struct JsonEnum<Speaker> {
  static constexpr std::array words{std::pair{std::string_view("you"), Speaker::You},
                                    std::pair{std::string_view("them"), Speaker::Them}};
};
template <>
struct JsonRecord<Snapshot> {
  // Shown to the caller when the value is no object: "expected struct TranscriptSnapshot". It need
  // not match the C++ type's name.
  static constexpr std::string_view name = "TranscriptSnapshot";
  static constexpr auto members = std::tuple{member("seconds", &Snapshot::seconds), member("text", &Snapshot::text)};
};
template <>
struct JsonRecord<Quote> {
  static constexpr std::string_view name = "QuoteRecord";
  static constexpr auto members = std::tuple{member("text", &Quote::text), member("speaker", &Quote::speaker)};
};
template <>
struct JsonRecord<Exchange> {
  static constexpr std::string_view name = "ChatExchange";
  // Binds JSON keys to fields. The two defaulted members may be missing and then keep their
  // initializers, so screenshotCount stays 7. A refusal of an unknown member lists the keys in
  // this order.
  static constexpr auto members = std::tuple{
      member("id", &Exchange::id),
      member("question", &Exchange::question),
      member_or_default("quotes", &Exchange::quotes),
      member_or_default("screenshotCount", &Exchange::screenshot_count),
      member("answer", &Exchange::answer),
      member("status", &Exchange::status),
      member("askedAtMs", &Exchange::asked_at_ms)};
  // Makes an extra key such as `files` an error.
  static constexpr bool deny_unknown_members = true;
};
template <>
struct JsonRecord<Sample> {
  static constexpr std::string_view name = "RenderSample";
  static constexpr auto members =
      std::tuple{member("turnId", &Sample::turn_id), member("isFinal", &Sample::is_final),
                 member("ipcMs", &Sample::ipc_ms), member("renderMs", &Sample::render_ms)};
};
template <>
struct JsonRecord<Plan> {
  static constexpr std::string_view name = "Plan";
  static constexpr auto members = std::tuple{member("planId", &Plan::plan_id), member("interval", &Plan::interval)};
};
template <>
struct JsonRecord<Pack> {
  static constexpr std::string_view name = "Pack";
  static constexpr auto members = std::tuple{member("packId", &Pack::pack_id)};
  static constexpr bool deny_unknown_members = true;  // must still accept its tag
};
template <>
struct JsonRecord<Portal> {
  static constexpr std::string_view name = "Portal";
  // Nothing to read besides the tag, so {"kind":"portal"} is complete.
  static constexpr auto members = std::tuple{};
};
template <>
struct JsonTagged<Billing> {
  static constexpr std::string_view name = "BillingRequest";
  static constexpr std::string_view tag = "kind";
  // The words stand in the order of the variant's alternatives. That order is the only link
  // between "pack" and Pack, so both lists have to change together.
  static constexpr std::array<std::string_view, 3> words{"plan", "pack", "portal"};
};
template <>
struct JsonDecode<Probe> {
  // Ignores the value, so whatever JSON arrives decodes. The counter is static and carries over
  // between tests in one process; a test has to reset it or compare differences.
  static Decoded<Probe> decode(const Json& /*value*/) {
    ++Probe::decoded;
    return Probe{};
  }
};

}  // namespace olvarn::shell

namespace test_types {

// Calls from a window (or, on request, from a web view that is not one) of a test application
// that has `ListeningState` and nothing else managed.
class ArgsDecodeTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so the registry starts with just this state
  // every time.
  ArgsDecodeTest() { app.registry.manage(std::make_shared<ListeningState>()); }

  // Leaves the call's reply at its default, since decoding is tested without answering.
  // from_window picks which of the two web views is the caller.
  olvarn::shell::InvokeCall call_of(std::string command, olvarn::shell::Payload payload, bool from_window = true) {
    olvarn::shell::InvokeCall call;
    call.command = std::move(command);
    call.payload = std::move(payload);
    call.webview = from_window ? std::shared_ptr<olvarn::shell::Webview>(window)
                               : std::shared_ptr<olvarn::shell::Webview>(not_window);
    return call;
  }
  // Runs the whole path from JSON text to decoded values for tests that need the values themselves
  // and not just the refusal.
  template <class... A>
  olvarn::shell::Decoded<typename olvarn::shell::ArgList<A...>::values> decode(std::string command,
                                                                               std::string_view json_text) {
    olvarn::shell::InvokeCall call = call_of(std::move(command), olvarn::shell::ArgsPayload::parse(json_text));
    olvarn::shell::CallContext ctx{call};
    return olvarn::shell::decode_args(olvarn::shell::ArgList<A...>{}, ctx);
  }

  // Has to be declared before the web views: members are initialized in this order, and both web
  // views keep a reference to it. It is also destroyed after the fixture's own pointers to them.
  olvarn::test_host::TestApp app;
  std::shared_ptr<olvarn::test_host::TestWebview> window = std::make_shared<olvarn::test_host::TestWebview>(app, true);
  std::shared_ptr<olvarn::test_host::TestWebview> not_window =
      std::make_shared<olvarn::test_host::TestWebview>(app, false);
};

}  // namespace test_types
