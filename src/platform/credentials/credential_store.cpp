/*
 * Turns "the system keyring" into "The system keyring"; an empty name stays empty, since front()
 * needs a character.
 */
#include "platform/credentials/credential_store.hpp"

#include "platform/encoding.hpp"

namespace olvarn::credentials {

std::string sentence_start(std::string_view name) {
  std::string text(name);
  if (!text.empty()) text.front() = platform::ascii_upper(text.front());
  return text;
}

}  // namespace olvarn::credentials
