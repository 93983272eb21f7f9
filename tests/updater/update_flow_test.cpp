/*
 * Runs the updater through its whole path against a local HTTPS server: a feed offers a version,
 * the package is fetched and verified, and the install replaces the program file or refuses. A
 * full run calls check(), then start_update_download, then start_update_install, because each
 * works from what the one before left in the shared UpdateState. Downloads and installs go on
 * after their start call returns, so the tests poll the state's flags with a time limit before
 * they read a snapshot. The answers of the service hooks are atomics that a test flips to imitate
 * a session or to notice a restart. Beside this, a replaced operator new measures the largest
 * allocation, and small ELF helpers build damaged copies of a system program to hand to
 * check_executable.
 */
#include "runtime/runtime.hpp"  // before any other Asio header

#include <gtest/gtest.h>

#include <unistd.h>
#include <sys/wait.h>

#include <elf.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>
#include <type_traits>

#include "logging/log.hpp"
#include "support/recording_app.hpp"
#include "support/run_task.hpp"
#include "support/stand_in_server.hpp"
#include "support/update_routes.hpp"
#include "updater/minisign.hpp"
#include "updater/updater.hpp"
#include "updater/package.hpp"

// The largest single request to operator new in this program since the last reset: the download's
// buffer is a vector, so this shows whether it grew with the bytes that came or was sized by the
// length the server announced. (Untouched pages of a reservation are not resident, so the resident
// size would not show it.)
namespace {
// Grows only, until a test stores 0. It covers allocations on every thread of the program, so a
// reading is an upper bound for the updater's own requests and not an exact figure for them.
std::atomic<std::size_t> largest_allocation{0};
}  // namespace

// Replaces the global operator for the whole program, standard containers included. It must not
// allocate through new itself, or it would call itself without end.
void* operator new(std::size_t size) {
  std::size_t seen = largest_allocation.load(std::memory_order_relaxed);
  // Keeps a running maximum without a lock. A failed exchange reloads `seen`: with 100 seen and
  // 500 asked for, if another thread stores 800 first, `seen` becomes 800, 500 is no longer larger
  // and the loop ends without lowering the record. Relaxed order is enough because the number
  // guards no other data.
  while (size > seen && !largest_allocation.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
  }
  // malloc(0) may return null, which would be taken here for exhausted memory, while new must give
  // a real pointer even for size zero; hence the one byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Memory from the operator new above comes from malloc, so both forms of delete, with and without
// a size, have to hand it to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace olvarn;
using namespace olvarn::updater;
using namespace std::chrono_literals;
namespace ts = olvarn::test_support;
namespace fs = std::filesystem;

// A file that can't be opened gives an empty string, not an error, so callers that must tell the
// two apart check the size or the content.
std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Replaces what the file held. The stream is flushed and closed on return, so the file can be read
// or signed straight away.
void write_all(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary);
  out << bytes;
}

// Builds a feed with one platform entry, linux-x86_64, the system and machine that the update
// request also names in its path. `signature` goes in as given, so a test can offer a bad one.
std::string feed(const std::string& version, const std::string& url, const std::string& signature) {
  nlohmann::json j{{"version", version},
                   {"notes", "Faster cards."},
                   {"pub_date", "2026-03-01T12:00:00Z"},
                   {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}};
  return j.dump();
}

// Headers of this machine's ELF files, which share the running program's class and byte order.
using Ehdr = std::conditional_t<sizeof(void*) == 8, Elf64_Ehdr, Elf32_Ehdr>;
using Phdr = std::conditional_t<sizeof(void*) == 8, Elf64_Phdr, Elf32_Phdr>;

// Copies the header out because the string's bytes need not be aligned for the struct. The caller
// has to make sure that at least sizeof(Ehdr) bytes are there.
Ehdr elf_header(const std::string& bytes) {
  Ehdr h{};
  std::memcpy(&h, bytes.data(), sizeof h);
  return h;
}

// The program header of the first segment of `type`, and where it sits in the file.
std::pair<Phdr, std::size_t> elf_segment(const std::string& bytes, std::uint32_t type) {
  const auto h = elf_header(bytes);
  for (std::size_t i = 0; i < h.e_phnum; ++i) {
    // Entry i starts i entry sizes after the table's start: with a table at 64 and entries of 56
    // bytes, the third (i = 2) is at 64 + 2 * 56 = 176. The table must lie wholly inside `bytes`,
    // as nothing here checks it.
    const std::size_t at = h.e_phoff + i * h.e_phentsize;
    Phdr p{};
    std::memcpy(&p, bytes.data() + at, sizeof p);
    if (p.p_type == type) return {p, at};
  }
  // Position 0 means no such segment. It can't be mistaken for a real entry, since the ELF header
  // itself occupies the start of the file.
  return {Phdr{}, 0};
}

// `bytes` with `value` written over them at `at`.
template <class T>
std::string patched(std::string bytes, std::size_t at, T value) {
  // `bytes` came in by value, so the caller's string stays whole. The width of T decides how many
  // bytes are overwritten, which is why callers spell out types such as std::uint16_t{0}; the
  // field must fit inside the string.
  std::memcpy(bytes.data() + at, &value, sizeof value);
  return bytes;
}

// A shared library the running program has mapped that names no interpreter (the C library
// names one, as it can be run), as a path; empty when there is none.
std::string mapped_library_path() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    // The columns before the path hold no slash, so the first one starts the path. Anonymous
    // mappings and names such as [heap] have none and are passed over.
    const auto at = line.find('/');
    if (at == std::string::npos || line.find(".so", at) == std::string::npos) continue;
    const std::string library = read_all(line.substr(at));
    // The size is tested first because elf_header copies a full header. A path that can no longer
    // be read comes back empty and is skipped here too.
    if (library.size() < sizeof(Ehdr) || library.compare(0, SELFMAG, ELFMAG) != 0) continue;
    // ET_DYN alone does not mark a library, because position-independent programs carry the same
    // type; the lack of a PT_INTERP entry tells them apart.
    if (elf_header(library).e_type == ET_DYN && elf_segment(library, PT_INTERP).second == 0) return line.substr(at);
  }
  return {};
}

