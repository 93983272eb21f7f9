/*
 * Checks the rules for global shortcuts and the text form they are stored in. The first tests feed
 * single shortcuts to the validity, normalising and comparing functions, and the later ones take
 * whole sets of bindings through serialising and loading. Loading is tested against the default
 * set, because a rejected field falls back to its default.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "window/bindings.hpp"

namespace olvarn::window {
namespace {

// Stands in for the service's parser and accepts everything, so a refusal in these tests comes
// from the rules of the code under test.
const auto kAnyParses = [](std::string_view) { return true; };

TEST(ShortcutRules, AcceptsOneOrTwoModifiersWithAKeyOfTheList) {
  for (const char* text : {"Ctrl+Shift+Space", "Alt+Enter", "Shift+Ctrl+ArrowLeft", "Meta+A", "Ctrl+Period"}) {
    EXPECT_TRUE(is_valid_shortcut(text, kAnyParses)) << text;
  }
  for (const char* text : {"X", "Shift+X", "Ctrl+Ctrl+X", "Ctrl+Alt+Shift+X", "ctrl+shift+x", "Ctrl+Shift+x",
                           "Ctrl+1", "Ctrl+F5", "Ctrl+", "+Ctrl+X", "Ctrl++X", ""}) {
    EXPECT_FALSE(is_valid_shortcut(text, kAnyParses)) << text;
  }
  // The service's parser has the last word, on the text it is handed.
  std::string seen;
  EXPECT_FALSE(is_valid_shortcut("Meta+A", [&](std::string_view t) {
    seen = t;
    return false;
  }));
  // The parser gets the normalised text, not the one the user entered.
  EXPECT_EQ(seen, "Super+A");
}

TEST(ShortcutRules, NormalisingOnlyRenamesMeta) {
  EXPECT_EQ(normalize_shortcut("Meta+Shift+A"), "Super+Shift+A");
  EXPECT_EQ(normalize_shortcut("Ctrl+meta+A"), "Ctrl+meta+A");
  EXPECT_EQ(normalize_shortcut("Meta++"), "Super++");
}

TEST(ShortcutRules, TheSameAcceleratorInAnotherModifierOrderIsBoundTwice) {
  EXPECT_TRUE(same_shortcut("Shift+Ctrl+X", "Ctrl+Shift+X"));
  EXPECT_FALSE(same_shortcut("Alt+X", "Ctrl+X"));
  GlobalBindings b = default_global_bindings();
  EXPECT_TRUE(bindings_distinct(b));
  b.copyAnswer = "Shift+Ctrl+X";  // the screenshot's, written the other way round
  EXPECT_FALSE(bindings_distinct(b));
  // The result is a position in field order: 1 is the screenshot, the second field written. The
  // position passed in, 4, names the binding being edited.
  EXPECT_EQ(bound_elsewhere(b, 4, "Ctrl+Shift+X"), std::optional<std::size_t>(1));
  EXPECT_EQ(bound_elsewhere(b, 4, "Alt+Q"), std::nullopt);
}

TEST(BindingsFile, IsWrittenCompactInFieldOrder) {
  const std::string text = serialize_bindings(default_global_bindings());
  EXPECT_EQ(text.rfind("{\"toggleVyr\":\"Ctrl+Shift+Space\",\"screenshot\":\"Ctrl+Shift+X\",", 0), 0u);
  // The last 30 characters are exactly the final field and the closing brace, so this also shows
  // that nothing follows, not even a line break.
  EXPECT_EQ(text.substr(text.size() - 30), "\"togglePanels\":\"Ctrl+Shift+A\"}");
  EXPECT_EQ(load_bindings_text(text, kAnyParses), default_global_bindings());
}

TEST(BindingsFile, LoadingKeepsValidFieldsAndRepairsDuplicates) {
  const GlobalBindings d = default_global_bindings();
  GlobalBindings follow = d;
  follow.followUp = "Alt+F";
  GlobalBindings pair = d;
  pair.toggleVyr = "Alt+Space";
  pair.screenshot = "Alt+X";
  GlobalBindings invalid_kept_default = d;
  struct Case {
    const char* text;
    std::optional<GlobalBindings> expected;
  };
  // Two kinds of bad input are kept apart. A malformed shortcut such as "ctrl+f" costs only its
  // own field, while a null or number as a value, a repeated key, trailing text or a bare string
  // refuses the whole text with nullopt. An array fills the fields by position.
  const std::array cases{
      Case{R"({"toggleVyr":"Ctrl+Shift+X"})", d},                         // equals the screenshot's: all defaults
      Case{R"({"togglePanels":"Alt+Q","copyAnswer":"Ctrl+Shift+X"})", d},  // repair runs back to copyAnswer
      Case{R"({"followUp":null})", std::nullopt},
      Case{R"({"other":[1,2],"followUp":"Alt+F"})", follow},
      Case{R"(["Alt+Space","Alt+X"])", pair},
      Case{R"({"followUp":"ctrl+f"})", invalid_kept_default},
      Case{R"( {"followUp":"Alt+F"} )", follow},
      Case{R"({"followUp":"Alt+F","followUp":"Alt+G"})", std::nullopt},
      Case{R"({"followUp":"Alt+F"} x)", std::nullopt},
      Case{R"(["a","b","c","d","e","f","g","h","i","j"])", std::nullopt},
      Case{R"([1])", std::nullopt},
      Case{R"("Ctrl+Shift+Space")", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(load_bindings_text(c.text, kAnyParses), c.expected) << c.text;
}

}  // namespace
}  // namespace olvarn::window
