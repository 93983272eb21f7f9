/*
 * Reads small JSON settings files leniently and turns settings back into the text to store. A read
 * goes from the size-limited file through a strict parse to a shallow TopLevel, which is then
 * matched against known words or folder entries. Failures along the way are not reported: the
 * public readers fall back to a default. The writers produce text that these same readers accept.
 */
#include "settings/settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cassert>
#include <cerrno>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/files.hpp"
#include "platform/json_read.hpp"
#include "platform/paths.hpp"

namespace olvarn::settings {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// What the readers need of a file: its top-level value and, for an object or an array, the kinds
// of its direct members. Deeper values are validated as JSON but otherwise ignored.
enum class Kind : std::uint8_t { Null, String, Object, Array, Other };

// `text` stays empty for the other kinds, so check `kind` before using it.
struct Item {
  Kind kind = Kind::Other;
  std::string text;  // the decoded string, for Kind::String
};

struct TopLevel {
  Item value;
  std::vector<std::pair<std::string, Item>> members;  // Object, in file order
  std::vector<Item> elements;                          // Array
};

// Receives the parser's events and keeps just the top level, so no full document tree is built.
// `depth_` counts the open containers: 0 is the file's own value, 1 its direct members, and
// anything deeper is dropped. Returning false from a handler stops the parse.
class ShapeReader {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  bool null() { return add({Kind::Null, {}}); }
  bool boolean(bool) { return add({Kind::Other, {}}); }
  bool number_integer(number_integer_t) { return add({Kind::Other, {}}); }
  bool number_unsigned(number_unsigned_t) { return add({Kind::Other, {}}); }
  bool number_float(number_float_t, const string_t&) { return add({Kind::Other, {}}); }
  bool string(string_t& value) { return add({Kind::String, value}); }
  bool binary(binary_t&) { return add({Kind::Other, {}}); }
  bool start_object(std::size_t) { return open(Kind::Object); }
  bool start_array(std::size_t) { return open(Kind::Array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(string_t& name) {
    // Names nested deeper are not tracked, so a repeat there is accepted.
    if (depth_ == 1) {
      // A repeated top-level member makes the whole file malformed.
      if (!names_.insert(name).second) return false;
      // Held until the value's own event, which comes next and moves it into the member.
      pending_key_ = name;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  TopLevel take() { return std::move(top_); }

 private:
  bool add(Item item) {
    if (depth_ == 0) {
      top_.value = std::move(item);
    } else if (depth_ == 1) {
      if (top_.value.kind == Kind::Object) {
        top_.members.emplace_back(std::move(pending_key_), std::move(item));
      } else {
        top_.elements.push_back(std::move(item));
      }
    }
    return true;
  }
  bool open(Kind kind) {
    // Recorded before the depth grows, so a container counts as a member of its parent. For
    // {"notes": [1]} the object becomes the top value at depth 0, the array is stored as an Other
    // member "notes" at depth 1, and the 1 at depth 2 is ignored.
    add({depth_ == 0 ? kind : Kind::Other, {}});
    ++depth_;
    return true;
  }
  bool close() {
    assert(depth_ > 0);
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
  std::string pending_key_;
  std::set<std::string> names_;
  TopLevel top_;
};

// The file's top-level shape, or nothing when the file is missing, unreadable or malformed.
std::optional<TopLevel> read_shape(const fs::path& file) {
  auto content = read_settings_file(file);
  if (!content) return std::nullopt;
  // The parser would skip a byte-order mark silently; an editor's BOM makes the file malformed.
  if (content->rfind("\xEF\xBB\xBF", 0) == 0) return std::nullopt;
  // The parser takes a zero byte for the end of its input, but JSON text never holds one.
  if (content->find('\0') != std::string::npos) return std::nullopt;
  // Checked before parsing, so text nested too deeply never reaches the parser.
  if (!platform::json_depth_within(*content)) return std::nullopt;
  ShapeReader reader;
  try {
    // Strict: exactly one value, only JSON white space around it.
    if (!json::sax_parse(*content, &reader, json::input_format_t::json, true)) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return reader.take();
}

// A one-word file: "word", or {"word": null}.
template <class T, std::size_t N>
std::optional<T> read_word(const fs::path& file, const std::pair<std::string_view, T> (&words)[N]) {
  auto shape = read_shape(file);
  if (!shape) return std::nullopt;
  std::string_view word;
  // Both forms give the same word: "auto" and {"auto": null} each select Auto. The match below is
  // exact, including case. An object with a second member, or with a value other than null, is
  // rejected.
  if (shape->value.kind == Kind::String) {
    word = shape->value.text;
  } else if (shape->value.kind == Kind::Object && shape->members.size() == 1 &&
             shape->members.front().second.kind == Kind::Null) {
    word = shape->members.front().first;
  } else {
    return std::nullopt;
  }
  for (const auto& [text, value] : words) {
    if (text == word) return value;
  }
  return std::nullopt;
}

constexpr std::pair<std::string_view, DetectionMode> kDetectionWords[] = {
    {"off", DetectionMode::Off}, {"assist", DetectionMode::Assist}, {"auto", DetectionMode::Auto}};
constexpr std::pair<std::string_view, FocusBehavior> kFocusWords[] = {{"hide", FocusBehavior::Hide},
                                                                     {"keepVisible", FocusBehavior::KeepVisible}};

// A folder value: null is no choice, a string a path; anything else is malformed.
bool take_folder(const Item& item, std::optional<fs::path>& slot) {
  if (item.kind == Kind::Null) {
    slot.reset();
    return true;
  }
  if (item.kind == Kind::String) {
    slot = fs::path(item.text);
    return true;
  }
  return false;
}

// Accepts an object by name or an array by position, notes first. ["/a"] sets only notes, [null,
// "/b"] only scripts, and [] or {} neither. Unknown object names are skipped, but one value of the
// wrong kind rejects the whole file, including a good folder beside it.
std::optional<FolderChoices> parse_folders(const TopLevel& shape) {
  FolderChoices choices;
  if (shape.value.kind == Kind::Object) {
    for (const auto& [name, item] : shape.members) {
      if (name == "notes") {
        if (!take_folder(item, choices.notes)) return std::nullopt;
      } else if (name == "scripts") {
        if (!take_folder(item, choices.scripts)) return std::nullopt;
      }
    }
  } else if (shape.value.kind == Kind::Array) {
    if (shape.elements.size() > 2) return std::nullopt;
    if (!shape.elements.empty() && !take_folder(shape.elements[0], choices.notes)) return std::nullopt;
    if (shape.elements.size() == 2 && !take_folder(shape.elements[1], choices.scripts)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  return choices;
}

// Unlike a malformed value, a relative path costs only its own slot. An empty string is not
// absolute, so it also becomes no choice.
void drop_relative(std::optional<fs::path>& slot) {
  if (slot && !slot->is_absolute()) slot.reset();
}

}  // namespace

std::optional<std::string> read_settings_file(const fs::path& file) {
  return platform::read_regular_file(file, kMaxSettingsFileBytes);
}

tl::expected<fs::path, std::string> settings_dir(std::string_view identifier) {
  // The identifier must be a single path component: for "a/b" the file name is "b", which differs
  // and trips the assertion. Builds with NDEBUG skip this check.
  assert(!identifier.empty() && fs::path(identifier).filename() == fs::path(identifier));
  auto config = platform::config_dir();
  if (!config) return tl::make_unexpected(std::string("Could not locate Olvarn's settings."));
  return *config / identifier;
}

// Tries the documents folder, then local data, then the temporary folder, so there is a path to
// return in every case. The identifier is added only under local data. Nothing is created here.
fs::path library_root(std::string_view identifier, std::string_view product_name) {
  if (auto documents = platform::documents_dir()) return *documents / product_name;
  if (auto local = platform::local_data_dir()) return *local / identifier / product_name;
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec || temp.empty()) temp = "/tmp";
  return temp / product_name;
}

// A missing, malformed or unknown setting reads as Assist, the same as a stored "assist".
DetectionMode read_detection_mode(const fs::path& file) {
  return read_word(file, kDetectionWords).value_or(DetectionMode::Assist);
}

FocusBehavior read_focus_behavior(const fs::path& file) {
  return read_word(file, kFocusWords).value_or(FocusBehavior::Hide);
}

// Relative paths are dropped after parsing, so {"notes": "docs", "scripts": "/s"} still keeps the
// scripts folder.
FolderChoices read_library_folders(const fs::path& file) {
  auto shape = read_shape(file);
  if (!shape) return {};
  auto choices = parse_folders(*shape);
  if (!choices) return {};
  drop_relative(choices->notes);
  drop_relative(choices->scripts);
  return *choices;
}

std::string_view detection_mode_word(DetectionMode mode) {
  switch (mode) {
    case DetectionMode::Off:
      return "off";
    case DetectionMode::Auto:
      return "auto";
    case DetectionMode::Assist:
      break;
  }
  // Placed after the switch so that a value outside the enumerators also gets the default word.
  return "assist";
}

std::string_view focus_behavior_word(FocusBehavior behavior) {
  return behavior == FocusBehavior::KeepVisible ? "keepVisible" : "hide";
}

// Plain quotes are enough because none of the words holds a character that JSON must escape.
std::string settings_text(DetectionMode mode) { return "\"" + std::string(detection_mode_word(mode)) + "\""; }

std::string settings_text(FocusBehavior behavior) {
  return "\"" + std::string(focus_behavior_word(behavior)) + "\"";
}

// Writes both names each time, with null for no choice, on one line:
// {"notes":"/a","scripts":null}. parse_folders reads that back to the same choices, provided the
// paths are absolute.
std::string settings_text(const FolderChoices& choices) {
  auto folder = [](const std::optional<fs::path>& path) {
    return path ? nlohmann::ordered_json(path->string()) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json object;
  object["notes"] = folder(choices.notes);
  object["scripts"] = folder(choices.scripts);
  // Paths come from JSON text, so they are UTF-8; replacing is only a guard against a throw.
  return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace olvarn::settings
