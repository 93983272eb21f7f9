// The kind folders: defaults, choosing through the picker seam, resetting, opening, and
// "library-folders.json".
#include "library/library_host.hpp"

#include <sys/stat.h>

#include "settings/settings.hpp"

namespace {

using namespace olvarn;
using namespace olvarn::library::testing;

class Folders : public LibraryHost {
 protected:
  // A picker that answers at once, from another thread, as the main thread would.
  void picker_answers(std::optional<fs::path> picked) {
    // The request is recorded on the calling thread, before the answer can arrive. The detached
    // thread holds its own copies of done and picked and does not touch the fixture, so it may
    // outlive this call. Returning true says that the picker was shown and an answer will follow.
    state->picker = [this, picked](shell::FolderPickRequest request, shell::FolderPicked done) {
      requests.push_back(request);
      std::thread([done = std::move(done), picked] { done(picked); }).detach();
      return true;
    };
  }
  std::vector<shell::FolderPickRequest> requests;
};

TEST_F(Folders, DefaultsAreAvailableBeforeTheyExist) {
  auto folders = ok("library_folders", Json::object());
  // The expected text is parsed and dumped again so that both sides have the key order and spacing
  // of the Json type, not those of the literal.
  EXPECT_EQ(folders.dump(), Json::parse(R"({"notes":{"path":")" + notes().string() +
                                        R"(","custom":false,"available":true},"scripts":{"path":")" +
                                        (dir / "root" / "Scripts").string() + R"(","custom":false,"available":true}})")
                                .dump());
  EXPECT_FALSE(fs::exists(dir / "root"));
  // The first listing creates the default folder.
  EXPECT_EQ(ok("library_list", {{"kind", "notes"}}).dump(), R"({"entries":[],"truncated":false})");
  EXPECT_TRUE(fs::is_directory(notes()));
}

TEST_F(Folders, ChoosingWritesTheSettingsFileAndResettingRestoresTheDefault) {
  const fs::path settings_file = dir / "config" / "com.vyr.app" / "library-folders.json";
  make_state(settings_file);
  fs::create_directories(dir / "mine");
  picker_answers(dir / "mine");

  auto chosen = ok("library_choose_folder", {{"kind", "scripts"}});
  EXPECT_EQ(chosen["scripts"]["path"], (dir / "mine").string());
  EXPECT_EQ(chosen["scripts"]["custom"], true);
  EXPECT_EQ(chosen["notes"]["custom"], false);
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].title, "Choose a folder for your scripts");
  EXPECT_EQ(requests[0].owner_window, "main");
  EXPECT_FALSE(requests[0].start);  // the default folder does not exist yet
  // null stands for the default folder, so choosing one kind leaves the other free to follow its
  // default.
  EXPECT_EQ(read(settings_file), R"({"notes":null,"scripts":")" + (dir / "mine").string() + R"("})");
  EXPECT_EQ(settings::read_library_folders(settings_file).scripts, dir / "mine");

  // The chosen folder goes away: it stays chosen, unavailable, and is never recreated.
  fs::remove(dir / "mine");
  auto gone = ok("library_folders", Json::object());
  EXPECT_EQ(gone["scripts"]["custom"], true);
  EXPECT_EQ(gone["scripts"]["available"], false);
  EXPECT_EQ(error("library_open_folder", {{"kind", "scripts"}}), kFolderMissing);
  EXPECT_EQ(error("library_list", {{"kind", "scripts"}}), kFolderMissing);
  EXPECT_FALSE(fs::exists(dir / "mine"));

  auto reset = ok("library_reset_folder", {{"kind", "scripts"}});
  EXPECT_EQ(reset["scripts"]["custom"], false);
  EXPECT_EQ(read(settings_file), R"({"notes":null,"scripts":null})");
  EXPECT_TRUE(ok("library_open_folder", {{"kind", "scripts"}}).is_null());
  // One entry, not two: the earlier attempt to open the missing chosen folder never reached the
  // opener. Opening the default folder, in contrast, creates it first.
  ASSERT_EQ(app.opened.size(), 1U);
  EXPECT_EQ(app.opened[0], dir / "root" / "Scripts");
  EXPECT_TRUE(fs::is_directory(dir / "root" / "Scripts"));
}