// Each test gets a fresh fixture with its own server, keys, directory and state, so a record or
// route from one test can't reach another.
class UpdateFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.start()) << "stand-in did not start";
    // The process number and the test name keep test processes that run side by side out of each
    // other's files.
    dir = fs::temp_directory_path() / ("olvarn-update-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto made = ts::make_update_keys(dir / "keys");
    ASSERT_TRUE(made) << made.error();
    keys = *made;
    // 1.5.0 is the running version throughout: a feed naming 1.5.0 offers nothing, one naming
    // 1.5.3 is an update.
    state = std::make_shared<UpdateState>(server.base_url() + std::string(kUpdateEndpointTemplate), "1.5.0",
                                          std::string(40, 'a'));
    // Filled in while still mutable, then shared as a pointer to const. A test that needs other
    // limits copies this object, changes the copy and points state->services at it.
    auto s = std::make_shared<UpdateServices>();
    s->component.pubkey = keys.pubkey_base64;
    // Makes the client accept the certificate of the test server, without which no HTTPS request
    // here would succeed.
    s->component.extra_ca_file = server.ca_file();
    s->component.program = dir / "install" / "olvarn";
    // The hooks capture the fixture and may be called from the runtime's tasks, so what they touch
    // is atomic, and the runtime is shut down before the fixture goes.
    s->is_overlay = [this](shell::AppHandle&) { return overlay.load(); };
    s->listening_busy = [this](shell::AppHandle&) { return listening.load(); };
    s->restart = [this](shell::AppHandle&) { restarted.store(true); };
    services = s;
    state->services = s;
    app.registry.manage(state);
  }
  void TearDown() override {
    rt.shutdown();  // the tasks end before the application handle goes
    // Comes after the shutdown so that no task can still write into the directory while it is
    // being deleted.
    fs::remove_all(dir);
  }

  // A package file with its signature for `version` in the trusted comment.
  std::string signed_package(const std::string& bytes, const std::string& trusted, bool legacy = false) {
    // Each call overwrites the same package.bin and the signature file beside it, so the files on
    // disk belong to the latest call; the signature is also returned as text. If signing fails,
    // the test is marked as failed and an empty string comes back.
    const auto file = dir / "package.bin";
    write_all(file, bytes);
    auto sig = ts::sign_update(keys, file, trusted, legacy);
    EXPECT_TRUE(sig) << (sig ? "" : sig.error());
    return sig ? *sig : std::string();
  }

  // Runs a manual check to its end and returns the resulting record. A manual check soon after a
  // finished one is answered from the record, so tests that want a second request clear
  // last_finished first.
  UpdateStatus check() {
    auto record = ts::run_task(rt, run_update_check(app, state, UpdateCheckTrigger::Manual));
    EXPECT_TRUE(record);
    return record ? *record : UpdateStatus{};
  }

  // Waits, bounded, for the record to reach `phase`.
  bool wait_for(UpdatePhase phase) {
    // 400 rounds of 25 ms make a limit of about 10 s. The phase is sampled, so this suits phases
    // that last, not ones that pass between two looks.
    for (int i = 0; i < 400; ++i) {
      if (state->snapshot().state == phase) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }

  // Takes the state from offer to finished download. Both routes must be served before the check,
  // which reads the feed, and the check must come before the download, which needs an offer. The
  // record returned may be Downloaded or Error; callers decide which they expect.
  UpdateStatus offer_and_download(const std::string& bytes, const std::string& signature, const std::string& version,
                                  ts::PackageServing how = {}) {
    serve_update_feed(server, feed(version, server.base_url() + "/downloads/olvarn", signature));
    ts::serve_package(server, "/downloads/olvarn", std::make_shared<const std::string>(bytes), how);
    EXPECT_EQ(check().state, UpdatePhase::Available);
    auto started = start_update_download(app, state);
    EXPECT_TRUE(started) << (started ? "" : started.error());
    // Waits for the flag and not for a phase, because the download may end in success or in
    // failure. The limit is again about 10 s.
    for (int i = 0; i < 400 && state->downloading.load(); ++i) std::this_thread::sleep_for(25ms);
    return state->snapshot();
  }

  // Installs `package` over a working program and expects the install to refuse it as a program
  // that cannot run here, with the program untouched and still starting, nothing written beside
  // it, and no retry offered; the download is kept. `detail` is part of the logged reason.
  void expect_install_refuses_as_no_program(const std::string& package, const std::string& detail = {}) {
    // The record holds just the sentence for the user. The precise reason goes to the log, so the
    // log is sent to a file that can be read back below.
    log::Settings settings;
    settings.to_stderr = false;
    settings.file = dir / "vyr.log";
    settings.rules = {{"vyr_lib", log::Level::Info}};
    ASSERT_TRUE(log::init(settings));
    fs::create_directories(services->component.program.parent_path());
    // A real program that exits with 0, so that running it afterwards shows the old one still
    // works.
    fs::copy_file("/bin/true", services->component.program);
    const std::string before = read_all(services->component.program);
    // The download has to succeed: the signature is good, and the refusal must come from the
    // install step. A failed ASSERT returns from this helper only, not from the test that called
    // it.
    ASSERT_EQ(offer_and_download(package, signed_package(package, "version:1.5.3"), "1.5.3").state,
              UpdatePhase::Downloaded);
    auto accepted = start_update_install(app, state);
    ASSERT_TRUE(accepted) << accepted.error();
    for (int i = 0; i < 800 && state->installing.load(); ++i) std::this_thread::sleep_for(25ms);
    const auto record = state->snapshot();
    EXPECT_EQ(record.state, UpdatePhase::Error);
    EXPECT_EQ(record.message, "This update can't run on this computer, so Olvarn kept the version you have.");
    EXPECT_FALSE(record.retry);
    EXPECT_EQ(update_status_json(record)["retry"], false);
    EXPECT_FALSE(restarted.load());
    // Compared inside EXPECT_TRUE so that a failure prints the short message and not two binaries.
    EXPECT_TRUE(read_all(services->component.program) == before) << "the program was replaced";
    EXPECT_EQ(std::system(services->component.program.string().c_str()), 0) << "the old program no longer starts";
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(services->component.program.parent_path())) ++files;
    EXPECT_EQ(files, 1U);  // nothing was written beside the program
    log::shutdown();  // flushes the file
    const auto logged = read_all(dir / "vyr.log");
    EXPECT_NE(logged.find("update.install status=failed reason=format from=1.5.0 to=1.5.3"), std::string::npos) << logged;
    // An empty `detail` is found at position 0 of any text, so callers that pass none get no
    // further check here.
    EXPECT_NE(logged.find(detail), std::string::npos) << logged;
    ASSERT_TRUE(state->pending.downloaded);
  }

  // Declared before `app`, which is built on it, and so destroyed after it.
  runtime::Runtime rt;
  ts::RecordingApp app{rt};
  ts::StandInServer server;
  fs::path dir;
  ts::UpdateKeys keys;
  std::shared_ptr<UpdateState> state;
  // Keeps the services made in SetUp even when a test has put others into the state, so that they
  // can be put back.
  std::shared_ptr<const UpdateServices> services;
  std::atomic<bool> overlay{false}, listening{false}, restarted{false};
};

