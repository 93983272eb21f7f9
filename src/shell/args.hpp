// Strict decoding of a command's arguments from a page call.
//
// A command declares its argument list once, as types, in the order the arguments are read:
//
//   using Args = ArgList<Arg<"requestId", std::string>,        // required JSON member
//                        OptArg<"input", std::string>,          // absent or null = not given
//                        StateArg<ChatState>,                   // managed state, never from the payload
//                        ChannelArg<"onEvent">>;                // "__CHANNEL__:<id>" reply channel
//   CallContext ctx{call};
//   auto args = decode_args(Args{}, ctx);  // tuple<string, optional<string>, shared_ptr<ChatState>, ReplyChannel>
//   if (!args) call.reply.reject(Json(args.error()));  // the first failing argument's text
//
// A failure text quotes a value from the page only by its first 64 characters and "…".
//
// JSON values are converted by `JsonDecode<T>`: built in for bool, integers (range-checked against
// T), float/double, std::string, Json (any value), std::optional and std::vector; records, word sets
// and tagged records are declared by specialising `JsonRecord`, `JsonEnum` and `JsonTagged`:
//
//   template <> struct JsonEnum<Mode> {
//     static constexpr std::array words{std::pair{std::string_view("main"), Mode::Main}, ...};
//   };
//   template <> struct JsonRecord<Snapshot> {
//     static constexpr std::string_view name = "Snapshot";
//     static constexpr auto members = std::tuple{member("seconds", &Snapshot::seconds),
//                                                member("text", &Snapshot::text)};
//     static constexpr bool deny_unknown_members = false;  // optional; default false
//   };
//
// Any other type gets its own `JsonDecode<T>` specialisation with
// `static tl::expected<T, std::string> decode(const Json&)`.
//
// Thread safety: decoding touches only the call it is given. `ReplyChannel` may be used and
// copied from any thread; it never blocks.
#pragma once

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "shell/state_registry.hpp"

namespace olvarn::shell {

using Json = nlohmann::json;

class AppHandle;
class Webview;
struct InvokeCall;

template <class T>
using Decoded = tl::expected<T, std::string>;

// The JSON arguments of a call, parsed once. Remembers which arguments held an object with a
// repeated member (the parsed value keeps only the last of them), so that decoding such an
// argument fails instead of silently picking one.
class ArgsPayload {
 public:
  // A payload without members.
  ArgsPayload() = default;
  // Parses the call's argument text; text that is not valid JSON gives a payload without members,
  // text that nests deeper than outside JSON may (platform::kJsonDepthLimit) one refused for that.
  [[nodiscard]] static ArgsPayload parse(std::string_view json_text);
  // Wraps an already-parsed value (no repeated members possible).
  [[nodiscard]] static ArgsPayload from_json(Json value);

  // The parsed value (null after a parse failure).
  [[nodiscard]] const Json& value() const noexcept { return value_; }
  // The member `key` of the top-level object; null when absent or when the value is no object.
  [[nodiscard]] const Json* find(std::string_view key) const;
  // The first repeated member inside argument `key` (or `key` itself when it was given twice).
  [[nodiscard]] std::optional<std::string_view> repeated_member(std::string_view key) const;
  // Whether the text nested deeper than the bound, so that no argument of it was read.
  [[nodiscard]] bool too_deep() const noexcept { return too_deep_; }

