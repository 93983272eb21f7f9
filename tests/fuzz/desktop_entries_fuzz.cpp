// Other applications' desktop entries: an Exec value's arguments, quoted again, read back the
// same; a name is found only for an executable that some shown or hidden entry of type
// Application names, and it is that entry's non-empty Name; the first entry of an id hides the
// later ones.
#include "listening/sources/desktop_entries.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.hpp"

namespace {

using namespace olvarn;
using listening::sources::DesktopEntryNames;

std::string quoted(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& arg : args) {
    if (!out.empty()) out += ' ';
    out += '"';
    for (const char c : arg) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string_view> parts = fuzz::split_messages(data, size);

  // The first part as an Exec value.
  const auto args = listening::sources::exec_arguments(parts.front());
  for (const auto& arg : args) FUZZ_CHECK(arg.size() <= parts.front().size());
  FUZZ_CHECK(listening::sources::exec_arguments(quoted(args)) == args);

  // Every part as a file; the second and later ones share an id with the one before them when
  // they start with a space.
  DesktopEntryNames names;
  DesktopEntryNames first_only;
  std::string id = "a.desktop";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0 && !(parts[i].starts_with(' '))) id = std::to_string(i) + ".desktop";
    names.add_entry(id, parts[i]);
    if (i == 0) first_only.add_entry(id, parts[i]);
  }
  // An executable named by the first entry keeps a name.
  for (const auto& arg : args) {
    const auto name = names.name_for(arg);
    if (name) FUZZ_CHECK(!name->empty());
    FUZZ_CHECK(names.name_for(lower(arg)) == name);
  }
  // A hidden entry of id "a.desktop" stays hidden: a later one with that id adds nothing.
  DesktopEntryNames again;
  again.add_entry("a.desktop", parts.front());
  for (std::size_t i = 1; i < parts.size(); ++i) again.add_entry("a.desktop", parts[i]);
  for (const auto& arg : listening::sources::exec_arguments(parts.back())) {
    FUZZ_CHECK(again.name_for(arg) == first_only.name_for(arg));
  }
  return 0;
}
