// A writer killed at any moment leaves its file whole: a child process saves the file in a loop
// and is killed with SIGKILL at random (seeded) moments; each time the file holds exactly one
// generation's content, the one before or one the child finished, never a torn mixture, and the
// killed writer's temporary is gone by the end of the next write. The rounds run through every
// writer that replaces a file: settings, the library's note save (through its walked folder
// handle) and the update install's program replacement; and through the note image save, which
// adds a new file each time and must never leave a part of an image under an image's name.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "library/library.hpp"
#include "library/text_check.hpp"
#include "platform/atomic_file.hpp"
#include "platform/encoding.hpp"
#include "settings/atomic_write.hpp"
#include "settings_generation.hpp"
#include "updater/updater.hpp"
#include "updater/package.hpp"
#include "support.hpp"

extern char** environ;

namespace olvarn::settings::testing {
namespace {

class AtomicKill : public TempFolder {};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The temporaries in a folder.
std::size_t temporaries_in(const fs::path& folder) {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (platform::is_atomic_temporary_name(entry.path().filename().string())) ++count;
  }
  return count;
}

struct Writer {
  std::string word;            // the child's first argument
  fs::path argument;           // the child's second argument
  fs::path file;               // the file that is replaced
  std::function<bool(const std::string&)> save;  // the same save, in this process
  std::string head = {};       // bytes the writer puts in front of each generation's text
};

// A writer child at work: its process and the read end of its standard output.
struct Child {
  pid_t pid = -1;
  int out = -1;
};

// Starts the writer child on `argument` with generations from `start`.
Child spawn_writer(const std::string& word, const fs::path& argument, std::uint64_t start) {
  int out[2];
  if (::pipe(out) != 0) {
    ADD_FAILURE() << "no pipe";
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const std::string first = std::to_string(start);
  std::string program = SETTINGS_WRITER_CHILD;
  std::string writer = word;
  std::string path = argument.string();
  char* argv[] = {program.data(), writer.data(), path.data(), const_cast<char*>(first.c_str()), nullptr};
  Child child;
  const int spawned = ::posix_spawn(&child.pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    ADD_FAILURE() << "the writer did not start";
    return {};
  }
  child.out = out[0];
  return child;
}

// Kills the child with SIGKILL and reaps it.
void kill_writer(const Child& child) {
  EXPECT_EQ(::kill(child.pid, SIGKILL), 0);
  int status = 0;
  EXPECT_EQ(::waitpid(child.pid, &status, 0), child.pid);
  ::close(child.out);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer stopped on its own";
}

void kill_rounds(const Writer& writer) {
  const fs::path folder = writer.file.parent_path();
  std::mt19937 random(7);
  std::uint64_t next = 1;
  int rounds = 0;
  std::uint64_t advanced = 0;  // rounds in which the child had replaced the file at least once
  std::size_t most_temporaries = 0;
  int rounds_with_leftover = 0;  // rounds whose kill fell inside a write, after its temporary was made
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(25);
  for (; rounds < 120 && std::chrono::steady_clock::now() < give_up; ++rounds) {
    SCOPED_TRACE("round " + std::to_string(rounds));
    const auto before = generation_of(without_head(read_file(writer.file), writer.head));
    ASSERT_TRUE(before);

    const Child child = spawn_writer(writer.word, writer.argument, next);
    ASSERT_GE(child.pid, 0);
    // Half the rounds kill the child while it may still be on its first write; the others after it
    // has replaced the file at least once, somewhere inside a later write.
    if (random() % 2 == 0) {
      char line[32] = {};
      ASSERT_GT(::read(child.out, line, sizeof(line) - 1), 0) << "the writer failed before its first save";
      ++advanced;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 8000)(random)));
    kill_writer(child);
    if (::testing::Test::HasFailure()) return;

    const auto after = generation_of(without_head(read_file(writer.file), writer.head));
    ASSERT_TRUE(after) << "the file was torn";
    // The old content, or one the child wrote in this round (they count up from `next`).
    EXPECT_TRUE(*after == *before || *after >= next) << *after;
    if (*after >= next) next = *after + 1;
    next += 1000;  // the next round's generations are new ones
    // Each write first clears the leftovers of the writers before it: only the temporary of the
    // write just killed may be there.
    const std::size_t left = temporaries_in(folder);
    most_temporaries = std::max(most_temporaries, left);
    if (left > 0) ++rounds_with_leftover;
    ASSERT_LE(left, 1U);
  }
  EXPECT_GE(rounds, 20);
  EXPECT_GT(advanced, 0U);
  EXPECT_GT(rounds_with_leftover, 0) << "no round was killed inside a write";
  // The next save clears the last leftover; then only the file itself is in its folder.
  ASSERT_TRUE(writer.save(generation_text(next)));
  EXPECT_EQ(generation_of(without_head(read_file(writer.file), writer.head)), next);
  for (const auto& entry : fs::directory_iterator(folder)) {
    EXPECT_EQ(entry.path().filename(), writer.file.filename());
  }
  std::printf("%s: %d kill rounds, %d left a temporary, never more than %zu at once, none after the next save\n",
              writer.word.c_str(), rounds, rounds_with_leftover, most_temporaries);
}

