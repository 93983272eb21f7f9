// Shared helpers of the application-configuration tests: the fixture front end and its files.
#pragma once

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>

#include "app_config/asset_table.hpp"
#include "app_config/assets.hpp"

namespace olvarn::app_config::testing {

// Generated from tests/app_config/fixture_dist by the embedding tool.
const AssetTable& fixture_asset_table();

inline EmbeddedAssetSet fixture_set() { return EmbeddedAssetSet(fixture_asset_table()); }

inline std::filesystem::path fixture_dir() { return OLVARN_FIXTURE_DIST; }

// Every fixture file by request path, with its bytes as they are on disk.
inline std::map<std::string, Bytes> fixture_files() {
  std::map<std::string, Bytes> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(fixture_dir())) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    Bytes bytes(static_cast<std::size_t>(entry.file_size()));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    files["/" + std::filesystem::relative(entry.path(), fixture_dir()).generic_string()] = std::move(bytes);
  }
  return files;
}

inline std::string base64(std::string_view raw) {
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// "'sha256-<base64 digest>'" of the bytes.
inline std::string sha256_source(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  return "'sha256-" + base64(std::string_view(reinterpret_cast<const char*>(digest), len)) + "'";
}

inline std::string text_of(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

}  // namespace olvarn::app_config::testing
