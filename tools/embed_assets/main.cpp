// embed_assets: turns a built front-end folder into one C++ source file holding every file as a
// brotli stream, the script hashes the page policy must allow and the perfect-hash lookup data.
//
//   embed_assets <dist folder> <output .cpp> <qualified function name>
//
// The output defines `const olvarn::app_config::AssetTable& <function>()`. It is written so that
// g++ reads it quickly: all streams go into one string literal of octal escapes (a brace list of
// numbers costs the compiler twenty times as long and ten times the memory).
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app_config/perfect_hash.hpp"

namespace fs = std::filesystem;
using olvarn::app_config::build_perfect_hashes;
using olvarn::app_config::PerfectHashMap;

namespace {

struct File {
  std::string path;  // request path, "/" + the path below the folder
  std::string data;  // the file's bytes
  std::string compressed;
  std::string error;
};

struct PageSource {
  std::string text;
  bool style = false;
};

struct Page {
  std::string path;
  std::vector<PageSource> sources;
};

[[noreturn]] void fail(const std::string& message) {
  std::cerr << "embed_assets: " << message << "\n";
  std::exit(1);
}

std::string extension_of(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  std::string ext(path.substr(dot + 1));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

bool is_script(std::string_view path) {
  const std::string ext = extension_of(path);
  return ext == "js" || ext == "mjs";
}

int brotli_mode(std::string_view path) {
  static const std::vector<std::string> text{"js", "mjs", "css", "html", "htm",         "svg", "json",
                                             "md", "txt", "map", "xml",  "webmanifest", "csv"};
  const std::string ext = extension_of(path);
  if (ext == "woff" || ext == "woff2") return BROTLI_MODE_FONT;
  if (std::find(text.begin(), text.end(), ext) != text.end()) return BROTLI_MODE_TEXT;
  return BROTLI_MODE_GENERIC;
}

std::string read_file(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) fail("cannot read " + path.string() + ": " + ec.message());
  std::string data(static_cast<std::size_t>(size), '\0');
  std::ifstream in(path, std::ios::binary);
  if (!in || !in.read(data.data(), static_cast<std::streamsize>(data.size()))) fail("cannot read " + path.string());
  return data;
}

void compress(File& file) {
  std::size_t out_size = BrotliEncoderMaxCompressedSize(file.data.size());
  if (out_size == 0) out_size = file.data.size() + 1024;  // no bound for very large inputs
  file.compressed.resize(out_size);
  const auto ok = BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW,
                                        static_cast<BrotliEncoderMode>(brotli_mode(file.path)), file.data.size(),
                                        reinterpret_cast<const std::uint8_t*>(file.data.data()), &out_size,
                                        reinterpret_cast<std::uint8_t*>(file.compressed.data()));
  if (ok != BROTLI_TRUE) {
    file.error = "compression failed";
    return;
  }
  file.compressed.resize(out_size);

  // A stream that does not give the file back would only show at run time as a broken page.
  std::string back(file.data.size(), '\0');
  std::size_t back_size = back.size();
  const auto res =
      BrotliDecoderDecompress(file.compressed.size(), reinterpret_cast<const std::uint8_t*>(file.compressed.data()),
                              &back_size, reinterpret_cast<std::uint8_t*>(back.data()));
  if (res != BROTLI_DECODER_RESULT_SUCCESS || back_size != file.data.size() || back != file.data) {
    file.error = "the compressed stream does not decompress to the file";
  }
}