 private:
  Json value_;
  bool too_deep_ = false;
  // (argument, repeated member), first repeat per argument only.
  std::vector<std::pair<std::string, std::string>> repeats_;
};

// ---------------------------------------------------------------------------------------------
// Conversion of one JSON value.

template <class T>
struct JsonDecode;  // no generic conversion: see the header comment

namespace detail {
// "invalid type: {what the value is}, expected {expected}{expected_suffix}".
[[nodiscard]] std::string type_error(const Json& value, std::string_view expected, std::string_view expected_suffix = {});
[[nodiscard]] Decoded<std::uint64_t> decode_unsigned(const Json& value, std::uint64_t max, std::string_view type_name);
[[nodiscard]] Decoded<std::int64_t> decode_signed(const Json& value, std::int64_t min, std::int64_t max,
                                                  std::string_view type_name);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
[[nodiscard]] std::string word_list(std::span<const std::string_view> words);
// Index of `value`'s word in `words`; fails with the type or unknown-word text.
[[nodiscard]] Decoded<std::size_t> match_word(const Json& value, std::span<const std::string_view> words);
// The enumeration form {"word": null} of a word: the index of its one member's name in `words`.
[[nodiscard]] Decoded<std::size_t> match_unit_object(const Json& value, std::span<const std::string_view> words);
// The member `key` of an object, or null.
[[nodiscard]] const Json* object_member(const Json& object, std::string_view key);
[[nodiscard]] std::string missing_member(std::string_view key);
// The unknown-member text for the first member of `object` not in `keys` (other than `also_allowed`).
[[nodiscard]] std::optional<std::string> unknown_member(const Json& object, std::span<const std::string_view> keys,
                                                        std::string_view also_allowed);

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

template <class T>
constexpr std::string_view integer_name() {
  constexpr bool is_signed = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return is_signed ? "i8" : "u8";
    case 2: return is_signed ? "i16" : "u16";
    case 4: return is_signed ? "i32" : "u32";
    default: return is_signed ? "i64" : "u64";
  }
}
}  // namespace detail

template <>
struct JsonDecode<bool> {
  static Decoded<bool> decode(const Json& value);
};
template <>
struct JsonDecode<std::string> {
  static Decoded<std::string> decode(const Json& value);
};
template <>
struct JsonDecode<double> {
  static Decoded<double> decode(const Json& value);
};
template <>
struct JsonDecode<float> {
  static Decoded<float> decode(const Json& value);
};
// Any JSON value, as given.
template <>
struct JsonDecode<Json> {
  static Decoded<Json> decode(const Json& value) { return value; }
};

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct JsonDecode<T> {
  static Decoded<T> decode(const Json& value) {
    if constexpr (std::is_signed_v<T>) {
      auto v = detail::decode_signed(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                     detail::integer_name<T>());
      if (!v) return tl::unexpected(std::move(v.error()));
      return static_cast<T>(*v);
    } else {
      auto v = detail::decode_unsigned(value, std::numeric_limits<T>::max(), detail::integer_name<T>());
      if (!v) return tl::unexpected(std::move(v.error()));
      return static_cast<T>(*v);
    }
  }
};

// null is "not given"; anything else must convert to T.
template <class T>
struct JsonDecode<std::optional<T>> {
  static Decoded<std::optional<T>> decode(const Json& value) {
    if (value.is_null()) return std::optional<T>{};
    auto v = JsonDecode<T>::decode(value);
    if (!v) return tl::unexpected(std::move(v.error()));
    return std::optional<T>(std::move(*v));
  }
};

template <class T>
struct JsonDecode<std::vector<T>> {
  static Decoded<std::vector<T>> decode(const Json& value) {
    if (!value.is_array()) return tl::unexpected(detail::type_error(value, "a sequence"));
    std::vector<T> out;
    out.reserve(value.size());
    for (const auto& element : value) {
      auto v = JsonDecode<T>::decode(element);
      if (!v) return tl::unexpected(std::move(v.error()));
      out.push_back(std::move(*v));
    }
    return out;
  }
};

// --- word sets -------------------------------------------------------------------------------

// Specialise with `static constexpr std::array<std::pair<std::string_view, E>, N> words`.
// Words are matched exactly and case-sensitively. With `static constexpr bool unit_objects = true`
// the enumeration form, an object with one member named after the word and a null value, is
// accepted as well.
template <class E>
struct JsonEnum;

template <class E>
concept DeclaredEnum = requires { JsonEnum<E>::words; };

namespace detail {
template <class E>
struct EnumWords {
  static constexpr auto names = [] {
    constexpr auto& words = JsonEnum<E>::words;
    std::array<std::string_view, std::size(words)> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = words[i].first;
    return out;
  }();
};
}  // namespace detail

