// A scripted assistant for the window tests' stand-in process: chat runs that answer every
// question with a short Markdown reply and a chat policy with memory on (or refuse it as used up
// when the question says "USED-UP"), a conversation-memory endpoint that makes one memory item
// quoting the first source it is sent, and a route that lists the requests the assistant got.
//
//   add_scripted_chat(server);
//   // GET /__stand-in/requests -> [{"method":"POST","path":"/api/agents/assistant/runs","body":"..."}, ...]
//
// Thread safety: as StandInServer::on; the routes keep a run counter of their own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/stand_in_server.hpp"

namespace olvarn::test_support {

inline constexpr std::string_view kRequestLogRoute = "/__stand-in/requests";
inline constexpr std::string_view kUsedUpMarker = "USED-UP";
inline constexpr std::string_view kMemoryItemText = "The user asked about the first topic.";
// A question with "CITE:<knowledge base id>:<document id>:" gets an answer citing that document
// (as "Policy", page 2, heading "Refunds") with the quote below.
inline constexpr std::string_view kCiteMarker = "CITE:";
inline constexpr std::string_view kCitedQuote = "Refunds are paid within 14 days.";

void add_scripted_chat(StandInServer& server);

// The "knowledge" and "citations" events that cite the document a request body names after the
// CITE marker; none when the body has no marker.
[[nodiscard]] std::vector<std::string> cite_events(const std::string& body);

}  // namespace olvarn::test_support