std::string sha256_source(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1) fail("SHA-256 failed");
  std::string b64(4 * ((len + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(len));
  b64.resize(static_cast<std::size_t>(n));
  return "'sha256-" + b64 + "'";
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The inline scripts of a page (script elements without a src attribute), in document order.
// Inline style elements are left out on purpose: a hash in style-src would switch off the
// 'unsafe-inline' that the pages' style attributes rely on.
std::vector<PageSource> inline_sources(const std::string& html) {
  std::vector<PageSource> out;
  const std::string low = lower(html);
  std::size_t pos = 0;
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    std::size_t i = pos + 7;
    if (i < low.size() && std::isalnum(static_cast<unsigned char>(low[i])) != 0) {
      pos = i;
      continue;
    }
    bool has_src = false;
    while (i < low.size() && low[i] != '>') {
      while (i < low.size() && (std::isspace(static_cast<unsigned char>(low[i])) != 0 || low[i] == '/')) ++i;
      const std::size_t name_start = i;
      while (i < low.size() && std::isspace(static_cast<unsigned char>(low[i])) == 0 && low[i] != '=' &&
             low[i] != '>' && low[i] != '/')
        ++i;
      if (low.compare(name_start, i - name_start, "src") == 0) has_src = true;
      while (i < low.size() && std::isspace(static_cast<unsigned char>(low[i])) != 0) ++i;
      if (i < low.size() && low[i] == '=') {
        ++i;
        while (i < low.size() && std::isspace(static_cast<unsigned char>(low[i])) != 0) ++i;
        if (i < low.size() && (low[i] == '"' || low[i] == '\'')) {
          const char quote = low[i];
          const std::size_t close = low.find(quote, i + 1);
          i = close == std::string::npos ? low.size() : close + 1;
        } else {
          while (i < low.size() && std::isspace(static_cast<unsigned char>(low[i])) == 0 && low[i] != '>') ++i;
        }
      }
    }
    if (i >= low.size()) break;
    const std::size_t body = i + 1;
    const std::size_t end = low.find("</script", body);
    if (end == std::string::npos) break;
    if (!has_src) out.push_back({html.substr(body, end - body), false});
    pos = end + 8;
  }
  return out;
}

// Appends bytes as the inside of a C++ string literal, breaking lines now and then.
class LiteralWriter {
 public:
  static constexpr std::size_t kLineChars = 120;

  explicit LiteralWriter(std::string& out) : out_(out) {}
  void bytes(std::string_view data) {
    for (const char ch : data) {
      const auto b = static_cast<unsigned char>(ch);
      if (column_ == 0) out_ += '"';
      if (b >= 0x20 && b < 0x7f && b != '"' && b != '\\' && b != '?' && !(after_octal_ && b >= '0' && b <= '7')) {
        out_ += static_cast<char>(b);
        column_ += 1;
        after_octal_ = false;
      } else {
        char buf[8];
        const int n = std::snprintf(buf, sizeof buf, "\\%o", b);
        out_.append(buf, static_cast<std::size_t>(n));
        column_ += static_cast<std::size_t>(n);
        after_octal_ = true;
      }
      if (column_ >= kLineChars) end_line();
    }
  }
  void finish() {
    if (column_ > 0) end_line();
  }

 private:
  void end_line() {
    out_ += "\"\n";
    column_ = 0;
    after_octal_ = false;
  }
  std::string& out_;
  std::size_t column_ = 0;
  bool after_octal_ = false;
};

std::string literal(std::string_view text) {
  std::string body;
  LiteralWriter w(body);
  w.bytes(text);
  w.finish();
  // A single short line: drop the line break the writer adds.
  if (body.empty()) return "\"\"";
  std::string joined;
  for (const char c : body) {
    if (c != '\n') joined += c;
  }
  return joined;  // adjacent literals concatenate
}

std::string sv(std::string_view text) {
  return "std::string_view{" + literal(text) + ", " + std::to_string(text.size()) + "}";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) fail("usage: embed_assets <dist folder> <output .cpp> <qualified function name>");
  const fs::path dist = argv[1];
  const fs::path output = argv[2];
  const std::string function = argv[3];
  std::error_code ec;
  if (!fs::is_directory(dist, ec))
    fail(dist.string() + " is not a folder; build the front end first (npm run build in web/).");

  std::vector<File> files;
  for (auto it = fs::recursive_directory_iterator(dist, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    File f;
    f.path = "/" + fs::relative(it->path(), dist).generic_string();
    f.data = read_file(it->path());
    files.push_back(std::move(f));
  }
  if (ec) fail("cannot walk " + dist.string() + ": " + ec.message());
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.path < b.path; });

  // Compress on every core, largest files first so that one big image does not finish last.
  std::vector<std::size_t> order(files.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return files[a].data.size() > files[b].data.size(); });
  std::atomic<std::size_t> next{0};
  const unsigned workers = std::max(1U, std::thread::hardware_concurrency());
  std::vector<std::thread> pool;
  for (unsigned w = 0; w < workers; ++w) {
    pool.emplace_back([&] {
      for (std::size_t k = next++; k < order.size(); k = next++) compress(files[order[k]]);
    });
  }
  for (auto& t : pool) t.join();
  for (const File& f : files) {
    if (!f.error.empty()) fail(f.path + ": " + f.error);
  }

  std::vector<std::string> script_hashes;
  std::vector<Page> pages;
  for (const File& f : files) {
    if (is_script(f.path)) script_hashes.push_back(sha256_source(f.data));
    const std::string ext = extension_of(f.path);
    if (ext == "html" || ext == "htm") pages.push_back({f.path, inline_sources(f.data)});
  }

  std::vector<std::vector<std::string_view>> sets(2);
  for (const File& f : files) sets[0].emplace_back(f.path);
  for (const Page& p : pages) sets[1].emplace_back(p.path);
  auto maps = build_perfect_hashes(sets);
  if (!maps) fail(maps.error());
  const PerfectHashMap& file_map = (*maps)[0];
  const PerfectHashMap& page_map = (*maps)[1];

  std::vector<std::size_t> file_in_slot(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) file_in_slot[file_map.slot_of[i]] = i;
  std::vector<std::size_t> page_in_slot(pages.size());
  for (std::size_t i = 0; i < pages.size(); ++i) page_in_slot[page_map.slot_of[i]] = i;

  std::size_t blob_size = 0;
  std::size_t raw_size = 0;
  for (const File& f : files) {
    blob_size += f.compressed.size();
    raw_size += f.data.size();
  }
  if (blob_size > 0xffffffffU || raw_size > 0xffffffffU) fail("the files are too large to embed (4 GiB at most)");

  const auto sep = function.rfind("::");
  const std::string ns = sep == std::string::npos ? std::string() : function.substr(0, sep);
  const std::string name = sep == std::string::npos ? function : function.substr(sep + 2);

  std::string out;
  out.reserve(blob_size * 3 + 65536);
  out += "// Generated by embed_assets from the built front end; do not edit.\n";
  out += "// " + std::to_string(files.size()) + " files, " + std::to_string(raw_size) + " bytes, " +
         std::to_string(blob_size) + " bytes compressed.\n";
  out += "#include \"app_config/asset_table.hpp\"\n\n";
  out += "namespace {\n\nusing namespace olvarn::app_config;\n\n";

  // The blob, in slot order.
  out += "const unsigned char blob[" + std::to_string(blob_size + 1) + "] =\n";
  {
    LiteralWriter w(out);
    for (const std::size_t i : file_in_slot) w.bytes(files[i].compressed);
    w.finish();
    if (blob_size == 0) out += "\"\"";
  }
  out += ";\n\n";

  out += "constexpr Displacement displacements[] = {\n";
  for (const auto& d : file_map.displacements)
    out += "    {" + std::to_string(d.d1) + "U, " + std::to_string(d.d2) + "U},\n";
  out += "};\n\n";

  if (!files.empty()) {
    out += "constexpr AssetRecord records[] = {\n";
    std::size_t offset = 0;
    for (const std::size_t i : file_in_slot) {
      const File& f = files[i];
      out += "    {" + sv(f.path) + ", " + std::to_string(offset) + "U, " + std::to_string(f.compressed.size()) +
             "U, " + std::to_string(f.data.size()) + "U},\n";
      offset += f.compressed.size();
    }
    out += "};\n\n";
  }
  if (!script_hashes.empty()) {
    out += "constexpr std::string_view script_hashes[] = {\n";
    for (const auto& h : script_hashes) out += "    " + sv(h) + ",\n";
    out += "};\n\n";
  }
  out += "constexpr Displacement page_displacements[] = {\n";
  for (const auto& d : page_map.displacements)
    out += "    {" + std::to_string(d.d1) + "U, " + std::to_string(d.d2) + "U},\n";
  out += "};\n\n";
  std::size_t source_count = 0;
  if (!pages.empty()) {
    out += "constexpr PageHashRecord pages[] = {\n";
    for (const std::size_t i : page_in_slot) {
      out += "    {" + sv(pages[i].path) + ", " + std::to_string(source_count) + "U, " +
             std::to_string(pages[i].sources.size()) + "U},\n";
      source_count += pages[i].sources.size();
    }
    out += "};\n\n";
  }
  if (source_count > 0) {
    out += "constexpr HashSource page_sources[] = {\n";
    for (const std::size_t i : page_in_slot) {
      for (const auto& s : pages[i].sources) {
        out += "    {" + sv(sha256_source(s.text)) + (s.style ? ", HashKind::Style},\n" : ", HashKind::Script},\n");
      }
    }
    out += "};\n\n";
  }
  out += "}  // namespace\n\n";
  if (!ns.empty()) out += "namespace " + ns + " {\n\n";
  out += "const olvarn::app_config::AssetTable& " + name + "() {\n";
  out += "  static constexpr olvarn::app_config::AssetTable table{\n";
  out += "      " + std::to_string(file_map.key) + "ULL,\n";
  out += "      displacements,\n";
  out += files.empty() ? "      {},\n" : "      records,\n";
  out += "      std::span<const unsigned char>(blob, " + std::to_string(blob_size) + "U),\n";
  out += script_hashes.empty() ? "      {},\n" : "      script_hashes,\n";
  out += "      page_displacements,\n";
  out += pages.empty() ? "      {},\n" : "      pages,\n";
  out += source_count == 0 ? "      {},\n" : "      page_sources,\n";
  out += "  };\n  return table;\n}\n";
  if (!ns.empty()) out += "\n}  // namespace " + ns + "\n";

  const fs::path tmp = output.string() + ".tmp";
  {
    std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
    if (!o) fail("cannot write " + tmp.string());
    o.write(out.data(), static_cast<std::streamsize>(out.size()));
    if (!o) fail("cannot write " + tmp.string());
  }
  fs::rename(tmp, output, ec);
  if (ec) fail("cannot write " + output.string() + ": " + ec.message());
  std::cout << "embed_assets: " << files.size() << " files, " << raw_size << " bytes, " << blob_size
            << " bytes compressed, " << script_hashes.size() << " script hashes\n";
  return 0;
}