template <DeclaredEnum E>
struct JsonDecode<E> {
  static Decoded<E> decode(const Json& value) {
    if constexpr (requires { JsonEnum<E>::unit_objects; }) {
      if (JsonEnum<E>::unit_objects && value.is_object()) {
        auto index = detail::match_unit_object(value, detail::EnumWords<E>::names);
        if (!index) return tl::unexpected(std::move(index.error()));
        return JsonEnum<E>::words[*index].second;
      }
    }
    auto index = detail::match_word(value, detail::EnumWords<E>::names);
    if (!index) return tl::unexpected(std::move(index.error()));
    return JsonEnum<E>::words[*index].second;
  }
};

// The word of a declared enumeration value (for encoding results); empty if not declared.
template <DeclaredEnum E>
[[nodiscard]] constexpr std::string_view enum_word(E value) {
  for (const auto& [word, v] : JsonEnum<E>::words) {
    if (v == value) return word;
  }
  return {};
}

// --- records ---------------------------------------------------------------------------------

template <class Owner, class M>
struct RecordMember {
  std::string_view key;
  M Owner::*field;
  bool defaulted;  // absent or null keeps the field's default instead of failing
};

// A member that must be present (unless its type is std::optional: absent or null = not given).
template <class Owner, class M>
constexpr RecordMember<Owner, M> member(std::string_view key, M Owner::*field) {
  return {key, field, false};
}
// A member that keeps the record's default value when absent or null.
template <class Owner, class M>
constexpr RecordMember<Owner, M> member_or_default(std::string_view key, M Owner::*field) {
  return {key, field, true};
}

// Specialise with `name`, `members` (a tuple of member(...)) and optionally `deny_unknown_members`.
template <class T>
struct JsonRecord;

template <class T>
concept DeclaredRecord = requires {
  JsonRecord<T>::name;
  JsonRecord<T>::members;
};

namespace detail {
template <class T>
constexpr bool denies_unknown() {
  if constexpr (requires { JsonRecord<T>::deny_unknown_members; }) {
    return JsonRecord<T>::deny_unknown_members;
  } else {
    return false;
  }
}

template <class T>
struct RecordKeys {
  static constexpr auto keys = std::apply(
      [](const auto&... m) { return std::array<std::string_view, sizeof...(m)>{m.key...}; }, JsonRecord<T>::members);
};

template <class Owner, class M>
bool decode_member(const Json& object, Owner& out, const RecordMember<Owner, M>& m, std::string& error) {
  const Json* value = object_member(object, m.key);
  constexpr bool optional = is_optional_v<M>;
  if (value == nullptr || (value->is_null() && (optional || m.defaulted))) {
    if (optional || m.defaulted) return true;
    error = missing_member(m.key);
    return false;
  }
  auto v = JsonDecode<M>::decode(*value);
  if (!v) {
    error = std::move(v.error());
    return false;
  }
  out.*(m.field) = std::move(*v);
  return true;
}

// `tag_key` names a member the record itself does not declare but may carry (the tag of a
// tagged record).
template <DeclaredRecord T>
Decoded<T> decode_record(const Json& value, std::string_view tag_key) {
  if (!value.is_object()) return tl::unexpected(type_error(value, "struct ", JsonRecord<T>::name));
  if constexpr (denies_unknown<T>()) {
    if (auto unknown = unknown_member(value, RecordKeys<T>::keys, tag_key)) return tl::unexpected(std::move(*unknown));
  }
  T out{};
  std::string error;
  const bool ok = std::apply([&](const auto&... m) { return (decode_member(value, out, m, error) && ...); },
                             JsonRecord<T>::members);
  if (!ok) return tl::unexpected(std::move(error));
  return out;
}
}  // namespace detail

template <DeclaredRecord T>
struct JsonDecode<T> {
  static Decoded<T> decode(const Json& value) { return detail::decode_record<T>(value, {}); }
};

// --- tagged records --------------------------------------------------------------------------

// Specialise for a std::variant of records with `name`, `tag` (the member that picks the
// variant, e.g. "kind") and `words` (one per alternative, in the variant's order).
template <class V>
struct JsonTagged;

template <class V>
concept DeclaredTagged = requires {
  JsonTagged<V>::name;
  JsonTagged<V>::tag;
  JsonTagged<V>::words;
};

template <class... A>
  requires DeclaredTagged<std::variant<A...>>