// Three answers in turn: no content, the running version, a newer version. Then comes a fourth
// check that must not reach the server.
TEST_F(UpdateFlow, UpToDateAndOfferedReleases) {
  server.reply("GET", "/api/updates/*", 204);
  auto record = check();
  EXPECT_EQ(record.state, UpdatePhase::UpToDate);
  EXPECT_TRUE(record.checkedAt.has_value());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].path, "/api/updates/linux/x86_64/1.5.0");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");

  // A feed naming the running version offers nothing; a newer one is offered with its notes and date.
  state->last_finished.reset();
  serve_update_feed(server, feed("1.5.0", server.base_url() + "/p", "x"));
  EXPECT_EQ(check().state, UpdatePhase::UpToDate);
  // Without this the next check would be answered from the record of the last one and the new feed
  // would never be asked for.
  state->last_finished.reset();
  serve_update_feed(server, feed("1.5.3", server.base_url() + "/p", "x"));
  record = check();
  EXPECT_EQ(record.state, UpdatePhase::Available);
  ASSERT_TRUE(record.available);
  EXPECT_EQ(record.available->version, "1.5.3");
  EXPECT_EQ(record.available->notes, "Faster cards.");
  // The feed's 2026-03-01T12:00:00Z as milliseconds since 1970 in UTC.
  EXPECT_EQ(record.available->date, 1772366400000U);
  // A manual check right after the last one answers the record without asking the feed.
  const auto asked = server.requests().size();
  // An unchanged revision shows that the record was handed back as it stood, not written again
  // with the same content.
  EXPECT_EQ(check().revision, record.revision);
  EXPECT_EQ(server.requests().size(), asked);
  ASSERT_FALSE(app.texts.empty());
  EXPECT_EQ(app.texts.back().first, "vyr:update-status");
}

TEST_F(UpdateFlow, MalformedFeedsAreErrors) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string message;
  };
  const std::string later = "Couldn't check for updates right now. Try again later.";
  const std::string url = server.base_url() + "/p";
  // Each row spoils one thing in a feed, from the JSON itself to the scheme of the download
  // address; "1.5" fails because a semantic version needs three numbers. They share one message,
  // since the user can do nothing about any of them but wait.
  const std::vector<Case> cases = {
      {"not JSON", 200, "<html>", later},
      {"no version", 200, R"({"url":")" + url + R"(","signature":"x"})", later},
      {"not a semantic version", 200, feed("1.5", url, "x"), later},
      {"no entry for this system", 200, R"({"version":"2.0.0","platforms":{"windows-x86_64":{"url":")" + url + R"(","signature":"x"}}})", later},
      {"url does not parse", 200, feed("2.0.0", "not a url", "x"), later},
      {"download over http", 200, feed("2.0.0", "http://127.0.0.1/p", "x"), later},
      {"server error", 503, "{}", later},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous row left: the finish time would suppress the request, and a
    // leftover Error phase would let this row pass without a failure of its own.
    state->last_finished.reset();
    { std::lock_guard lock(state->status_mutex); state->status.state = UpdatePhase::Idle; }
    serve_update_feed(server, c.body, c.status);
    const auto record = check();
    EXPECT_EQ(record.state, UpdatePhase::Error);
    EXPECT_EQ(record.message, c.message);
    EXPECT_FALSE(record.available);
  }
}

