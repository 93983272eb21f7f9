// The knowledge and citation readers of the cards' answer stream: the answer streams' shared
// readers (chat/reply_read.hpp), which also keep or drop each source and citation by its rules.
//
//   auto knowledge = read_knowledge(event.data);      // none: the event is ignored
//   auto resolved = resolve_citations(knowledge ? &*knowledge : nullptr, std::move(*citations));
#pragma once

#include "chat/reply_read.hpp"
#include "vyrs/records.hpp"

namespace olvarn::vyrs {

using chat::read_citations;
using chat::read_knowledge;
using chat::resolve_citations;

}  // namespace olvarn::vyrs
