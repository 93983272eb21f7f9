#include "platform/credentials/credential_store.hpp"

#include <cctype>

namespace olvarn::credentials {

std::string sentence_start(std::string_view name) {
  std::string text(name);
  if (!text.empty()) text.front() = static_cast<char>(std::toupper(static_cast<unsigned char>(text.front())));
  return text;
}

}  // namespace olvarn::credentials