// Calls verify_release directly, without server or download, so that the exact reason behind each
// refusal can be compared. The user sees a single general sentence for them instead.
TEST_F(UpdateFlow, SignatureChecksRefuseTamperedPackages) {
  const std::string bytes(200'000, 'p');
  const auto good = signed_package(bytes, "timestamp:1 version:1.5.3");
  auto other = ts::make_update_keys(dir / "other");
  ASSERT_TRUE(other);
  write_all(dir / "package.bin", bytes);
  const auto by_other = ts::sign_update(*other, dir / "package.bin", "version:1.5.3");
  ASSERT_TRUE(by_other);
  // The trusted comment of `good` holds a timestamp before the version, so this also shows that
  // the version is found among other fields.
  const UpdateRelease release{"1.5.3", std::nullopt, std::nullopt, "https://x/p", good};
  // The span borrows the string's memory, so `bytes` must stay alive and unchanged while `view` is
  // in use; the altered package is therefore a separate copy.
  const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  EXPECT_TRUE(verify_release(services->component, release, view));

  struct Case {
    const char* name;
    std::string signature;
    std::string version;
    std::string package;
    std::string text;
  };
  std::string altered = bytes;
  // One byte differs and the length stays, so a comparison of sizes alone would not notice it.
  altered[1000] = 'q';
  // Each row breaks one condition and leaves the others met. In "version mismatch" the key and the
  // bytes are right, but the signature says 1.5.2 while 1.5.3 was announced, so an old, properly
  // signed release can't be passed off as a new one.
  const std::vector<Case> cases = {
      {"altered bytes", good, "1.5.3", altered, "The update's signature does not match its contents."},
      {"another key", *by_other, "1.5.3", bytes, "The update was signed with a key other than the update-signing key."},
      {"not base64", "%%%", "1.5.3", bytes, "The update signature is not valid base64."},
      {"version mismatch", signed_package(bytes, "version:1.5.2"), "1.5.3", bytes,
       "The update was signed for version 1.5.2 but the update endpoint announced version 1.5.3. The endpoint "
       "response may have been tampered with to force installing a different release."},
      {"no signed version", signed_package(bytes, "timestamp:1"), "1.5.3", bytes,
       "The update signature does not specify the version it was signed for, which `requireSignedVersion` requires. "
       "Re-sign and re-publish this release, or disable `requireSignedVersion`."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const UpdateRelease r{c.version, std::nullopt, std::nullopt, "https://x/p", c.signature};
    const std::span<const std::uint8_t> v(reinterpret_cast<const std::uint8_t*>(c.package.data()), c.package.size());
    const auto verdict = verify_release(services->component, r, v);
    // Stops the test if the package was accepted, because there is an error text to read only
    // after a refusal.
    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error(), c.text);
  }

  // A version claimed only in the untrusted comment is not a signed version.
  const auto unsigned_claim = signed_package(bytes, "timestamp:1");
  // Reads the signature file that the signed_package call just above left beside the package.
  auto file = read_all(dir / "package.bin.minisig");
  // The first line of a minisign file is not covered by its signatures, so after this edit they
  // still match the bytes and the trusted comment. The refusal must therefore come from the
  // missing signed version.
  file.replace(0, file.find('\n'), "untrusted comment: version:1.5.3");
  const UpdateRelease forged{"1.5.3", std::nullopt, std::nullopt, "https://x/p", ts::base64_text(file)};
  EXPECT_FALSE(verify_release(services->component, forged, view));
  // Legacy signatures over the bytes themselves verify as well.
  const UpdateRelease legacy{"1.5.3", std::nullopt, std::nullopt, "https://x/p",
                             signed_package(bytes, "version:1.5.3", true)};
  EXPECT_TRUE(verify_release(services->component, legacy, view));
}

// The package is intact and signed with the right key, but for 1.5.2 while the feed says 1.5.3.
// The failed check must drop the bytes yet keep the offer, so the user can try again, and an
// install has nothing to work with.
TEST_F(UpdateFlow, DownloadRefusesABadSignatureAndKeepsTheOffer) {
  const std::string bytes(100'000, 'b');
  const auto signature = signed_package(bytes, "version:1.5.2");
  const auto record = offer_and_download(bytes, signature, "1.5.3");
  EXPECT_EQ(record.state, UpdatePhase::Error);
  EXPECT_EQ(record.message, "The update couldn't be verified, so Olvarn didn't install it.");
  EXPECT_TRUE(record.available);
  EXPECT_FALSE(state->pending.downloaded);
  auto install = start_update_install(app, state);
  // The refusal is the return value of the start call itself; no install is begun.
  ASSERT_FALSE(install);
  EXPECT_EQ(install.error(), "Download the update first.");
}

TEST_F(UpdateFlow, SlowDownloadReportsProgress) {
  const std::string bytes(64 * 1024, 'd');
  const auto signature = signed_package(bytes, "version:1.5.3");
  // 64 KiB in pieces of 8 KiB is eight pieces. With 120 ms between them the transfer lasts close
  // to a second, long enough for progress to be reported on the way.
  const auto record = offer_and_download(bytes, signature, "1.5.3", {.chunk = 8 * 1024, .pause = 120ms, .content_length = true, .announced = std::nullopt});
  EXPECT_EQ(record.state, UpdatePhase::Downloaded) << record.message.value_or("");
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> seen;
  {
    // Events are recorded while tasks run on other threads, so the list is read under the
    // application's mutex.
    std::lock_guard lock(app.mutex);
    for (const auto& [event, payload] : app.events) {
      if (payload["state"] == "downloading" && !payload["progress"].is_null()) {
        const auto& p = payload["progress"];
        seen.emplace_back(p["downloaded"].get<std::uint64_t>(),
                          p["total"].is_null() ? std::nullopt : std::optional(p["total"].get<std::uint64_t>()));
      }
    }
  }
  ASSERT_GE(seen.size(), 3U);  // the start, at least one step, and the end
  // Equal neighbours are allowed, as two reports may carry the same count; a count that goes back
  // is not.
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i].first, seen[i - 1].first);
  EXPECT_EQ(seen.back().first, bytes.size());
  // The total comes from the announced Content-Length, which equals the real size here.
  EXPECT_EQ(seen.back().second, bytes.size());
  // The same version again: no new download.
  const auto asked = server.requests().size();
  auto again = start_update_download(app, state);
  ASSERT_TRUE(again);
  // The start call answers Downloaded at once, and the unchanged request count below shows that
  // the kept bytes were used again.
  EXPECT_EQ(again->state, UpdatePhase::Downloaded);
  EXPECT_EQ(server.requests().size(), asked);
}

// The two conditions act differently. A session on screen makes the start calls fail at once;
// listening lets the install start, and the install then waits a while for it to end and gives up.
TEST_F(UpdateFlow, InstallRefusedWhileListeningOrOnScreen) {
  const std::string bytes(10'000, 'i');
  ASSERT_EQ(offer_and_download(bytes, signed_package(bytes, "version:1.5.3"), "1.5.3").state, UpdatePhase::Downloaded);
  overlay.store(true);
  auto no_download = start_update_download(app, state);
  ASSERT_FALSE(no_download);
  EXPECT_EQ(no_download.error(), "Finish your session first. Olvarn can update after it.");
  auto refused = start_update_install(app, state);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Finish your session first. Olvarn can update after it.");
  // A refused start must not leave the flag set, or the later attempt would look like one already
  // under way.
  EXPECT_FALSE(state->installing.load());
  overlay.store(false);
  listening.store(true);  // listening does not wind down
  auto accepted = start_update_install(app, state);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->state, UpdatePhase::Installing);
  for (int i = 0; i < 400 && state->installing.load(); ++i) std::this_thread::sleep_for(25ms);
  const auto record = state->snapshot();
  // Giving up returns to Downloaded and not to Error, so the package is still there for another
  // try without a new download.
  EXPECT_EQ(record.state, UpdatePhase::Downloaded);
  EXPECT_EQ(record.message, "Olvarn is still saving your last session. Try again in a moment.");
  // This test never puts a program at that path, so its absence proves that the install wrote
  // nothing.
  EXPECT_FALSE(fs::exists(services->component.program));
  EXPECT_FALSE(restarted.load());
}