TEST_F(AtomicKill, TheSettingsWriterKilledAtAnyMomentLeavesTheOldOrTheNewContent) {
  const fs::path target = dir_ / "settings" / "focus-behavior.json";
  ASSERT_TRUE(write_settings_file(target, generation_text(0)));
  kill_rounds({"settings", target, target,
               [&](const std::string& text) { return write_settings_file(target, text).has_value(); }});
}

TEST_F(AtomicKill, TheLibraryNoteSaveKilledAtAnyMomentLeavesTheOldOrTheNewContent) {
  const fs::path folder = dir_ / "Notes";
  fs::create_directories(folder);
  const fs::path note = folder / "note.md";
  std::ofstream(note, std::ios::binary) << generation_text(0);
  const auto save = [&](const std::string& text) {
    struct ::stat st {};
    if (::stat(note.c_str(), &st) != 0) return false;
    auto saved = library::write_library_file(folder, true, "note.md", text,
                                             library::file_version(st.st_mtim, static_cast<std::uint64_t>(st.st_size)));
    return saved && saved->json.starts_with("{\"status\":\"saved\"");
  };
  kill_rounds({"library", folder, note, save});
}

TEST_F(AtomicKill, TheUpdateInstallKilledAtAnyMomentLeavesTheOldOrTheNewProgram) {
  fs::create_directories(dir_ / "bin");
  const fs::path program = dir_ / "bin" / "olvarn";
  const std::string head = program_head(SETTINGS_WRITER_CHILD);
  std::ofstream(program, std::ios::binary) << head << generation_text(0);
  const auto save = [&](const std::string& text) {
    const std::string content = head + text;
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
    return updater::replace_program(program, bytes).has_value();
  };
  kill_rounds({"program", program, program, save, head});
  EXPECT_EQ(fs::status(program).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
}

// A note's image is a new file each time, never a replaced one, so the rounds kill the child at
// the moments that matter, seen through inotify: the instant a name appears in ".images". Half
// the rounds kill it when a name of an image appears, the others when its temporary appears
// (inside a save); every image name left must hold one whole generation's picture, never a part of
// one, at most the killed save's temporary may lie beside them, and the next save clears that too.
TEST_F(AtomicKill, TheNoteImageSaveKilledAtAnyMomentLeavesWholeImagesOnly) {
  const fs::path folder = dir_ / "Notes";
  const fs::path images = folder / ".images";
  fs::create_directories(images);
  std::ofstream(folder / "note.md", std::ios::binary) << "# Pictures\n";
  const std::string head = image_head();
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, images.c_str(), IN_CREATE | IN_MOVED_TO), 0);
  std::uint64_t next = 1;
  int images_checked = 0;
  int rounds_with_leftover = 0;
  constexpr int kRounds = 24;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const bool at_temporary = round % 2 == 1;
    const Child child = spawn_writer("image", folder, next);
    ASSERT_GE(child.pid, 0);
    next += 1000;
    // The first name of the kind this round waits for; the child's earlier names pass by.
    bool seen = false;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!seen && std::chrono::steady_clock::now() < give_up) {
      ::pollfd ready{watch, POLLIN, 0};
      if (::poll(&ready, 1, 1000) <= 0) continue;
      alignas(::inotify_event) char buffer[4096];
      const ssize_t got = ::read(watch, buffer, sizeof buffer);
      for (ssize_t at = 0; at < got && !seen;) {
        const auto* event = reinterpret_cast<const ::inotify_event*>(buffer + at);
        const std::string name = event->len > 0 ? std::string(event->name) : std::string();
        seen = platform::is_atomic_temporary_name(name) == at_temporary;
        at += static_cast<ssize_t>(sizeof(::inotify_event) + event->len);
      }
    }
    kill_writer(child);
    ASSERT_TRUE(seen) << "the writer never got that far";
    std::size_t left = 0;
    for (const auto& entry : fs::directory_iterator(images)) {
      const std::string name = entry.path().filename().string();
      if (platform::is_atomic_temporary_name(name)) {
        ++left;
        continue;
      }
      EXPECT_TRUE(name.starts_with("image-") && name.ends_with(".png")) << name;
      EXPECT_TRUE(generation_of(without_head(read_file(entry.path()), head)))
          << name << " holds " << fs::file_size(entry.path()) << " bytes, not a whole image";
      ++images_checked;
      fs::remove(entry.path());  // checked; the folder stays small
    }
    if (left > 0) ++rounds_with_leftover;
    ASSERT_LE(left, 1U);
    // What the checks above and the clean-up did in the folder is no event of the next round.
    char drained[4096];
    while (::read(watch, drained, sizeof drained) > 0) {
    }
  }
  ::close(watch);
  EXPECT_GT(images_checked, 0);
  EXPECT_GT(rounds_with_leftover, 0) << "no round was killed inside a save";
  // The next save clears the last leftover: then only its own image is in the folder.
  const std::string image = head + generation_text(next);
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(image.data()), image.size());
  auto saved = library::save_note_image(folder, true, "note.md", platform::base64_encode(bytes), 1'700'000'000'000);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->json, R"(".images/image-1700000000000.png")");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(images)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"image-1700000000000.png"});
  EXPECT_EQ(read_file(images / "image-1700000000000.png"), image);
  std::printf("image: %d kill rounds, %d images checked, %d rounds left a temporary, none after the next save\n",
              kRounds, images_checked, rounds_with_leftover);
}

}  // namespace
}  // namespace olvarn::settings::testing
