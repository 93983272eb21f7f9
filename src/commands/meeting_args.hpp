// The arguments of the commands that hand a chat exchange to the meeting record: how the page's
// JSON reads as a `meetings::ChatExchange` ("record_chat_exchange", and "send_chat" for the
// exchange its run records itself when the page goes away).
//
// Thread safety: decoding only.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "meetings/meeting_types.hpp"
#include "shell/args.hpp"

namespace olvarn::shell {

template <>
struct JsonEnum<meetings::ExchangeStatus> {
  static constexpr std::array words{std::pair{std::string_view("done"), meetings::ExchangeStatus::Done},
                                    std::pair{std::string_view("stopped"), meetings::ExchangeStatus::Stopped},
                                    std::pair{std::string_view("error"), meetings::ExchangeStatus::Error}};
};

// A quote: "text" and an optional "speaker" ("them" or "you"); other keys are ignored.
template <>
struct JsonDecode<meetings::QuoteRecord> {
  static Decoded<meetings::QuoteRecord> decode(const Json& value) {
    if (!value.is_object()) return tl::unexpected(std::string("invalid type, expected struct QuoteRecord"));
    const auto text = value.find("text");
    if (text == value.end()) return tl::unexpected(std::string("missing field `text`"));
    if (!text->is_string()) return tl::unexpected(std::string("invalid type, expected a string"));
    meetings::QuoteRecord quote{text->get<std::string>(), std::nullopt};
    const auto speaker = value.find("speaker");
    if (speaker != value.end() && !speaker->is_null()) {
      if (!speaker->is_string() || (*speaker != "them" && *speaker != "you")) {
        return tl::unexpected(std::string("unknown variant, expected one of `you`, `them`"));
      }
      quote.speaker = speaker->get<std::string>();
    }
    return quote;
  }
};

template <>
struct JsonRecord<meetings::ChatExchange> {
  static constexpr std::string_view name = "ChatExchange";
  static constexpr auto members = std::tuple{
      member("id", &meetings::ChatExchange::id),
      member("question", &meetings::ChatExchange::question),
      member_or_default("quotes", &meetings::ChatExchange::quotes),
      member_or_default("screenshotCount", &meetings::ChatExchange::screenshot_count),
      member("answer", &meetings::ChatExchange::answer),
      member("status", &meetings::ChatExchange::status),
      member("askedAtMs", &meetings::ChatExchange::asked_at_ms)};
  static constexpr bool deny_unknown_members = true;
};

}  // namespace olvarn::shell
