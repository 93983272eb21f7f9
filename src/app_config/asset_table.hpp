// The static form of an embedded file set, as the embedding tool writes it into generated code.
//
//   // generated: tables in slot order, one blob of brotli streams
//   const AssetTable& olvarn::app_config::embedded_asset_table();
//   EmbeddedAssetSet set(embedded_asset_table());   // the readable face (app_config/assets.hpp)
//
// Everything here is constant data with static storage duration; nothing is initialised at run
// time, so the tables can be read before `main` and from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "app_config/perfect_hash.hpp"

namespace olvarn::app_config {

// File contents (the same type as the shell's byte bodies).
using Bytes = std::vector<std::uint8_t>;

// Which directive a content-security source belongs to.
enum class HashKind : std::uint8_t { Script, Style };

// One source expression, for example "'sha256-…'", and the kind of content it allows.
struct HashSource {
  std::string_view text;
  HashKind kind = HashKind::Script;
};

// One file: its request path ("/assets/index-BcMNNLI4.js") and where its brotli stream lies in
// the blob.
struct AssetRecord {
  std::string_view path;
  std::uint32_t offset = 0;           // first byte of the stream in the blob
  std::uint32_t compressed_size = 0;  // bytes of the stream
  std::uint32_t size = 0;             // bytes of the file once decompressed
};

// The inline-content hashes of one page: `count` entries of the page-source list from `first`.
struct PageHashRecord {
  std::string_view path;
  std::uint32_t first = 0;
  std::uint32_t count = 0;
};

struct AssetTable {
  std::uint64_t key = 0;                            // shared by both perfect-hash maps
  std::span<const Displacement> displacements;      // of the file map
  std::span<const AssetRecord> records;             // in slot order
  std::span<const unsigned char> blob;              // every stream, back to back
  std::span<const std::string_view> script_hashes;  // one per script file, sorted by path
  std::span<const Displacement> page_displacements;
  std::span<const PageHashRecord> pages;  // in slot order
  std::span<const HashSource> page_sources;
};

// The program's own front end, generated from the built web folder (library olvarn_embedded_assets).
const AssetTable& embedded_asset_table();

}  // namespace olvarn::app_config
