// Reading the knowledge and citation records of a server answer stream, and joining citations with
// their sources. Shared by every answer stream that carries them.
//
//   auto knowledge = read_knowledge(event.data);      // {"status":"ready","sources":[...]}
//   auto citations = read_citations(event.data);      // {"citations":[{"sourceRef":..,"quote":..}]}
//   auto resolved = resolve_citations(knowledge ? &*knowledge : nullptr, *citations);
//
// The readers take exactly one JSON value (white space around it allowed, no member twice) of the
// forms of records.hpp; unknown members are skipped. A citation's "page" and a source's
// "chunkPosition" may be null or absent, a citation's "heading" absent (empty then).
//
// Thread safety: pure functions.
#pragma once

#include <tl/expected.hpp>

#include <string_view>
#include <vector>

#include "vyrs/records.hpp"

namespace olvarn::vyrs {

enum class RecordError : std::uint8_t { Malformed };

[[nodiscard]] tl::expected<Knowledge, RecordError> read_knowledge(std::string_view data);
[[nodiscard]] tl::expected<std::vector<Citation>, RecordError> read_citations(std::string_view data);
// The citations whose sourceRef one of the knowledge's sources has, in their order, each with a
// copy of the first such source; empty without knowledge.
[[nodiscard]] std::vector<ResolvedCitation> resolve_citations(const Knowledge* knowledge,
                                                              std::vector<Citation> citations);

}  // namespace olvarn::vyrs