TEST_F(UpdateFlow, InstallReplacesTheProgramAndRelaunchesIt) {
  // The installed program is a real executable that fails; the release is one that succeeds.
  fs::create_directories(services->component.program.parent_path());
  // It exits with a failure code, so a run that ends with 0 after the install can only come from
  // the new file.
  fs::copy_file("/bin/false", services->component.program);
  const std::string release = read_all("/bin/true");
  ASSERT_EQ(offer_and_download(release, signed_package(release, "version:1.5.3"), "1.5.3").state,
            UpdatePhase::Downloaded);
  auto accepted = start_update_install(app, state);
  ASSERT_TRUE(accepted) << accepted.error();
  // Waits for the restart hook, which only sets a flag here; the test process itself goes on.
  for (int i = 0; i < 400 && !restarted.load(); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_TRUE(restarted.load());
  EXPECT_EQ(read_all(services->component.program), release);
  // The package arrives as plain bytes without file permissions, so the install has to make the
  // written file executable itself.
  EXPECT_EQ(fs::status(services->component.program).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  // Relaunching starts the new program from the same path.
  const int code = std::system(services->component.program.string().c_str());
  EXPECT_EQ(code, 0);
  // The program it replaced stays beside it until the new one has started; no temporary stays.
  const fs::path previous = services->component.program.string() + ".previous";
  EXPECT_EQ(read_all(previous), read_all("/bin/false"));
  std::size_t leftovers = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(services->component.program.parent_path())) ++leftovers;
  // The new program and the .previous copy; a third file would be a temporary left behind.
  EXPECT_EQ(leftovers, 2U);
}

TEST_F(UpdateFlow, FeedAndPackageFollowHttpsRedirects) {
  const std::string bytes = read_all("/bin/true");
  const auto signature = signed_package(bytes, "version:1.5.3");
  // The feed has moved twice (a relative, then an absolute address), the package once.
  ts::serve_redirect(server, "/api/updates/*", "/feeds/latest?from=api", 302);
  ts::serve_redirect(server, "/feeds/latest", server.base_url() + "/cdn/feed.json", 301);
  server.reply("GET", "/cdn/feed.json", 200, {{"Content-Type", "application/json"}},
               feed("1.5.3", server.base_url() + "/releases/olvarn", signature));
  // The full address is written out with 307, so that together with the feed's 302 and 301 three
  // redirect codes are covered.
  ts::serve_redirect(server, "/releases/olvarn", "https://127.0.0.1:" + std::to_string(server.port()) + "/cdn/olvarn-1.5.3", 307);
  ts::serve_package(server, "/cdn/olvarn-1.5.3", std::make_shared<const std::string>(bytes));
  EXPECT_EQ(check().state, UpdatePhase::Available);
  ASSERT_TRUE(start_update_download(app, state));
  ASSERT_TRUE(wait_for(UpdatePhase::Downloaded)) << state->snapshot().message.value_or("");
  std::vector<std::string> asked;
  for (const auto& r : server.requests()) asked.push_back(r.path);
  // The whole list in order shows that each hop was asked for once and none was skipped. Paths are
  // recorded without their query, which is checked separately below.
  EXPECT_EQ(asked, (std::vector<std::string>{"/api/updates/linux/x86_64/1.5.0", "/feeds/latest", "/cdn/feed.json",
                                             "/releases/olvarn", "/cdn/olvarn-1.5.3"}));
  EXPECT_EQ(server.requests()[1].query, "from=api");
}

// A hop that leaves HTTPS is refused before it is requested, so the server sees just the first
// request. A loop is followed up to a limit and then counts as a connection problem, hence the
// other message.
TEST_F(UpdateFlow, RedirectsThatLeaveHttpsOrNeverEndFail) {
  const std::string later = "Couldn't check for updates right now. Try again later.";
  const std::string offline = "Couldn't check for updates. Check your internet connection and try again.";
  struct Case {
    const char* name;
    std::string location;
    std::size_t requests;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"to http", "http://127.0.0.1:" + std::to_string(server.port()) + "/feed", 1, later},
      {"to another scheme", "ftp://127.0.0.1/feed", 1, later},
      {"round and round", "/api/updates/again", 6, offline},  // the first request and five redirects
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state->last_finished.reset();
    { std::lock_guard lock(state->status_mutex); state->status.state = UpdatePhase::Idle; }
    // The server's list keeps growing from row to row, so each row counts the difference.
    const auto before = server.requests().size();
    ts::serve_redirect(server, "/api/updates/*", c.location);
    const auto record = check();
    EXPECT_EQ(record.state, UpdatePhase::Error);
    EXPECT_EQ(record.message, c.message);
    EXPECT_EQ(server.requests().size() - before, c.requests);
  }

  // A package whose redirect leaves https is not fetched from there; the offer stays.
  state->last_finished.reset();
  { std::lock_guard lock(state->status_mutex); state->status.state = UpdatePhase::Idle; }
  const std::string bytes(1000, 'r');
  serve_update_feed(server, feed("1.5.3", server.base_url() + "/releases/olvarn", signed_package(bytes, "version:1.5.3")));
  // The target is on the server's own port and has a route serving the right package, so a missing
  // request there can be put down to the client's refusal.
  ts::serve_redirect(server, "/releases/olvarn", "http://127.0.0.1:" + std::to_string(server.port()) + "/cdn/olvarn");
  ts::serve_package(server, "/cdn/olvarn", std::make_shared<const std::string>(bytes));
  EXPECT_EQ(check().state, UpdatePhase::Available);
  ASSERT_TRUE(start_update_download(app, state));
  for (int i = 0; i < 400 && state->downloading.load(); ++i) std::this_thread::sleep_for(25ms);
  const auto record = state->snapshot();
  EXPECT_EQ(record.state, UpdatePhase::Error);
  EXPECT_EQ(record.message, "The update didn't finish downloading. Check your internet connection and try again.");
  EXPECT_TRUE(record.available);
  // The last request is the one that was answered with the redirect; /cdn/olvarn was never asked
  // for.
  EXPECT_EQ(server.requests().back().path, "/releases/olvarn");
}

