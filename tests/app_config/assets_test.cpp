/*
 * Checks the embedded asset set and the perfect hash that it finds files with. The fixture's files
 * serve as the reference: what the set returns through find, list, lookup and the script hash
 * lists is compared with them. DamagedTable builds a one-file set by hand to reach the
 * decompression failure, and the last tests run the hash builder alone on generated and repeated
 * texts.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "app_config/assets.hpp"
#include "app_config/perfect_hash.hpp"
#include "fixture.hpp"

namespace olvarn::app_config {
namespace {

using testing::fixture_files;
using testing::fixture_set;

TEST(EmbeddedAssets, EveryFixtureFileComesBackByteForByte) {
  const auto files = fixture_files();
  const EmbeddedAssetSet set = fixture_set();
  // With equal counts and every fixture file found below, the set can hold no extra file.
  ASSERT_EQ(set.size(), files.size());
  for (const auto& [path, bytes] : files) {
    SCOPED_TRACE(path);
    const auto found = set.find(path);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, bytes);
  }

  const auto listed = set.list();
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_EQ(listed->size(), files.size());
  const auto records = set.records();
  for (std::size_t i = 0; i < listed->size(); ++i) {
    const AssetFile& file = (*listed)[i];
    SCOPED_TRACE(file.path);
    EXPECT_EQ(file.path, records[i].path);  // slot order
    // Checked first, because at() throws for a path that is not in the map.
    ASSERT_TRUE(files.contains(file.path));
    EXPECT_EQ(file.bytes, files.at(file.path));
  }
}

TEST(EmbeddedAssets, LookupMatchesOnlyTheExactPath) {
  const EmbeddedAssetSet set = fixture_set();
  const auto files = fixture_files();
  for (const auto& [path, bytes] : files) {
    SCOPED_TRACE(path);
    ASSERT_NE(set.lookup(path), nullptr);
    EXPECT_EQ(set.lookup(path)->path, path);
    std::vector<std::string> near;
    for (std::size_t i = 0; i < path.size(); ++i) {
      std::string changed = path;
      // Flipping the lowest bit changes one character and keeps the length, as "/" becomes ".";
      // doing so at every position shows that the whole path is compared.
      changed[i] = static_cast<char>(changed[i] ^ 0x01);
      near.push_back(changed);
    }
    near.push_back(path + "x");
    near.push_back(path.substr(0, path.size() - 1));
    near.push_back(path.substr(1));  // without the leading "/"
    // A trailing zero byte makes a longer, different path, which a comparison of C strings would
    // take for the same.
    near.push_back(path + std::string(1, '\0'));
    for (const auto& other : near) {
      const AssetRecord* hit = set.lookup(other);
      if (files.contains(other)) {
        // Another file of the set (".woff2" without its last byte is the ".woff").
        ASSERT_NE(hit, nullptr);
        EXPECT_EQ(hit->path, other);
      } else {
        // The message is only evaluated when the expectation fails, and then `hit` is not null.
        EXPECT_EQ(hit, nullptr) << "\"" << other << "\" matched " << hit->path;
      }
    }
    EXPECT_FALSE(set.find(path + "x").has_value());
  }
  EXPECT_EQ(set.lookup(""), nullptr);
  // A default-made set has no records, so lookup must cope with an empty table, and listing it
  // succeeds with nothing.
  EXPECT_EQ(EmbeddedAssetSet().lookup("/index.html"), nullptr);
  EXPECT_TRUE(EmbeddedAssetSet().list().value().empty());
}

TEST(EmbeddedAssets, ScriptHashesCoverEveryScriptAndThePagesInlineScripts) {
  const EmbeddedAssetSet set = fixture_set();
  const auto files = fixture_files();
  std::set<std::string> expected;
  for (const auto& [path, bytes] : files) {
    if (path.ends_with(".js")) expected.insert(testing::sha256_source(testing::text_of(bytes)));
  }
  // Makes sure that the fixture has two scripts with different contents; equal ones would merge in
  // the set and weaken the comparison.
  ASSERT_EQ(expected.size(), 2U);
  const auto globals = set.global_script_hashes();
  EXPECT_EQ(std::set<std::string>(globals.begin(), globals.end()), expected);
  for (const auto h : globals) {
    // The opening quote and "sha256-" are 8 characters, the base64 of 32 bytes is 44 and the
    // closing quote is 1, which makes 53. 32 bytes leave a remainder of two, hence the single "=".
    EXPECT_EQ(h.size(), 53U);
    EXPECT_TRUE(h.starts_with("'sha256-"));
    EXPECT_TRUE(h.ends_with("='"));
  }

  // The start page has no inline content: its list is the script hashes alone.
  const auto start = set.script_hashes("/index.html");
  ASSERT_EQ(start.size(), globals.size());
  for (std::size_t i = 0; i < start.size(); ++i) {
    // Compared by index, so the order must match as well as the contents.
    EXPECT_EQ(start[i].text, globals[i]);
    EXPECT_EQ(start[i].kind, HashKind::Script);
  }
  // A page with an inline script: its own entry first, then the script hashes.
  const auto inline_page = set.script_hashes("/inline.html");
  ASSERT_EQ(inline_page.size(), globals.size() + 1);
  EXPECT_EQ(inline_page[0].text, testing::sha256_source("window.inline = true;"));
  EXPECT_EQ(inline_page[1].text, globals[0]);
  // A path that is not a page gets the script hashes only.
  EXPECT_EQ(set.script_hashes("/inline").size(), globals.size());
  EXPECT_EQ(set.script_hashes("/assets/app-Ab12Cd34.js").size(), globals.size());
}

// A one-file table whose stream lacks its last bytes.
struct DamagedTable {
  std::string path = "/index.html";
  std::vector<unsigned char> blob;
  std::vector<AssetRecord> records;
  std::vector<Displacement> displacements;
  AssetTable table;

  explicit DamagedTable(std::string_view text) {
    // Goes in as the room in `blob` and comes out as the length written, to which the second
    // resize cuts it.
    std::size_t size = BrotliEncoderMaxCompressedSize(text.size());
    blob.resize(size);
    // EXPECT rather than ASSERT, since ASSERT returns from the function on failure and a
    // constructor does not allow that.
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                      reinterpret_cast<const std::uint8_t*>(text.data()), &size, blob.data()));
    blob.resize(size);
    const std::vector<std::string_view> paths{path};
    auto map = build_perfect_hash(paths);
    EXPECT_TRUE(map.has_value());
    displacements = map->displacements;
    // The record starts at 0 and ends three bytes before the stream does, yet states the full text
    // size, so path and hash stay right and only decompression can fail.
    records.push_back({path, 0, static_cast<std::uint32_t>(blob.size() - 3), static_cast<std::uint32_t>(text.size())});
    table.key = map->key;
    table.displacements = displacements;
    table.records = records;
    table.blob = blob;
  }
};

TEST(EmbeddedAssets, DamagedStreamFailsWithASentence) {
  const DamagedTable damaged("<!doctype html><html><body>a page</body></html>");
  const EmbeddedAssetSet set(damaged.table);
  const AssetRecord* record = set.lookup("/index.html");
  // The file must still be found, so that the failure below comes from reading it.
  ASSERT_NE(record, nullptr);
  const auto read = set.read(*record);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "The embedded file /index.html could not be decompressed.");
  // find has no room for a reason and gives nothing, while a single unreadable file makes the
  // whole list fail.
  EXPECT_FALSE(set.find("/index.html").has_value());
  EXPECT_FALSE(set.list().has_value());
}

TEST(PerfectHash, EveryTextGetsItsOwnSlotAndTheLookupFindsIt) {
  // A fixed seed gives the same paths on every run, so a failure can be repeated.
  std::mt19937_64 rng(42);
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{221}, std::size_t{3000}}) {
    SCOPED_TRACE(n);
    std::set<std::string> unique;
    // Loops on the size of the set, because a path drawn twice is not added again.
    while (unique.size() < n) {
      std::string path = "/assets/chunk-";
      for (int i = 0; i < 8; ++i) path += "ABCDEFGHabcdefgh0123456789"[rng() % 26];
      path += (rng() % 2 == 0) ? ".js" : ".css";
      unique.insert(path);
    }
    const std::vector<std::string> owned(unique.begin(), unique.end());
    const std::vector<std::string_view> texts(owned.begin(), owned.end());
    const auto map = build_perfect_hash(texts);
    ASSERT_TRUE(map.has_value()) << map.error();
    // One displacement for every five texts, rounded up, and at least one: 0 texts give 1, 221
    // give 45 and 3000 give 600.
    EXPECT_EQ(map->displacements.size(), std::max<std::size_t>(1, (n + 4) / 5));
    std::set<std::size_t> slots;
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t slot = perfect_hash_slot(map->key, map->displacements, n, texts[i]);
      // The slot worked out from key and displacements must be the one that the builder noted for
      // the text at the same index.
      EXPECT_EQ(slot, map->slot_of[i]);
      EXPECT_LT(slot, n);
      slots.insert(slot);
    }
    // n different slots, all below n, mean that every slot is taken exactly once and the table has
    // no gaps.
    EXPECT_EQ(slots.size(), n);
  }
}

TEST(PerfectHash, TheSameTextTwiceIsRefused) {
  // The repeated text is not next to its twin, so comparing neighbours in the given order would
  // miss it. Equal texts hash alike under any key, so no table could separate them.
  const std::vector<std::string_view> texts{"/a.js", "/b.js", "/a.js"};
  const auto map = build_perfect_hash(texts);
  ASSERT_FALSE(map.has_value());
  EXPECT_EQ(map.error(), "The text \"/a.js\" appears twice in one set.");
}

}  // namespace
}  // namespace olvarn::app_config