TEST_F(Folders, PickerOutcomes) {
  make_state(dir / "settings" / "library-folders.json");
  write(dir / "a-file", "x");

  picker_answers(std::nullopt);  // cancelled
  // Cancelling is a success with null as its answer, not an error, and it must leave the settings
  // file unwritten.
  auto cancelled = call("library_choose_folder", {{"kind", "notes"}});
  EXPECT_TRUE(cancelled.ok);
  EXPECT_EQ(cancelled.json_text, "null");
  EXPECT_FALSE(fs::exists(dir / "settings"));

  // The rows are a relative path, a file, a folder that does not exist and an empty path. The
  // empty path is still an answer from the picker, so it is refused and not taken for a cancel.
  for (const fs::path& bad : {fs::path("relative/dir"), dir / "a-file", dir / "nowhere", fs::path()}) {
    picker_answers(bad);
    EXPECT_EQ(error("library_choose_folder", {{"kind", "notes"}}), "Choose a folder on this computer.") << bad;
  }
  EXPECT_FALSE(fs::exists(dir / "settings"));

  // A picker that cannot be shown, or drops its answer.
  state->picker = [](shell::FolderPickRequest, shell::FolderPicked) { return false; };
  EXPECT_EQ(error("library_choose_folder", {{"kind", "notes"}}), "Could not open the folder picker. Please retry.");
  // The callback moves into a thread that ends without calling it. Destroying it must finish the
  // command with an error, or the caller would wait for an answer that can't come.
  state->picker = [](shell::FolderPickRequest, shell::FolderPicked done) {
    std::thread([d = std::move(done)] {}).detach();
    return true;
  };
  EXPECT_EQ(error("library_choose_folder", {{"kind", "notes"}}), "Could not open the folder picker. Please retry.");
  EXPECT_EQ(ok("library_folders", Json::object())["notes"]["custom"], false);
}

TEST_F(Folders, AFailedSaveKeepsThePreviousChoice) {
  const fs::path settings_dir = dir / "ro";
  make_state(settings_dir / "library-folders.json");
  fs::create_directories(dir / "first");
  fs::create_directories(dir / "second");
  picker_answers(dir / "first");
  ASSERT_TRUE(call("library_choose_folder", {{"kind", "notes"}}).ok);
  // The settings file itself stays writable; it is its folder that no longer accepts new or
  // replaced entries. The two failures below therefore show that saving works through the folder
  // and does not write into the old file.
  fs::permissions(settings_dir, fs::perms::owner_read | fs::perms::owner_exec);
  if (::access(settings_dir.c_str(), W_OK) == 0) GTEST_SKIP() << "running with permission to write anywhere";

  picker_answers(dir / "second");
  EXPECT_EQ(error("library_choose_folder", {{"kind", "notes"}}), "Could not save the folder choice. Please retry.");
  EXPECT_EQ(error("library_reset_folder", {{"kind", "notes"}}), "Could not save the folder choice. Please retry.");
  // Neither the failed choice nor the failed reset may change what is held in memory, or the
  // running program and the settings file would disagree until the next start.
  EXPECT_EQ(ok("library_folders", Json::object())["notes"]["path"], (dir / "first").string());
}

TEST_F(Folders, WithoutASettingsFileAChoiceLivesInMemory) {
  // No make_state call here: the state from the fixture's own setup has no settings file to write
  // to.
  fs::create_directories(dir / "mine");
  picker_answers(dir / "mine");
  ASSERT_TRUE(call("library_choose_folder", {{"kind", "notes"}}).ok);
  EXPECT_EQ(ok("library_folders", Json::object())["notes"]["path"], (dir / "mine").string());
  // A kind word in another case does not decode.
  EXPECT_FALSE(call("library_reset_folder", {{"kind", "Notes"}}).ok);
}

}  // namespace
