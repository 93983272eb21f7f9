/*
 * Makes signed update files and scripted download routes for tests. Keys and signatures come from
 * running minisign as a child process, then reading the files it wrote and encoding their whole
 * text as base64. make_update_keys comes first, since signing needs the secret key file it names.
 * The serving functions only register routes on the given server; package bytes are sent later, on
 * a connection's thread.
 */
#include "support/update_routes.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

namespace olvarn::test_support {
namespace {

// A file that can't be opened gives an empty string, so callers check the tool's exit status
// first.
std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Runs the tool with its input closed; true when it exited with 0.
bool run_tool(std::vector<std::string> args) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  // The child's execvp returns only on failure. _exit(127) then ends the child without flushing
  // stdio buffers copied from the parent, and the parent sees a failed run.
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // A prompt reads end of file instead of blocking the test, and normal output is dropped.
    // Standard error is left alone, so the tool's messages still show.
    if (FILE* null = std::fopen("/dev/null", "r+")) {
      ::dup2(fileno(null), 0);
      ::dup2(fileno(null), 1);
    }
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  // The exit code means something only after a normal exit; death by a signal counts as failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

std::string base64_text(std::string_view text) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Going through unsigned char keeps bytes of 0x80 and above from being sign-extended into the
  // neighbouring bits.
  const auto byte = [&text](std::size_t at) { return static_cast<unsigned>(static_cast<unsigned char>(text[at])); };
  // Three bytes form 24 bits, read as four 6-bit indexes: "Man" gives "TWFu". Adding to i, not
  // subtracting from the size, avoids wrapping on short input.
  for (; i + 2 < text.size(); i += 3) {
    const unsigned v = (byte(i) << 16U) | (byte(i + 1) << 8U) | byte(i + 2);
    for (unsigned shift : {18U, 12U, 6U, 0U}) out += kAlphabet[(v >> shift) & 63U];
  }
  // Leftover bytes are padded to four characters: "M" gives "TQ==" and "Ma" gives "TWE=". Empty
  // input gives empty text.
  if (i + 1 == text.size()) {
    const unsigned v = byte(i) << 16U;
    out += kAlphabet[(v >> 18U) & 63U];
    out += kAlphabet[(v >> 12U) & 63U];
    out += "==";
  } else if (i + 2 == text.size()) {
    const unsigned v = (byte(i) << 16U) | (byte(i + 1) << 8U);
    out += kAlphabet[(v >> 18U) & 63U];
    out += kAlphabet[(v >> 12U) & 63U];
    out += kAlphabet[(v >> 6U) & 63U];
    out += '=';
  }
  return out;
}

tl::expected<UpdateKeys, std::string> make_update_keys(const std::filesystem::path& dir) {
  UpdateKeys keys{dir / "update.pub", dir / "update.key", {}};
  std::filesystem::create_directories(dir);
  // -W makes a key without a password, which matters because no one can answer a prompt here; -f
  // replaces an existing pair.
  if (!run_tool({"minisign", "-G", "-W", "-f", "-p", keys.public_file.string(), "-s", keys.secret_file.string()})) {
    return tl::unexpected(std::string("minisign could not make a key pair."));
  }
  keys.pubkey_base64 = base64_text(read_file(keys.public_file));
  return keys;
}

tl::expected<std::string, std::string> sign_update(const UpdateKeys& keys, const std::filesystem::path& file,
                                                   const std::string& trusted, bool legacy) {
  // The signature lands beside the package, so "app.bin" gets "app.bin.minisig".
  const auto sig = file.string() + ".minisig";
  std::vector<std::string> args{"minisign", "-S", "-s", keys.secret_file.string(), "-m", file.string(),
                                "-x", sig, "-t", trusted};
  if (legacy) args.emplace_back("-l");
  if (!run_tool(args)) return tl::unexpected(std::string("minisign could not sign the package."));
  return base64_text(read_file(sig));
}

void serve_update_feed(StandInServer& server, std::string body, int status) {
  server.reply("GET", "/api/updates/*", status, {{"Content-Type", "application/json"}}, std::move(body));
}

void serve_redirect(StandInServer& server, std::string path, std::string location, int status) {
  server.reply("GET", std::move(path), status, {{"Location", std::move(location)}, {"Content-Type", "text/plain"}},
               "Moved.");
}

void serve_package(StandInServer& server, std::string path, std::shared_ptr<const std::string> bytes,
                   PackageServing how) {
  // The handler holds a share of the bytes, so they outlive this call and repeated requests read
  // the same copy.
  server.on("GET", std::move(path), [bytes, how](const RecordedRequest&, Exchange& out) {
    const std::string_view all(*bytes);
    if (how.content_length) {
      // `announced` can promise a length other than the real one. Announcing 1000 for 600 bytes
      // leaves the body short, so the server closes the connection and the client sees a cut
      // download.
      if (!out.begin_raw(200, {{"Content-Type", "application/octet-stream"}}, how.announced.value_or(all.size()))) return;
    } else if (!out.begin_chunked(200, {{"Content-Type", "application/octet-stream"}})) {
      return;
    }
    // `how.chunk` must be above zero or the loop would not advance. Ten bytes in chunks of 4 go
    // out as 4, 4 and 2.
    for (std::size_t at = 0; at < all.size(); at += how.chunk) {
      const auto piece = all.substr(at, how.chunk);
      if (!(how.content_length ? out.write_raw(piece) : out.send_chunk(piece))) return;
      // Pauses fall only between pieces, not after the last. A false result means the server is
      // stopping, so the handler returns.
      if (how.pause.count() > 0 && at + how.chunk < all.size() && !out.pause(how.pause)) return;
    }
    if (!how.content_length) out.end_chunked();
  });
}

}  // namespace olvarn::test_support