struct JsonDecode<std::variant<A...>> {
  using V = std::variant<A...>;
  static_assert(std::size(JsonTagged<V>::words) == sizeof...(A), "one word per alternative");

  static Decoded<V> decode(const Json& value) {
    if (!value.is_object()) return tl::unexpected(detail::type_error(value, "tagged struct ", JsonTagged<V>::name));
    const Json* tag = detail::object_member(value, JsonTagged<V>::tag);
    if (tag == nullptr) return tl::unexpected(detail::missing_member(JsonTagged<V>::tag));
    auto index = detail::match_word(*tag, JsonTagged<V>::words);
    if (!index) return tl::unexpected(std::move(index.error()));
    return kDecoders[*index](value);
  }

 private:
  template <class Alt>
  static Decoded<V> decode_alternative(const Json& value) {
    auto v = detail::decode_record<Alt>(value, JsonTagged<V>::tag);
    if (!v) return tl::unexpected(std::move(v.error()));
    return V(std::in_place_type<Alt>, std::move(*v));
  }
  static constexpr std::array<Decoded<V> (*)(const Json&), sizeof...(A)> kDecoders{&decode_alternative<A>...};
};

// ---------------------------------------------------------------------------------------------
// Arguments of a command call.

// A compile-time argument key: Arg<"requestId", std::string>.
template <std::size_t N>
struct Key {
  char text[N]{};
  consteval Key(const char (&s)[N]) {  // implicit: written as a string literal
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  [[nodiscard]] constexpr std::string_view view() const { return {text, N - 1}; }
};

// The call being decoded. Decoding reads the payload and the calling web view; it never answers.
struct CallContext {
  InvokeCall& call;
};

// A reply channel the page passed as "__CHANNEL__:<callback id>". Each `send` goes to the page
// as {"index":n,"message":value} with n counting from 0; when the last copy is dropped the page
// gets {"index":n,"end":true}. Holds the web view weakly: once the page has gone, sends are dropped.
class ReplyChannel {
 public:
  ReplyChannel(const std::shared_ptr<Webview>& webview, std::uint64_t callback_id);

  // Sends one message. Any thread; never blocks. False when the page has gone (nothing was sent).
  bool send(const Json& message) const;
  // Sends one message already encoded as JSON text. Any thread; never blocks. False as above.
  bool send_json_text(std::string_view json_text) const;
  // The page's callback id.
  [[nodiscard]] std::uint64_t callback_id() const;

