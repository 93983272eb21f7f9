// The listing rules on made-up process tables: which processes become sources, how they are
// named and ordered, the 30-source limit, and the text functions behind ids and names.
#include "listening/sources/capture_sources.hpp"
#include "listening/sources/source_rules.hpp"
#include "entry_lookup.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace olvarn::listening::sources {
namespace {

constexpr std::uint32_t kOwn = 50;

// A process table with start times, executable paths, descriptions and icons, counting every
// lookup the rules make.
struct Desktop {
  ProcessSnapshot snapshot;
  std::map<std::uint32_t, std::uint64_t> starts;
  std::map<std::uint32_t, std::string> paths;
  std::map<std::string, std::string> descriptions;  // by path
  std::map<std::uint32_t, std::string> icons;       // by root pid
  std::map<std::uint32_t, int> path_lookups;
  std::map<std::uint32_t, int> icon_lookups;
  int description_lookups = 0;

  Desktop() {
    add(1, "init", 0, 1, "/usr/lib/systemd/systemd");
    add(kOwn, "olvarn", 1, 100, "/usr/bin/olvarn");
  }

  // A process with a start time and (unless `path` is empty) a readable executable.
  void add(std::uint32_t pid, const std::string& exe, std::uint32_t parent, std::optional<std::uint64_t> start,
           std::optional<std::string> path = std::nullopt) {
    snapshot[pid] = platform::pulse::ProcessEntry{exe, parent};
    if (start) starts[pid] = *start;
    const std::string file = path.value_or("/usr/bin/" + exe);
    if (!file.empty()) paths[pid] = file;
  }

