/*
 * Serves embedded files and page hashes out of a static table that it refers to but does not own.
 * A path goes through the perfect hash to one slot, whose stored path must match before the record
 * is used; read then decompresses that record's slice of the shared blob. find and list both build
 * on read and differ in how they report damage.
 */
#include "app_config/assets.hpp"

#include <brotli/decode.h>

namespace olvarn::app_config {
namespace {

const AssetTable& empty_table() {
  // Static storage keeps the address valid for the whole run, so a default-constructed set can
  // point here and table_ is never null.
  static constexpr AssetTable table{};
  return table;
}

}  // namespace

EmbeddedAssetSet::EmbeddedAssetSet() : table_(&empty_table()) {}

EmbeddedAssetSet::EmbeddedAssetSet(const AssetTable& table) : table_(&table) {}

const AssetRecord* EmbeddedAssetSet::lookup(std::string_view path) const {
  const auto& records = table_->records;
  if (records.empty()) return nullptr;
  const std::size_t slot = perfect_hash_slot(table_->key, table_->displacements, records.size(), path);
  const AssetRecord& record = records[slot];
  // The perfect hash gives a slot for unknown paths too, so only this comparison tells a real hit
  // from a stranger that landed on the same slot.
  return record.path == path ? &record : nullptr;
}

tl::expected<Bytes, std::string> EmbeddedAssetSet::read(const AssetRecord& record) const {
  const auto& blob = table_->blob;
  // One operand is widened before the addition so that, with a 64-bit size_t, two large 32-bit
  // values cannot wrap round to a small sum and pass the check.
  if (std::size_t{record.offset} + record.compressed_size > blob.size()) {
    return tl::unexpected("The embedded file " + std::string(record.path) + " lies outside the file table.");
  }
  Bytes out(record.size);
  std::size_t out_size = out.size();
  const BrotliDecoderResult result =
      BrotliDecoderDecompress(record.compressed_size, blob.data() + record.offset, &out_size, out.data());
  // out_size goes in as the buffer's capacity and comes back as the bytes written. A stream that
  // decodes without error but yields fewer bytes than the record states is therefore refused as
  // well.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || out_size != out.size()) {
    return tl::unexpected("The embedded file " + std::string(record.path) + " could not be decompressed.");
  }
  return out;
}

std::optional<Bytes> EmbeddedAssetSet::find(std::string_view path) const {
  const AssetRecord* record = lookup(path);
  if (record == nullptr) return std::nullopt;
  auto bytes = read(*record);
  // The reason is dropped here: callers cannot tell a damaged stream from an unknown path. read
  // keeps the message.
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

tl::expected<std::vector<AssetFile>, std::string> EmbeddedAssetSet::list() const {
  std::vector<AssetFile> files;
  files.reserve(table_->records.size());
  for (const AssetRecord& record : table_->records) {
    auto bytes = read(record);
    if (!bytes) return tl::unexpected(std::move(bytes.error()));
    files.push_back({std::string(record.path), std::move(*bytes)});
  }
  return files;
}

std::vector<HashSource> EmbeddedAssetSet::script_hashes(std::string_view page_path) const {
  std::vector<HashSource> out;
  const auto& pages = table_->pages;
  if (!pages.empty()) {
    const std::size_t slot = perfect_hash_slot(table_->key, table_->page_displacements, pages.size(), page_path);
    const PageHashRecord& page = pages[slot];
    // A page whose range runs past the source list is treated like an unknown page and contributes
    // no hashes of its own.
    if (page.path == page_path && std::size_t{page.first} + page.count <= table_->page_sources.size()) {
      const auto own = table_->page_sources.subspan(page.first, page.count);
      out.assign(own.begin(), own.end());
    }
  }
  out.reserve(out.size() + table_->script_hashes.size());
  // The entries are views into the table's texts, so they stay valid as long as the table does,
  // not just as long as this set.
  for (const std::string_view h : table_->script_hashes) out.push_back({h, HashKind::Script});
  return out;
}

}  // namespace olvarn::app_config
