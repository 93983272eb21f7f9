// Paths as text for the page.
//
//   reply.resolve(Json(commands::path_text(folder)));
//
// A path on Linux is any byte string; the page needs Unicode text. Bytes that are not valid
// UTF-8 become U+FFFD, one per maximal ill-formed subsequence (the Unicode recommendation, the
// same as browsers' decoders), so the rest of the path stays readable.
//
// Thread safety: pure functions.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace olvarn::commands {

// `bytes` as valid UTF-8, with ill-formed parts replaced by U+FFFD.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);
// The path's text, with parts that are not valid UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

}  // namespace olvarn::commands