 private:
  struct Stream;
  std::shared_ptr<Stream> stream_;
};

namespace detail {
[[nodiscard]] std::string_view command_of(const CallContext& ctx);
// "invalid args `{key}` for command `{name}`: {message}".
[[nodiscard]] std::string wrap_error(const CallContext& ctx, std::string_view key, std::string_view message);
// The payload member of an argument; null when an optional argument is not given (absent or null).
// Fails, wrapped, on a bytes payload, a missing required member or a repeated member.
[[nodiscard]] Decoded<const Json*> argument_member(const CallContext& ctx, std::string_view key, bool required);
[[nodiscard]] StateRegistry& states_of(const CallContext& ctx);
[[nodiscard]] std::string state_not_managed(const CallContext& ctx, std::string_view key);
[[nodiscard]] Decoded<ReplyChannel> decode_channel(const CallContext& ctx, std::string_view key);
}  // namespace detail

// A required JSON member converted to T.
template <Key K, class T>
struct Arg {
  using value_type = T;
  static constexpr std::string_view key = K.view();
  static Decoded<T> decode(CallContext& ctx) {
    auto member = detail::argument_member(ctx, key, true);
    if (!member) return tl::unexpected(std::move(member.error()));
    auto v = JsonDecode<T>::decode(**member);
    if (!v) return tl::unexpected(detail::wrap_error(ctx, key, v.error()));
    return v;
  }
};

// An optional JSON member: absent and null both give std::nullopt.
template <Key K, class T>
struct OptArg {
  using value_type = std::optional<T>;
  static constexpr std::string_view key = K.view();
  static Decoded<value_type> decode(CallContext& ctx) {
    auto member = detail::argument_member(ctx, key, false);
    if (!member) return tl::unexpected(std::move(member.error()));
    if (*member == nullptr) return value_type{};
    auto v = JsonDecode<T>::decode(**member);
    if (!v) return tl::unexpected(detail::wrap_error(ctx, key, v.error()));
    return value_type(std::move(*v));
  }
};

// A managed state from the registry; `K` is the name used in the failure text.
template <class T, Key K = "state">
struct StateArg {
  using value_type = std::shared_ptr<T>;
  static constexpr std::string_view key = K.view();
  static Decoded<value_type> decode(CallContext& ctx) {
    auto state = detail::states_of(ctx).template try_get<T>();
    if (!state) return tl::unexpected(detail::state_not_managed(ctx, key));
    return state;
  }
};

// The calling web view, which must be the content of a web-view window.
struct WindowArg {
  using value_type = std::shared_ptr<Webview>;
  static Decoded<value_type> decode(CallContext& ctx);
};

// The calling web view's application. Cannot fail.
struct AppArg {
  using value_type = std::reference_wrapper<AppHandle>;
  static Decoded<value_type> decode(CallContext& ctx);
};

// A reply channel passed as the member `K`.
template <Key K>
struct ChannelArg {
  using value_type = ReplyChannel;
  static constexpr std::string_view key = K.view();
  static Decoded<ReplyChannel> decode(CallContext& ctx) { return detail::decode_channel(ctx, key); }
};

// A command's argument list, in decoding order.
template <class... A>
struct ArgList {
  using values = std::tuple<typename A::value_type...>;
};

// An argument the page sends, as a command's list names it: the member's key and whether it must
// be there. Managed states, the window and the app are the shell's own, never the page's.
struct PageArg {
  std::string_view key;
  bool required = true;
  friend bool operator==(const PageArg&, const PageArg&) = default;
};

namespace detail {
template <class A>
inline constexpr int page_arg_count = 0;
template <Key K, class T>
inline constexpr int page_arg_count<Arg<K, T>> = 1;
template <Key K, class T>
inline constexpr int page_arg_count<OptArg<K, T>> = 1;
template <Key K>
inline constexpr int page_arg_count<ChannelArg<K>> = 1;
template <class A>
inline constexpr bool page_arg_required = true;
template <Key K, class T>
inline constexpr bool page_arg_required<OptArg<K, T>> = false;

template <class List>
struct PageArgs;
template <class... A>
struct PageArgs<ArgList<A...>> {
  static constexpr std::array<PageArg, (0 + ... + page_arg_count<A>)> value = [] {
    std::array<PageArg, (0 + ... + page_arg_count<A>)> out{};
    std::size_t at = 0;
    [[maybe_unused]] auto add = [&]<class One>() {
      if constexpr (page_arg_count<One> == 1) out[at++] = PageArg{One::key, page_arg_required<One>};
    };
    (add.template operator()<A>(), ...);
    return out;
  }();
};
}  // namespace detail

// The arguments the page sends for a command whose list is `List`, in decoding order.
template <class List>
inline constexpr std::span<const PageArg> page_args_of = detail::PageArgs<List>::value;

namespace detail {
template <class A>
bool decode_one(CallContext& ctx, std::optional<typename A::value_type>& slot, std::string& error) {
  auto v = A::decode(ctx);
  if (!v) {
    error = std::move(v.error());
    return false;
  }
  slot.emplace(std::move(*v));
  return true;
}
}  // namespace detail

// Decodes the arguments in order; the first failure is the result and later arguments are not read.
template <class... A>
[[nodiscard]] Decoded<std::tuple<typename A::value_type...>> decode_args(ArgList<A...> /*list*/, CallContext& ctx) {
  std::tuple<std::optional<typename A::value_type>...> slots;
  std::string error;
  const bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (detail::decode_one<A>(ctx, std::get<I>(slots), error) && ...);
  }(std::index_sequence_for<A...>{});
  if (!ok) return tl::unexpected(std::move(error));
  return std::apply([](auto&... slot) { return std::tuple<typename A::value_type...>(std::move(*slot)...); }, slots);
}

}  // namespace olvarn::shell