// Gives check_executable copies of a working program that differ from it in one respect each, so
// every refusal has a known cause. The untouched copy and the one with extra bytes at the end must
// pass, which guards against a check that refuses too much.
TEST(UpdateInstall, OnlyAnExecutableForThisMachineIsTakenAsTheProgram) {
  const std::string own = read_all("/bin/true");
  ASSERT_GE(own.size(), 64U);
  // Returns a copy of the program with the given bytes written one after another from `at`,
  // leaving `own` as it is.
  const auto with = [&own](std::size_t at, std::initializer_list<unsigned char> values) {
    std::string bytes = own;
    for (auto v : values) bytes[at++] = static_cast<char>(v);
    return bytes;
  };
  const bool little = own[EI_DATA] == ELFDATA2LSB;
  // The machine number is the two bytes at 18 and 19, put together in the file's own byte order.
  // For x86-64 in little-endian order they are 0x3E and 0x00, giving 0x3E | (0 << 8) = 62.
  const std::uint16_t machine = static_cast<std::uint16_t>(
      little ? (static_cast<unsigned char>(own[18]) | (static_cast<unsigned char>(own[19]) << 8))
             : ((static_cast<unsigned char>(own[18]) << 8) | static_cast<unsigned char>(own[19])));
  // Chosen to differ from the machine in the file, so the row below is wrong on either kind of
  // computer.
  const std::uint16_t other = machine == EM_X86_64 ? EM_AARCH64 : EM_X86_64;
  const unsigned char lo = static_cast<unsigned char>(other & 0xff), hi = static_cast<unsigned char>(other >> 8);
  struct Case {
    const char* name;
    std::string bytes;
    bool usable;
  };
  // These rows can be judged from the first bytes. The 18-byte cut keeps the file type at 16 and
  // 17 but loses the machine number at 18. Two-byte values are written low byte first or high byte
  // first to match the file, otherwise they would read as another number.
  std::vector<Case> cases = {
      {"this machine's program", own, true},
      {"empty", "", false},
      {"a script", "#!/bin/sh\nexit 0\n", false},
      {"a header cut short", own.substr(0, 18), false},
      {"another machine", little ? with(18, {lo, hi}) : with(18, {hi, lo}), false},
      {"the other class", with(EI_CLASS, {static_cast<unsigned char>(own[EI_CLASS] == ELFCLASS64 ? ELFCLASS32 : ELFCLASS64)}), false},
      {"the other byte order", with(EI_DATA, {static_cast<unsigned char>(little ? ELFDATA2MSB : ELFDATA2LSB)}), false},
      {"an object file", little ? with(16, {ET_REL, 0}) : with(16, {0, ET_REL}), false},
  };
  // Cut short or patched copies that pass a look at the first bytes but could not be started.
  const auto h = elf_header(own);
  // elf_segment and the loop below copy whole Phdr structs, so the entries in the file must have
  // exactly that size.
  ASSERT_EQ(h.e_phentsize, sizeof(Phdr));
  const std::size_t table_end = h.e_phoff + std::size_t{h.e_phnum} * h.e_phentsize;
  const auto [interp, interp_at] = elf_segment(own, PT_INTERP);
  // The stored size counts the zero byte that ends the path, so a usable path needs more than one
  // byte.
  ASSERT_GT(interp.p_filesz, 1U) << "/bin/true has no interpreter";
  const std::string interp_path = own.substr(interp.p_offset, interp.p_filesz - 1);
  ASSERT_TRUE(fs::exists(interp_path));
  // Becomes the end of the last file byte that a loadable segment needs. What follows it, such as
  // section headers, is not needed to start the program, so a cut has to fall before this point to
  // do harm.
  std::size_t load_end = 0;
  for (std::size_t i = 0; i < h.e_phnum; ++i) {
    Phdr p{};
    std::memcpy(&p, own.data() + h.e_phoff + i * h.e_phentsize, sizeof p);
    if (p.p_type == PT_LOAD) load_end = std::max<std::size_t>(load_end, p.p_offset + p.p_filesz);
  }
  // Makes sure that cutting one byte before load_end leaves the header table and the interpreter
  // path whole, so that row tests the segment and nothing else.
  ASSERT_GT(load_end, std::max<std::size_t>(table_end, interp.p_offset + interp.p_filesz));
  const auto [load, load_at] = elf_segment(own, PT_LOAD);
  std::string missing_interp = own;
  // The final byte of the segment is the ending zero, so the last letter of the path is one before
  // it. The path keeps its length and its end but names a file that does not exist, as checked
  // next.
  missing_interp[interp.p_offset + interp.p_filesz - 2] = 'X';
  ASSERT_FALSE(fs::exists(missing_interp.substr(interp.p_offset, interp.p_filesz - 1)));
  std::string unended_interp = own;
  // Overwrites the ending zero, so the path runs on past its segment.
  unended_interp[interp.p_offset + interp.p_filesz - 1] = 'x';
  std::string folder_interp = own;
  // Zeroes the field before writing the shorter path, which leaves "/tmp" properly ended. It
  // exists, so a check for mere existence would accept it.
  std::memset(folder_interp.data() + interp.p_offset, 0, interp.p_filesz);
  std::memcpy(folder_interp.data() + interp.p_offset, "/tmp", 4);
  std::string relative_interp = own;
  // Drops the leading slash and adds a zero at the end, so the text keeps its length and nothing
  // behind it in the file moves.
  relative_interp.replace(interp.p_offset, interp_path.size(), interp_path.substr(1) + '\0');
  // PT_NULL marks an entry to be ignored, so the interpreter disappears while the table keeps its
  // size; with type ET_DYN the file then looks like a shared library.
  const std::string without_interp =
      patched(patched(own, interp_at + offsetof(Phdr, p_type), std::uint32_t{PT_NULL}), offsetof(Ehdr, e_type),
              std::uint16_t{ET_DYN});
  const std::string library_path = mapped_library_path();
  ASSERT_FALSE(library_path.empty());
  const std::string library = read_all(library_path);
  // So close to the largest value that adding a size wraps round. With 64-bit fields it is 2^64 -
  // 9; adding 28 gives 19, which would seem to lie well inside the file. The rows using it catch a
  // bounds check that adds before it compares.
  const auto far = std::numeric_limits<decltype(h.e_phoff)>::max() - 8;
  // The rows need the whole structure to be read: headers, the table, the segments and the
  // interpreter. Cutting half an entry off the table's end leaves the last entry incomplete, and 8
  // bytes off the header keeps its type and machine but not all its fields.
  cases.insert(cases.end(), {
      {"a header cut short after its type", own.substr(0, sizeof(Ehdr) - 8), false},
      {"cut inside the program headers", own.substr(0, table_end - h.e_phentsize / 2), false},
      {"cut inside a loadable segment", own.substr(0, load_end - 1), false},
      {"a shared library", library, false},
      {"a program without its interpreter", without_interp, false},
      {"an interpreter that is not there", missing_interp, false},
      {"an interpreter path without its end", unended_interp, false},
      {"an interpreter that is a folder", folder_interp, false},
      {"a relative interpreter path", relative_interp, false},
      {"no entry point", patched(own, offsetof(Ehdr, e_entry), decltype(h.e_entry){0}), false},
      {"no program headers", patched(own, offsetof(Ehdr, e_phnum), std::uint16_t{0}), false},
      {"program headers of another size", patched(own, offsetof(Ehdr, e_phentsize), std::uint16_t{sizeof(Phdr) + 8}),
       false},
      {"program headers past the end of any file", patched(own, offsetof(Ehdr, e_phoff), far), false},
      {"a loadable segment past the end of any file", patched(own, load_at + offsetof(Phdr, p_offset), far), false},
      {"a loadable segment longer than any file",
       patched(own, load_at + offsetof(Phdr, p_filesz), decltype(load.p_filesz){far}), false},
      {"an interpreter past the end of any file", patched(own, interp_at + offsetof(Phdr, p_offset), far), false},
      {"the whole program with bytes after it", own + std::string(100, '\0'), true},
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size());
    EXPECT_EQ(check_executable(view).has_value(), c.usable);
  }
}

