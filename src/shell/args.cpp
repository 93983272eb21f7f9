/*
 * Turns the JSON text of a page call into typed command arguments and words the refusal when
 * something does not fit. ArgsPayload::parse checks the depth, then PayloadBuilder builds the
 * value and records repeated names; argument_member later picks one argument from it, and the
 * JsonDecode and match functions convert that. Failures travel back as the error side of Decoded,
 * and values from the page are shortened before they are quoted. ReplyChannel covers the way back:
 * its copies share one Stream, which numbers the messages and sends the end mark when the last
 * copy goes.
 */
#include "shell/args.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cassert>
#include <charconv>
#include <cmath>
#include <system_error>

#include "platform/encoding.hpp"
#include "platform/json_read.hpp"
#include "shell/ipc.hpp"

namespace olvarn::shell {

namespace {

// With the library's default handler, dump throws on a string that is not valid UTF-8. Replacing
// the bad bytes lets error texts and channel messages be built from such strings.
constexpr auto kDumpReplace = Json::error_handler_t::replace;

std::string json_text(const Json& value) { return value.dump(-1, ' ', false, kDumpReplace); }

// How much of a value from the page a refusal quotes: a whole value of 1 MiB would come back to the
// page in the refusal and go into the log with it.
constexpr std::size_t kQuotedCharacters = 64;

// The first kQuotedCharacters characters of `text`, with "…" after them when there was more.
std::string shortened(std::string_view text) {
  const std::string_view start = platform::utf8_prefix(text, kQuotedCharacters);
  std::string out(start);
  // Both sizes are in bytes, so a shorter prefix means that something was cut off. A text of
  // exactly 64 characters gets no mark.
  if (start.size() < text.size()) out += "\u2026";
  return out;
}

// A value as a refusal shows it: a string as the JSON text of its shortened start, anything else
// as the shortened start of its JSON text.
std::string shortened_json(const Json& value) {
  // Shortening comes before encoding, so the closing quote and the escapes stay whole: 100 letters
  // give a quote, 64 letters, the mark and a quote. Cutting the encoded text could split an
  // escape.
  if (value.is_string()) return json_text(Json(shortened(value.get_ref<const std::string&>())));
  return shortened(json_text(value));
}

// Builds the DOM from SAX events and notes repeated members, which the library's own DOM
// parser would silently collapse. The last of two repeated members is the one kept.
class PayloadBuilder {
 public:
  // Returning true tells the parser to go on; each scalar event ends in place().
  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t& /*text*/) { return put(Json(v)); }
  // The parser hands over its string by mutable reference, so the text is moved and not copied.
  bool string(Json::string_t& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }
  bool start_object(std::size_t /*elements*/) {
    stack_.push_back(place(Json::object()));
    return true;
  }
  bool key(Json::string_t& k) {
    Json& object = *stack_.back();
    // With one container open, the key is an argument's name. Deeper keys leave it alone, so a
    // repeat found further down is still booked on the argument that holds it.
    if (stack_.size() == 1) top_key_ = k;
    // This test must come before the subscript below, which creates the member and would make
    // every key look repeated.
    if (object.contains(k)) note_repeat(k);
    // For a repeated key this is the existing member, so the later value overwrites the earlier
    // one. A new key starts as null until its value arrives.
    pending_ = &object[k];
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t /*elements*/) {
    stack_.push_back(place(Json::array()));
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  // False makes sax_parse return false. What was built so far stays in the builder, and
  // ArgsPayload::parse drops it.
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const Json::exception& /*error*/) {
    return false;
  }

  Json root;
  std::vector<std::pair<std::string, std::string>> repeats;

 private:
  // Pointers stay valid: object members live in a std::map, and an array only grows after the
  // element on top of the stack has been finished.
  Json* place(Json v) {
    // An empty stack means that this is the outermost value, which may also be a plain scalar.
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Json& parent = *stack_.back();
    // Array elements have no key and are appended; an object's value goes where the preceding
    // key() pointed.
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    *pending_ = std::move(v);
    return pending_;
  }
  bool put(Json v) {
    place(std::move(v));
    return true;
  }
  void note_repeat(const std::string& member) {
    if (!root.is_object()) return;  // only the members of the top-level object are arguments
    // One repeat is enough to refuse an argument, so later ones under the same argument are
    // skipped.
    for (const auto& [argument, ignored] : repeats) {
      if (argument == top_key_) return;
    }
    // For {"a":{"x":1,"x":2}} this stores ("a", "x"); for {"a":1,"a":2} it stores ("a", "a").
    repeats.emplace_back(top_key_, member);
  }