  SourceInputs inputs(std::vector<AudioSession> audio, std::vector<std::uint32_t> windows) {
    SourceInputs in;
    in.audio = std::move(audio);
    in.windows = std::move(windows);
    in.snapshot = snapshot;
    in.own_pid = kOwn;
    in.start_time = [this](std::uint32_t pid) -> std::optional<std::uint64_t> {
      const auto it = starts.find(pid);
      if (it == starts.end()) return std::nullopt;
      return it->second;
    };
    in.process_image_path = [this](std::uint32_t pid) -> std::optional<std::string> {
      ++path_lookups[pid];
      const auto it = paths.find(pid);
      if (it == paths.end()) return std::nullopt;
      return it->second;
    };
    in.description = [this](const std::string& path) -> std::optional<std::string> {
      ++description_lookups;
      const auto it = descriptions.find(path);
      if (it == descriptions.end()) return std::nullopt;
      return it->second;
    };
    in.icon = [this](std::uint32_t pid) -> std::optional<std::string> {
      ++icon_lookups[pid];
      const auto it = icons.find(pid);
      if (it == icons.end()) return std::nullopt;
      return it->second;
    };
    return in;
  }
};

std::vector<std::string> ids_of(const std::vector<CaptureSourceEntry>& list) {
  std::vector<std::string> ids;
  for (const auto& e : list) ids.push_back(e.id);
  return ids;
}

TEST(CaptureSourceCandidates, ABrowserWithManyProcessesIsOneEntryPlayingWhenAnyOfThemPlays) {
  Desktop d;
  d.add(100, "browser", 1, 200);
  d.add(101, "browser", 100, 210);
  d.add(102, "browser", 100, 220);
  d.add(103, "browser", 101, 230);
  d.icons[100] = "data:image/png;base64,AAAA";
  const auto list = build_capture_sources(d.inputs({{102, false}, {103, true}, {101, false}}, {101, 100}));
  ASSERT_EQ(list.size(), 1U);
  EXPECT_EQ(list[0], (CaptureSourceEntry{"browser", "Browser", "data:image/png;base64,AAAA", true}));
  // Only the tree's top process is looked at.
  EXPECT_EQ(d.path_lookups, (std::map<std::uint32_t, int>{{100, 1}}));
  EXPECT_EQ(d.icon_lookups, (std::map<std::uint32_t, int>{{100, 1}}));
}

TEST(CaptureSourceCandidates, ThisProgramAndWhatItStartedAreNeverListed) {
  Desktop d;
  d.add(51, "webkitwebprocess", kOwn, 110, "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/WebKitWebProcess");
  d.add(52, "recorder", kOwn, 120);         // our child
  d.add(53, "encoder", 52, 130);            // our grandchild
  d.add(54, "oldtool", kOwn, 90);           // claims our id as parent but predates us: a reused id
  d.add(55, "untimed", kOwn, std::nullopt);  // no start time: cannot be told to be ours
  d.add(60, "olvarn", 1, 300);              // another instance of this program
  const auto list = build_capture_sources(d.inputs({{51, true}, {kOwn, true}, {53, true}}, {52, 54, 55, 60}));
  EXPECT_EQ(ids_of(list), (std::vector<std::string>{"oldtool", "untimed"}));
  // Nothing of ours is even looked at.
  for (const std::uint32_t pid : {kOwn, 52U, 53U, 60U}) EXPECT_EQ(d.path_lookups.count(pid), 0U) << pid;
}

TEST(CaptureSourceCandidates, TheDescendantTestClimbsAtMostSixteenSteps) {
  for (const std::uint32_t depth : {1U, 15U, 16U, 17U}) {
    SCOPED_TRACE(depth);
    Desktop d;
    // kOwn -> level 1 -> ... -> level depth-1 -> the candidate, each with its own executable.
    std::uint32_t parent = kOwn;
    for (std::uint32_t level = 1; level < depth; ++level) {
      d.add(1000 + level, "level" + std::to_string(level), parent, 100 + level);
      parent = 1000 + level;
    }
    d.add(2000, "deep", parent, 500);
    const auto list = build_capture_sources(d.inputs({}, {2000}));
    EXPECT_EQ(list.empty(), depth <= 16);
  }
}

TEST(CaptureSourceCandidates, AnAncestorStartedAfterItsChildEndsTheDescendantTest) {
  Desktop d;
  d.add(70, "launcher", kOwn, 400);
  d.add(71, "app", 70, 300);  // older than its "parent": the parent id was reused
  EXPECT_EQ(ids_of(build_capture_sources(d.inputs({}, {71}))), (std::vector<std::string>{"app"}));
}

TEST(CaptureSourceCandidates, AWebViewHelperStandsForTheApplicationThatHostsIt) {
  Desktop d;
  d.add(200, "mailer", 1, 200);
  d.add(201, "mailer", 200, 210);
  d.add(202, "webkitwebprocess", 201, 220, "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/WebKitWebProcess");
  d.add(203, "webkitgpuprocess", 200, 230, "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/WebKitGPUProcess");
  d.add(300, "webkitwebprocess", 310, 250);  // its "parent" started after it
  d.add(310, "reader", 1, 260);
  d.add(320, "webkitwebprocess", 999, 270);  // its parent is gone
  const auto list = build_capture_sources(d.inputs({{202, false}, {203, true}, {300, true}, {320, true}}, {}));
  ASSERT_EQ(list.size(), 1U);
  EXPECT_EQ(list[0].id, "mailer");
  EXPECT_TRUE(list[0].playing);
  EXPECT_EQ(app_root_process(d.snapshot, 300, d.inputs({}, {}).start_time), std::nullopt);
}

TEST(CaptureSourceCandidates, OneEntryPerIdAndALaterPlayingDuplicateSetsPlaying) {
  Desktop d;
  // Three independent instances of one executable (each its own tree root).
  d.add(400, "player", 1, 400);
  d.add(410, "player", 1, 410);
  d.add(420, "player", 1, 420);
  d.add(430, "editor", 1, 430);
  const auto list = build_capture_sources(d.inputs({{400, false}, {430, false}, {420, true}}, {410, 400}));
  ASSERT_EQ(list.size(), 2U);
  EXPECT_EQ(list[0], (CaptureSourceEntry{"player", "Player", std::nullopt, true}));
  EXPECT_EQ(list[1], (CaptureSourceEntry{"editor", "Editor", std::nullopt, false}));
  // The name and icon are made once per id.
  EXPECT_EQ(d.icon_lookups, (std::map<std::uint32_t, int>{{400, 1}, {430, 1}}));
  EXPECT_EQ(d.description_lookups, 2);
}

TEST(CaptureSourceCandidates, ProcessesWithoutAReadableOrWithASystemServiceExecutableAreLeftOut) {
  Desktop d;
  d.add(500, "pipewire-helper", 1, 500, "/usr/libexec/pipewire-helper");
  d.add(501, "resolved", 1, 501, "/lib/systemd/systemd-resolved");
  d.add(502, "firefox-esr", 1, 502, "/usr/lib/firefox-esr/firefox-esr");
  d.add(503, "secret", 1, 503, "");  // executable unreadable
  d.add(504, "Ghost", 1, 504);
  d.snapshot.erase(504);  // gone from the table: no root
  const auto list = build_capture_sources(d.inputs({{500, true}, {504, true}}, {501, 502, 503}));
  EXPECT_EQ(ids_of(list), (std::vector<std::string>{"firefox-esr"}));
  EXPECT_TRUE(is_system_service_path("/usr/lib/systemd/systemd-logind"));
  EXPECT_FALSE(is_system_service_path("/usr/bin/firefox"));
  EXPECT_FALSE(is_system_service_path("/usr/lib/chromium/chromium"));
  EXPECT_FALSE(is_system_service_path("/usr/libexecutable/x"));
}

TEST(CaptureSourceCandidates, AnEmptyProcessTableGivesNoSources) {
  Desktop d;
  auto in = d.inputs({{kOwn, true}}, {kOwn});
  in.snapshot.clear();
  EXPECT_TRUE(build_capture_sources(in).empty());
}

TEST(CaptureSourceCandidates, AtMostThirtySourcesAndLaterCandidatesAreNotExamined) {
  Desktop d;
  std::vector<std::uint32_t> windows;
  for (std::uint32_t k = 0; k < 35; ++k) {
    d.add(600 + k, "app" + std::to_string(100 + k), 1, 600 + k);
    windows.push_back(600 + k);
  }
  // Two early candidates make no source: the limit counts sources, not candidates.
  d.paths.erase(602);
  d.snapshot[605].exe_name = "app100";  // a second instance of the first application
  const auto list = build_capture_sources(d.inputs({}, windows));
  ASSERT_EQ(list.size(), 30U);
  std::vector<std::string> expected;
  for (std::uint32_t k = 0; k < 32; ++k) {
    if (k != 2 && k != 5) expected.push_back("app" + std::to_string(100 + k));
  }
  EXPECT_EQ(ids_of(list), expected);
  for (std::uint32_t k = 0; k < 35; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(d.path_lookups.count(600 + k), k < 32 ? 1U : 0U);
    EXPECT_EQ(d.icon_lookups.count(600 + k), k < 32 && k != 2 && k != 5 ? 1U : 0U);
  }
}

TEST(CaptureSourceCandidates, AudioCandidatesComeBeforeWindowCandidates) {
  Desktop d;
  std::vector<std::uint32_t> windows;
  for (std::uint32_t k = 0; k < 30; ++k) {
    d.add(700 + k, "win" + std::to_string(100 + k), 1, 700 + k);
    windows.push_back(700 + k);
  }
  d.add(800, "zplayer", 1, 800);  // plays, and sorts last by name
  d.add(801, "zsilent", 1, 801);  // has a stream that is paused
  const auto list = build_capture_sources(d.inputs({{800, true}, {801, false}}, windows));
  ASSERT_EQ(list.size(), 30U);
  EXPECT_EQ(list.front().id, "zplayer");
  EXPECT_NE(find_id(list, "zsilent"), nullptr);
  EXPECT_EQ(find_id(list, "win128"), nullptr);  // the last two windows did not fit
  EXPECT_EQ(find_id(list, "win129"), nullptr);
  EXPECT_NE(find_id(list, "win127"), nullptr);
}

TEST(CaptureSourceNames, TheApplicationsOwnNameIsUsedAndAStemOnlyNameIsCut) {
  struct Case {
    const char* id;
    std::optional<std::string> description;
    const char* name;
  };
  const Case cases[] = {
      {"zoom.exe", "Zoom Workplace", "Zoom Workplace"},
      {"zoom.exe", "zoom", "zoom"},
      {"foo.bar.exe", "Foo.Bar", "Foo"},
      {"zoom.exe", std::nullopt, "Zoom"},
      {"zoom.exe", "", "Zoom"},
      {"firefox-esr", "Firefox ESR", "Firefox ESR"},
      {"org.app", "ORG.App", "ORG"},      // no ".exe": the whole id is the stem
      {".net.exe", ".NET", ".NET"},       // a name beginning with "." stays whole
      {"vlc", "VLC", "VLC"},
      {"ab", "AB.", "AB."},               // not the stem
      {"\xC3\xA9" "diteur", "\xC3\x89" "diteur", "\xC3\x89" "diteur"},  // only ASCII case is ignored
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(source_name(c.id, c.description), c.name);
  }
}

TEST(CaptureSourceNames, DescriptionsReachTheEntries) {
  Desktop d;
  d.add(900, "zoom", 1, 900, "/opt/zoom/zoom");
  d.descriptions["/opt/zoom/zoom"] = "Zoom Workplace";
  const auto list = build_capture_sources(d.inputs({}, {900}));
  ASSERT_EQ(list.size(), 1U);
  EXPECT_EQ(list[0].name, "Zoom Workplace");
}

TEST(CaptureSourceOrder, PlayingFirstThenByLowerCaseNameKeepingTies) {
  using E = CaptureSourceEntry;
  struct Case {
    const char* what;
    std::vector<E> in;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"playing first", {E{"a", "A", {}, false}, E{"b", "b", {}, true}}, {"b", "A"}},
      {"by name", {E{"b", "b", {}, false}, E{"a", "A", {}, false}}, {"A", "b"}},
      {"a proper prefix first", {E{"z", "Zoom", {}, false}, E{"y", "zoo", {}, false}}, {"zoo", "Zoom"}},
      {"bytes of UTF-8",
       {E{"e", "\xC3\x89" "clair", {}, false}, E{"z", "Zeta", {}, false}},
       {"Zeta", "\xC3\x89" "clair"}},
      {"equal keys keep their order", {E{"m", "Mail", {}, false}, E{"n", "mail", {}, false}}, {"Mail", "mail"}},
      {"equal keys keep their order (reversed)",
       {E{"n", "mail", {}, false}, E{"m", "Mail", {}, false}},
       {"mail", "Mail"}},
      {"Unicode lower case",  // capital sigma and small sigma
       {E{"s", "\xCE\xA3" "b", {}, false}, E{"t", "\xCF\x83" "a", {}, false}},
       {"\xCF\x83" "a", "\xCE\xA3" "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto list = c.in;
    sort_capture_sources(list);
    std::vector<std::string> names;
    for (const auto& e : list) names.push_back(e.name);
    EXPECT_EQ(names, c.names);
  }
  EXPECT_EQ(unicode_lower("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");
}

TEST(CaptureSourceIds, NormalizedIdsAreTrimmedLoweredInAsciiAndBounded) {
  const std::string e_acute = "\xC3\xA9";
  std::string longest;
  for (int i = 0; i < 255; ++i) longest += e_acute;
  struct Case {
    std::string text;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {"  Zoom.EXE \t", "zoom.exe"},
      {"\xC2\xA0\xE3\x80\x80Zoom\xE2\x80\x83\xC2\x85", "zoom"},  // NBSP, ideographic space, em space, NEL
      {"\xE2\x80\x8BZoom", "\xE2\x80\x8Bzoom"},                  // a zero-width space is not white space
      {"\xC3\x84" "BC", "\xC3\x84" "bc"},                         // only ASCII is lowered
      {"My App", "my app"},
      {"", std::nullopt},
      {" \t\n", std::nullopt},
      {"C:\\Apps\\zoom.exe", std::nullopt},
      {"bin/zoom", std::nullopt},
      {"a:b", std::nullopt},
      {"a\\b", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {longest, longest},
      {"  " + longest + "  ", longest},
      {longest + "x", std::nullopt},
      {"a\xFF" "B", "a\xFF" "b"},  // an invalid byte is one character and kept
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(normalize_app_id(c.text), c.id);
  }
}

TEST(CaptureSourceIds, NamesFromIdsUpperCaseTheFirstCharacterOfTheStem) {
  struct Case {
    const char* id;
    const char* name;
  };
  const Case cases[] = {
      {"zoom.exe", "Zoom"},
      {"zoom", "Zoom"},
      {"foo.bar.exe", "Foo.bar"},
      {"foo.bar", "Foo"},
      {".exe", ".exe"},
      {".hidden", ".hidden"},
      {"firefox-esr", "Firefox-esr"},
      {"1password", "1password"},
      {"\xC3\x9F" "oftware", "SSoftware"},                // ß has a two-letter upper case
      {"\xC3\xA9" "diteur.exe", "\xC3\x89" "diteur"},     // é
      {"\xC7\x86" "ungla", "\xC7\x84" "ungla"},           // dž: upper case, not title case
      {"\xEF\xAC\x81" "le", "FIle"},                      // the ligature fi
      {"i", "I"},                                         // no language rules
      {"\xFF" "x", "\xFF" "x"},                           // an invalid first byte stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(app_name_from_id(c.id), c.name);
  }
}

TEST(CaptureSourceJson, CompactKeysInOrderAndTheIconLeftOutWhenAbsent) {
  EXPECT_EQ(capture_sources_json({}), "[]");
  const std::vector<CaptureSourceEntry> list = {
      {"zoom", "Say \"hi\" \xC3\xA9\\", "data:image/png;base64,iVBO+/==", true},
      {"bad", "x\xFFy\n", std::nullopt, false},
  };
  EXPECT_EQ(capture_sources_json(list),
            "[{\"id\":\"zoom\",\"name\":\"Say \\\"hi\\\" \xC3\xA9\\\\\",\"playing\":true,"
            "\"icon\":\"data:image/png;base64,iVBO+/==\"},"
            "{\"id\":\"bad\",\"name\":\"x\xEF\xBF\xBDy\\n\",\"playing\":false}]");
}

}  // namespace
}  // namespace olvarn::listening::sources