TEST_F(UpdateFlow, InstallOfAPackageThatIsNoProgramFailsAndKeepsTheDownload) {
  // A script that a shell would run without trouble, but it has no ELF header, so the install must
  // not take it as the program.
  expect_install_refuses_as_no_program("#!/bin/sh\nexit 0\n");
}

// /bin/true with one of its names changed: signed, whole and with sound headers, but the loader
// cannot start it on this computer.
std::string true_with(std::string_view name, std::string_view replacement) {
  std::string bytes = read_all("/bin/true");
  // Searching with the ending zero finds the name only where a string ends with it, not as the
  // beginning of a longer one.
  const auto at = bytes.find(std::string(name) + '\0');
  EXPECT_NE(at, std::string::npos) << name;
  // The replacement must be as long as the name, or everything after it would shift and the
  // offsets in the headers would no longer fit. If the name is missing, the program comes back
  // unchanged and the expectation above has already failed the test.
  if (at != std::string::npos) bytes.replace(at, name.size(), replacement);
  return bytes;
}

TEST_F(UpdateFlow, InstallOfAProgramNeedingALibraryThatIsNotInstalledIsRefused) {
  // Both names have nine characters. Passing the new one as `detail` demands that the log says
  // which library was not found.
  expect_install_refuses_as_no_program(true_with("libc.so.6", "libq.so.6"), "libq.so.6");
}

TEST_F(UpdateFlow, InstallOfAProgramNeedingANewerCLibraryIsRefused) {
  // Relies on this computer's /bin/true naming GLIBC_2.34; where it doesn't, true_with reports the
  // missing name.
  expect_install_refuses_as_no_program(true_with("GLIBC_2.34", "GLIBC_2.99"), "GLIBC_2.99");
}

TEST_F(UpdateFlow, InstallOfAProgramCutShortFailsAndKeepsTheDownload) {
  // Signed and with a good header, but its code ends early: it would crash at the restart.
  const std::string whole = read_all("/bin/true");
  // The header and its table stand at the front and survive the cut, while the loadable segments
  // run past the new end of the file.
  expect_install_refuses_as_no_program(whole.substr(0, whole.size() / 2));
}

TEST_F(UpdateFlow, BackgroundChecksWaitForTheWindowAndSkipRecentOutcomes) {
  auto fast = std::make_shared<UpdateServices>(*services);
  // Shortens the waits to milliseconds so that several wakes fit into a fraction of a second. The
  // services are replaced before start_update_checks so that the loop begins with these values.
  fast->component.first_wait = 20ms;
  fast->component.wake_interval = 60ms;
  state->services = fast;
  server.reply("GET", "/api/updates/*", 204);
  overlay.store(true);  // a session is on screen: no check
  start_update_checks(app);
  std::this_thread::sleep_for(300ms);
  // 300 ms leaves room for the first wait and several wakes of 60 ms, so the silence is due to the
  // session on screen and not to a loop that had no time to run.
  EXPECT_TRUE(server.requests().empty());
  overlay.store(false);
  ASSERT_TRUE(server.wait_for_requests(1, 5s));
  // The successful check is recent for the next 6 h: later wakes skip it.
  std::this_thread::sleep_for(400ms);
  // Six or so wakes fit into the 400 ms, and none of them may have asked again.
  EXPECT_EQ(server.requests().size(), 1U);
  EXPECT_EQ(state->snapshot().state, UpdatePhase::UpToDate);
  // A failed check is recent for 1 h only: an outcome 2 h old no longer holds the next wake back.
  {
    std::lock_guard lock(state->last_mutex);
    // Stands in for time passing: the outcome is dated 7,200,000 ms, or 2 h, back and marked as
    // failed. The background loop uses the same field, hence the lock.
    state->last_outcome = std::pair{wall_clock_ms() - 7'200'000, false};
  }
  EXPECT_TRUE(server.wait_for_requests(2, 5s));
}