  // The containers still open, outermost first. They point into root, so the builder must not be
  // copied or moved while it parses.
  std::vector<Json*> stack_;
  Json* pending_ = nullptr;
  std::string top_key_;
};

// Names the kind of a value for the refusal texts. Arrays and objects are named only by kind, so
// their contents never reach the text.
std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + json_text(value) + "`";
    case Json::value_t::number_float: return "floating point `" + json_text(value) + "`";
    case Json::value_t::string: return "string " + shortened_json(value);
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: return "discarded value";
  }
  return "value";
}

// For a value of the right type but out of range: 300 for a u8 gives "invalid value: integer
// `300`, expected u8". A wrong type goes through type_error.
std::string invalid_value(const Json& value, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe(value), expected);
}

}  // namespace

// --- ArgsPayload ------------------------------------------------------------------------------

ArgsPayload ArgsPayload::parse(std::string_view json_text_in) {
  ArgsPayload payload;
  // Nested deeper than any page sends, the text is refused before a value is built from it.
  if (!platform::json_depth_within(json_text_in)) {
    // The flag lets argument_member name the depth as the reason; the null value alone would look
    // like a missing key.
    payload.too_deep_ = true;
    return payload;
  }
  PayloadBuilder builder;
  // Both results are taken over only on success, so malformed text, including extra text after the
  // value, leaves the payload without members or repeats.
  if (Json::sax_parse(json_text_in, &builder)) {
    payload.value_ = std::move(builder.root);
    payload.repeats_ = std::move(builder.repeats);
  }
  return payload;
}

ArgsPayload ArgsPayload::from_json(Json value) {
  ArgsPayload payload;
  payload.value_ = std::move(value);
  return payload;
}

// The pointer leads into this payload and is valid only as long as the payload lives unchanged. A
// member that is present but null gives a pointer to a null value, not a null pointer.
const Json* ArgsPayload::find(std::string_view key) const {
  if (!value_.is_object()) return nullptr;
  auto it = value_.find(key);
  return it == value_.end() ? nullptr : &*it;
}

std::optional<std::string_view> ArgsPayload::repeated_member(std::string_view key) const {
  for (const auto& [argument, member] : repeats_) {
    if (argument == key) return std::string_view(member);
  }
  return std::nullopt;
}

// --- values -----------------------------------------------------------------------------------

namespace detail {

std::string type_error(const Json& value, std::string_view expected, std::string_view expected_suffix) {
  return fmt::format("invalid type: {}, expected {}{}", describe(value), expected, expected_suffix);
}

Decoded<std::uint64_t> decode_unsigned(const Json& value, std::uint64_t max, std::string_view type_name) {
  // The unsigned test has to come first, because is_number_integer is true for unsigned values
  // too. Read as int64, 2^64-1 would become -1.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > max) return tl::unexpected(invalid_value(value, type_name));
    return v;
  }
  // Parsed text arrives here only with negative numbers, but a value wrapped by from_json may hold
  // a positive one as signed, so both bounds are checked.
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v < 0 || static_cast<std::uint64_t>(v) > max) return tl::unexpected(invalid_value(value, type_name));
    return static_cast<std::uint64_t>(v);
  }
  // Floating-point numbers end here even when whole: 1.0 is refused as a wrong type, not rounded.
  return tl::unexpected(type_error(value, type_name));
}

Decoded<std::int64_t> decode_signed(const Json& value, std::int64_t min, std::int64_t max, std::string_view type_name) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    // Compared as unsigned before the cast, so a number above int64's range cannot wrap to a
    // negative one. The lower bound needs no test while min is not above zero.
    if (v > static_cast<std::uint64_t>(max)) return tl::unexpected(invalid_value(value, type_name));
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v < min || v > max) return tl::unexpected(invalid_value(value, type_name));
    return v;
  }
  return tl::unexpected(type_error(value, type_name));
}

std::string word_list(std::span<const std::string_view> words) {
  switch (words.size()) {
    case 0: return "nothing";
    case 1: return fmt::format("`{}`", words[0]);
    case 2: return fmt::format("`{}` or `{}`", words[0], words[1]);
    default: break;
  }
  std::string out = "one of ";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ", ";
    out += '`';
    out += words[i];
    out += '`';
  }
  return out;
}

