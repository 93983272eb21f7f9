// The desktop entry that is installed with the program: what desktops read from it to list the
// program, show its icon and hand it the links of its scheme.
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::map<std::string, std::string> entry_keys() {
  std::ifstream in(OLVARN_DESKTOP_ENTRY);
  std::map<std::string, std::string> keys;
  std::string line;
  bool in_entry = false;
  while (std::getline(in, line)) {
    if (line.starts_with('[')) {
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    const auto eq = line.find('=');
    if (in_entry && eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return keys;
}

std::vector<std::string> list_of(const std::string& value) {
  std::vector<std::string> items;
  std::stringstream in(value);
  for (std::string item; std::getline(in, item, ';');) {
    if (!item.empty()) items.push_back(item);
  }
  return items;
}

TEST(DesktopEntry, NamesTheProgramItsIconOneMainCategoryAndItsScheme) {
  auto keys = entry_keys();
  ASSERT_FALSE(keys.empty()) << "no [Desktop Entry] group in " << OLVARN_DESKTOP_ENTRY;
  EXPECT_EQ(keys["Type"], "Application");
  EXPECT_EQ(keys["Exec"], "olvarn %u") << "the link arrives as the program's argument";
  EXPECT_EQ(keys["Icon"], "com.vyr.app") << "the icon installed in the hicolor theme";
  EXPECT_EQ(list_of(keys["MimeType"]), std::vector<std::string>{"x-scheme-handler/com.vyr.app"});
  // Menus file a program under its one main category; a second one lists it twice.
  constexpr std::array kMain{"AudioVideo", "Audio", "Video", "Development", "Education", "Game", "Graphics",
                             "Network", "Office", "Science", "Settings", "System", "Utility"};
  int main_categories = 0;
  for (const auto& category : list_of(keys["Categories"])) {
    for (const auto* main : kMain) main_categories += category == main ? 1 : 0;
  }
  EXPECT_EQ(main_categories, 1) << keys["Categories"];
}

}  // namespace