// A feed that refuses with Retry-After holds the background checks back that long (within the
// 6 h a success would), not only the hour a failure holds them back otherwise.
TEST_F(UpdateFlow, BackgroundChecksWaitWhatARefusingFeedAsks) {
  auto fast = std::make_shared<UpdateServices>(*services);
  fast->component.first_wait = 20ms;
  fast->component.wake_interval = 60ms;
  state->services = fast;
  // 10800 seconds are 3 h, which lies between the 1 h of a plain failure and the 6 h of a success,
  // so the three waits can be told apart.
  server.reply("GET", "/api/updates/*", 503, {{"Retry-After", "10800"}});
  start_update_checks(app);
  ASSERT_TRUE(server.wait_for_requests(1, 5s));
  // The server sees a request before the client has stored its outcome. Without waiting for the
  // outcome, the value written below could be overwritten by the real one arriving late.
  const auto kept = [&] {
    std::lock_guard lock(state->last_mutex);
    return state->last_outcome.has_value();
  };
  for (const auto deadline = std::chrono::steady_clock::now() + 5s; !kept() && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(kept());
  EXPECT_EQ(state->snapshot().state, UpdatePhase::Error);
  // Two hours on, the feed's three are not over: the wakes keep skipping.
  {
    std::lock_guard lock(state->last_mutex);
    // 2 h would be enough to end the wait after a plain failure, so continued silence shows that
    // the feed's own figure is used.
    state->last_outcome = std::pair{wall_clock_ms() - 7'200'000, false};
  }
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(server.requests().size(), 1U);
  // Past the three hours the next wake asks again.
  {
    std::lock_guard lock(state->last_mutex);
    // 11,000,000 ms are a little over 3 h 3 min, just past the 10,800,000 ms the feed asked for
    // and far from 6 h.
    state->last_outcome = std::pair{wall_clock_ms() - 11'000'000, false};
  }
  EXPECT_TRUE(server.wait_for_requests(2, 5s));
}

TEST_F(UpdateFlow, SlowFeedsTimeOutAndOversizedPackagesStopEarly) {
  auto fast = std::make_shared<UpdateServices>(*services);
  fast->component.check_limit = 300ms;
  state->services = fast;
  server.on("GET", "/api/updates/*", [](const ts::RecordedRequest&, ts::Exchange& out) {
    // Ten times the check limit set above, so the check has to end by its own clock and not by the
    // answer.
    out.pause(3s);
    out.respond(204);
  });
  auto record = check();
  EXPECT_EQ(record.state, UpdatePhase::Error);
  EXPECT_EQ(record.message, "Couldn't check for updates. Check your internet connection and try again.");

  // A package announcing 300,000,000 bytes ends at its first chunk, without progress.
  state->last_finished.reset();
  // Puts the normal limits back, so that the download part is not cut short by the 300 ms.
  state->services = services;
  const std::string bytes(64 * 1024, 'x');
  const auto after = offer_and_download(bytes, signed_package(bytes, "version:1.5.3"), "1.5.3",
                                        {.chunk = 16 * 1024, .pause = 50ms, .content_length = true,
                                         .announced = 300'000'000});
  EXPECT_EQ(after.state, UpdatePhase::Error);
  EXPECT_EQ(after.message, "The update didn't finish downloading. Check your internet connection and try again.");
  std::lock_guard lock(app.mutex);
  // Looks at the events of the whole test. Progress may be reported at the start with 0 bytes, but
  // no event may count bytes of a package that is refused for its size.
  for (const auto& [event, payload] : app.events) {
    if (!payload["progress"].is_null()) {
      EXPECT_EQ(payload["progress"]["downloaded"], 0) << payload.dump();
    }
  }
}

// A package that announces the largest size taken but sends 64 KiB and closes: the download fails
// with its sentence, and nothing was allocated for the bytes that never came.
TEST_F(UpdateFlow, APackageAnnouncingMoreThanItSendsReservesNothingForTheRest) {
  const std::string bytes(64 * 1024, 'p');
  serve_update_feed(server, feed("1.5.3", server.base_url() + "/downloads/olvarn", signed_package(bytes, "version:1.5.3")));
  ts::serve_package(server, "/downloads/olvarn", std::make_shared<const std::string>(bytes),
                    {.chunk = 16 * 1024, .pause = 20ms, .content_length = true, .announced = kMaxPackageBytes});
  ASSERT_EQ(check().state, UpdatePhase::Available);
  // Reset after the check and the signing, so their allocations don't count, and directly before
  // the download begins.
  largest_allocation.store(0);
  ASSERT_TRUE(start_update_download(app, state));
  for (int i = 0; i < 400 && state->downloading.load(); ++i) std::this_thread::sleep_for(25ms);
  // Read before the record and its strings are fetched, so that the figure covers little beyond
  // the download itself.
  const std::size_t largest = largest_allocation.load();
  const auto record = state->snapshot();
  EXPECT_EQ(record.state, UpdatePhase::Error);
  EXPECT_EQ(record.message, "The update didn't finish downloading. Check your internet connection and try again.");
  EXPECT_FALSE(state->pending.downloaded);
  // 4 MiB leaves ample room for a buffer that grows with the 64 KiB received and for the
  // connection's own needs, while a buffer reserved from the announced length would exceed it.
  EXPECT_LT(largest, std::size_t{4} << 20) << "one allocation took " << largest << " bytes";
}

}  // namespace