// Callers use the index in a table parallel to the words, such as the enumeration values or the
// decoders of a tagged record, so both must keep the same order.
Decoded<std::size_t> match_word(const Json& value, std::span<const std::string_view> words) {
  if (!value.is_string()) return tl::unexpected(type_error(value, word_list(words)));
  const auto& text = value.get_ref<const std::string&>();
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == text) return i;
  }
  return tl::unexpected(fmt::format("unknown variant `{}`, expected {}", shortened(text), word_list(words)));
}

Decoded<std::size_t> match_unit_object(const Json& value, std::span<const std::string_view> words) {
  if (!value.is_object() || value.size() != 1) return tl::unexpected(type_error(value, word_list(words)));
  const auto member = value.begin();
  // The member's name is wrapped as a JSON string to reuse match_word and its error text. It is
  // checked before the value, so {"other":1} is reported as an unknown word.
  auto index = match_word(Json(member.key()), words);
  if (!index) return index;
  if (!member.value().is_null()) return tl::unexpected(type_error(member.value(), "unit variant"));
  return index;
}

const Json* object_member(const Json& object, std::string_view key) {
  assert(object.is_object());
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string missing_member(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::optional<std::string> unknown_member(const Json& object, std::span<const std::string_view> keys,
                                          std::string_view also_allowed) {
  // Json keeps its members sorted by name, so the one reported is the first in that order, not the
  // first the page wrote.
  for (const auto& [key, value] : object.items()) {
    if (key == also_allowed) continue;
    bool known = false;
    for (auto k : keys) known = known || k == key;
    if (known) continue;
    if (keys.empty()) return fmt::format("unknown field `{}`, there are no fields", shortened(key));
    return fmt::format("unknown field `{}`, expected {}", shortened(key), word_list(keys));
  }
  return std::nullopt;
}

}  // namespace detail

Decoded<bool> JsonDecode<bool>::decode(const Json& value) {
  if (!value.is_boolean()) return tl::unexpected(detail::type_error(value, "a boolean"));
  return value.get<bool>();
}

Decoded<std::string> JsonDecode<std::string>::decode(const Json& value) {
  if (!value.is_string()) return tl::unexpected(detail::type_error(value, "a string"));
  return value.get<std::string>();
}

// Integers are accepted as well; one beyond 2^53 may be rounded.
Decoded<double> JsonDecode<double>::decode(const Json& value) {
  if (!value.is_number()) return tl::unexpected(detail::type_error(value, "f64"));
  return value.get<double>();
}

// The number passes through double and is rounded to the nearest float: 16777217 becomes 16777216.
Decoded<float> JsonDecode<float>::decode(const Json& value) {
  if (!value.is_number()) return tl::unexpected(detail::type_error(value, "f32"));
  const auto v = static_cast<float>(value.get<double>());
  // A number beyond float's range would otherwise arrive as infinity.
  if (!std::isfinite(v)) return tl::unexpected(invalid_value(value, "f32"));
  return v;
}

// --- call arguments ---------------------------------------------------------------------------

struct ReplyChannel::Stream {
  Stream(const std::shared_ptr<Webview>& view, std::uint64_t callback) : webview(view), id(callback) {}
  // A second copy would send a second end mark, so holders share one Stream through a shared_ptr.
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  // The last holder is gone: nothing can be sent after this mark.
  ~Stream() {
    if (auto view = webview.lock()) {
      // The end mark takes the next free index: after messages 0 and 1 it carries 2, which tells
      // the page how many came before it.
      view->send_to_callback(id, fmt::format(R"({{"index":{},"end":true}})", next.load()));
    }
  }

  bool deliver(std::string_view message) {
    auto view = webview.lock();
    if (!view) return false;
    // The number is taken only once the view is known to exist. Two threads may send in another
    // order than they took their numbers, so the index, not the arrival, gives the order.
    const std::uint64_t index = next.fetch_add(1);
    // The message is inserted as it stands, so it must be one complete JSON value. The doubled
    // braces are fmt's escape for single ones.
    view->send_to_callback(id, fmt::format(R"({{"index":{},"message":{}}})", index, message));
    return true;
  }

  std::weak_ptr<Webview> webview;
  std::uint64_t id;
  std::atomic<std::uint64_t> next{0};
};

ReplyChannel::ReplyChannel(const std::shared_ptr<Webview>& webview, std::uint64_t callback_id)
    : stream_(std::make_shared<Stream>(webview, callback_id)) {}

bool ReplyChannel::send(const Json& message) const { return send_json_text(json_text(message)); }

// The stream is null only in a channel that was moved from; sending on it reports false.
bool ReplyChannel::send_json_text(std::string_view text) const { return stream_ && stream_->deliver(text); }

std::uint64_t ReplyChannel::callback_id() const { return stream_ ? stream_->id : 0; }

namespace detail {

std::string_view command_of(const CallContext& ctx) { return ctx.call.command; }

std::string wrap_error(const CallContext& ctx, std::string_view key, std::string_view message) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_of(ctx), message);
}

