// The embedded front-end files: looked up by exact request path and decompressed on each read.
//
//   EmbeddedAssetSet assets(embedded_asset_table());
//   if (auto page = assets.find("/index.html")) show(*page);       // whole file, or nothing
//   for (const HashSource& h : assets.script_hashes("/index.html")) ...  // for the page policy
//
// No decompressed copy is kept: every read decompresses the file's brotli stream again into a
// new buffer. Lookups cost one hash and one comparison and allocate nothing.
//
// Thread safety: the set is immutable; every function may be called from any thread at once.
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_config/asset_table.hpp"

namespace olvarn::app_config {

struct AssetFile {
  std::string path;
  Bytes bytes;
};

class EmbeddedAssetSet {
 public:
  // An empty set (nothing is found).
  EmbeddedAssetSet();
  // Wraps a static table; the table must outlive the set (generated tables live forever).
  explicit EmbeddedAssetSet(const AssetTable& table);

  // The record whose path equals `path` byte for byte, or null. Never allocates.
  [[nodiscard]] const AssetRecord* lookup(std::string_view path) const;
  // The file's bytes, decompressed whole; nothing when the path is not in the set or its stream
  // is damaged. Does not block beyond the decompression.
  [[nodiscard]] std::optional<Bytes> find(std::string_view path) const;
  // The bytes of one record; fails with a sentence naming the file when its stream is damaged.
  [[nodiscard]] tl::expected<Bytes, std::string> read(const AssetRecord& record) const;
  // Every file with its bytes, in slot order; fails on the first damaged stream.
  [[nodiscard]] tl::expected<std::vector<AssetFile>, std::string> list() const;
  // The page's own inline-content hashes (none for a page not in the map) followed by the
  // hashes of every script file.
  [[nodiscard]] std::vector<HashSource> script_hashes(std::string_view page_path) const;

  // Number of files.
  [[nodiscard]] std::size_t size() const { return table_->records.size(); }
  // The records in slot order.
  [[nodiscard]] std::span<const AssetRecord> records() const { return table_->records; }
  // The hashes of every script file, one per file.
  [[nodiscard]] std::span<const std::string_view> global_script_hashes() const { return table_->script_hashes; }

 private:
  const AssetTable* table_;
};

}  // namespace olvarn::app_config
