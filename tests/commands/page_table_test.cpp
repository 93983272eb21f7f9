// The page's command table (web/src/lib/commands.ts) against the program's own: every command the
// page may send is one the program runs, under the same name, with the same argument keys, each
// required or optional alike. A rename on one side fails here, not in the user's window.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "commands/commands.hpp"

namespace {

// An argument as either table names it: its key, and whether it must be there.
struct Key {
  std::string name;
  bool required = true;
  friend bool operator==(const Key&, const Key&) = default;
  friend bool operator<(const Key& a, const Key& b) { return a.name < b.name; }
};

void PrintTo(const Key& key, std::ostream* out) { *out << key.name << (key.required ? "" : "?"); }

struct PageRow {
  int line = 0;
  std::vector<Key> args;
};

// The top-level keys of a TypeScript object type such as `{ a: string; b?: { c: number } }`, or of
// `None`. Empty with `ok` false when the text is neither.
std::vector<Key> object_keys(const std::string& type, bool& ok) {
  ok = true;
  std::vector<Key> keys;
  if (type == "None" || type == "Uint8Array") return keys;  // no arguments; or a body of bytes alone
  if (type.empty() || type.front() != '{' || type.back() != '}') {
    ok = false;
    return keys;
  }
  int depth = 0;
  std::string token;
  bool at_key = true;
  for (std::size_t i = 1; i + 1 < type.size(); ++i) {
    const char c = type[i];
    if (c == '{' || c == '<' || c == '(' || c == '[') ++depth;
    if (c == '}' || c == '>' || c == ')' || c == ']') --depth;
    if (depth != 0) continue;
    if (c == ';' || c == ',') {
      at_key = true;
      token.clear();
    } else if (at_key && c == ':') {
      const bool optional = !token.empty() && token.back() == '?';
      if (optional) token.pop_back();
      const auto first = token.find_first_not_of(' ');
      const auto last = token.find_last_not_of(' ');
      keys.push_back(Key{first == std::string::npos ? "" : token.substr(first, last - first + 1), !optional});
      at_key = false;
    } else if (at_key) {
      token += c;
    }
  }
  return keys;
}

// The rows of commands.ts: `  name: Row<Args, Result>;` or `  "plugin:x|y": Row<...>;`, one a line.
std::map<std::string, PageRow> page_rows(const std::string& path, std::vector<std::string>& unread) {
  std::ifstream in(path);
  std::map<std::string, PageRow> rows;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    const auto row = line.find(": Row<");
    if (row == std::string::npos || line.rfind("  ", 0) != 0) continue;
    std::string name = line.substr(2, row - 2);
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
    // The first type argument: up to the comma at the outermost level, or the closing `>`.
    std::string args;
    int depth = 0;
    for (std::size_t i = row + 6; i < line.size(); ++i) {
      const char c = line[i];
      if (depth == 0 && (c == ',' || c == '>')) break;
      if (c == '{' || c == '<' || c == '(' || c == '[') ++depth;
      if (c == '}' || c == '>' || c == ')' || c == ']') --depth;
      args += c;
    }
    bool ok = false;
    PageRow page{number, object_keys(args, ok)};
    if (!ok) unread.push_back("line " + std::to_string(number) + ": " + line);
    rows.emplace(std::move(name), std::move(page));
  }
  return rows;
}

std::string describe(const std::vector<Key>& args) {
  std::string out = "{";
  for (const auto& a : args) out += " " + a.name + (a.required ? "" : "?");
  return out + " }";
}

TEST(PageCommandTable, EveryCommandThePageSendsIsTheProgramsWithItsArguments) {
  std::vector<std::string> unread;
  const auto page = page_rows(OLVARN_PAGE_COMMANDS, unread);
  ASSERT_FALSE(page.empty()) << "no rows read from " << OLVARN_PAGE_COMMANDS;
  for (const auto& row : unread) ADD_FAILURE() << "arguments that are not an object type, None or bytes: " << row;

  const auto& native = olvarn::commands::program_commands();
  std::set<std::string> seen;
  for (const auto& [name, row] : page) {
    if (name.rfind("plugin:", 0) == 0) continue;  // the shell's own commands
    SCOPED_TRACE("commands.ts line " + std::to_string(row.line) + ": " + name);
    const auto* command = native.find(name);
    if (!command) {
      ADD_FAILURE() << "the page names a command the program does not have";
      continue;
    }
    seen.insert(name);
    std::vector<Key> expected;
    for (const auto& a : command->page_args) expected.push_back(Key{std::string(a.key), a.required});
    auto sent = row.args;
    std::sort(sent.begin(), sent.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sent, expected) << "the page sends " << describe(sent) << ", the program reads " << describe(expected);
  }
  for (const auto& row : native.rows()) {
    EXPECT_TRUE(seen.count(std::string(row.name))) << "the program's command " << row.name
                                                   << " is not in the page's table";
  }
}

TEST(PageCommandTable, ObjectKeysAreReadAtTheOutermostLevelOnly) {
  struct Case {
    std::string type;
    std::vector<Key> keys;
  };
  const std::vector<Case> cases{
      {"None", {}},
      {"{ hidden: boolean }", {{"hidden", true}}},
      {"{ direction: string; animate?: boolean }", {{"direction", true}, {"animate", false}}},
      {"{ value: { width: number; height: number } }", {{"value", true}}},
      {"{ mode: \"a\" | \"b\"; items?: Array<{ id: string }> }", {{"mode", true}, {"items", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    bool ok = false;
    EXPECT_EQ(object_keys(c.type, ok), c.keys);
    EXPECT_TRUE(ok);
  }
  bool ok = true;
  for (const char* loose : {"Args", "{ a: string } & Record<string, unknown>"}) {
    (void)object_keys(loose, ok);
    EXPECT_FALSE(ok) << loose << ": a type the test cannot read is reported, not taken as no arguments";
  }
}

}  // namespace