// Finds an argument for Arg, OptArg and decode_channel. Only an optional argument can succeed with
// a null pointer, so callers that require one may dereference the result directly. A required
// member that is null is passed on, and its decoder decides.
Decoded<const Json*> argument_member(const CallContext& ctx, std::string_view key, bool required) {
  const auto* args = std::get_if<ArgsPayload>(&ctx.call.payload);
  const std::string_view name = command_of(ctx);
  if (args == nullptr) {
    return tl::unexpected(wrap_error(
        ctx, key,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", name, key)));
  }
  // Must come before the lookup, since a payload that is too deep has no members. It refuses
  // optional arguments too, which would otherwise count as not given.
  if (args->too_deep()) {
    return tl::unexpected(
        wrap_error(ctx, key, fmt::format("arguments nested deeper than {} levels", platform::kJsonDepthLimit)));
  }
  // Refuses only the argument with the repeat; the call's other arguments can still be decoded.
  if (auto repeated = args->repeated_member(key)) {
    return tl::unexpected(wrap_error(ctx, key, fmt::format("duplicate field `{}`", shortened(*repeated))));
  }
  const Json* member = args->find(key);
  if (member == nullptr) {
    if (!required) return nullptr;
    return tl::unexpected(wrap_error(ctx, key, fmt::format("command {} missing required key {}", name, key)));
  }
  if (!required && member->is_null()) return nullptr;
  return member;
}

StateRegistry& states_of(const CallContext& ctx) {
  assert(ctx.call.webview && "a call always comes from a web view");
  return ctx.call.webview->app().states();
}

// The key is the name declared in StateArg, not a payload member, so the text is not put through
// wrap_error.
std::string state_not_managed(const CallContext& ctx, std::string_view key) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command", key,
      command_of(ctx));
}

Decoded<ReplyChannel> decode_channel(const CallContext& ctx, std::string_view key) {
  auto member = argument_member(ctx, key, true);
  if (!member) return tl::unexpected(std::move(member.error()));
  const Json& value = **member;
  if (value.is_string()) {
    constexpr std::string_view prefix = "__CHANNEL__:";
    const std::string_view text = value.get_ref<const std::string&>();
    // The length test refuses the bare prefix without a number.
    if (text.size() > prefix.size() && text.starts_with(prefix)) {
      const std::string_view digits = text.substr(prefix.size());
      std::uint64_t id = 0;
      // "__CHANNEL__:7" gives 7. "7x" stops before the x and a number over 64 bits sets ec, so
      // both fall through to the error below.
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
      // from_chars takes no sign or blank; the whole rest must be the number.
      if (ec == std::errc() && end == digits.data() + digits.size()) {
        assert(ctx.call.webview);
        // The channel is live from here on: if a later argument fails to decode, dropping it sends
        // the page an end mark with index 0.
        return ReplyChannel(ctx.call.webview, id);
      }
    }
  }
  return tl::unexpected(wrap_error(ctx, key,
                                   fmt::format("invalid channel value `{}`, expected a string in the `__CHANNEL__:ID` "
                                               "format",
                                               shortened_json(value))));
}

}  // namespace detail

// The result shares ownership, so the web view object stays alive while the command holds it.
Decoded<std::shared_ptr<Webview>> WindowArg::decode(CallContext& ctx) {
  if (!ctx.call.webview || !ctx.call.webview->is_window()) {
    return tl::unexpected(std::string("current webview is not a WebviewWindow"));
  }
  return ctx.call.webview;
}

Decoded<std::reference_wrapper<AppHandle>> AppArg::decode(CallContext& ctx) {
  assert(ctx.call.webview && "a call always comes from a web view");
  // A plain reference without ownership; the application must outlive its use.
  return std::ref(ctx.call.webview->app());
}

}  // namespace olvarn::shell
