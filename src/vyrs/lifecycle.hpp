// The lifecycle records of questions and cards, and the log that writes them: a "vyr.run" line per
// finished run in the application log, the card counters and latency samples of the session
// summary, and one metrics event per record.
//
//   RunModes run_modes;                                     // kept by the card loop between records
//   log_vyr_lifecycle(run_modes, *recorder, RequestRecord{...});   // "vyr.request" metrics event
//   log_vyr_lifecycle(run_modes, *recorder, DoneRecord{...});      // + "vyr.run mode=auto status=done ..."
//
// Every record's fields (orchestrator_types.hpp) go to the metrics event under their names, absent
// optional values as null. The words in text fields are filled by the producing code.
//
// Thread safety: the records are plain values. log_vyr_lifecycle runs on the card loop only; it
// takes the recorder's statistics lock for its counters and releases it before writing the line.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>

#include "vyrs/orchestrator_types.hpp"

namespace olvarn::metrics {
class MetricsRecorder;
}

namespace olvarn::vyrs {

// The mode of each started request, for the "vyr.run" line of a skipped card. Emptied when it
// holds more than 256 ids and another request starts.
using RunModes = std::unordered_map<std::string, std::string>;

// How many card ids the recorder's card timing table keeps.
inline constexpr std::size_t kCardTimingLimit = 256;

// Writes the record: the "vyr.run" line (skipped with a card, done, cancelled, error), the session
// summary's counters and samples, then the metrics event. Never fails.
void log_vyr_lifecycle(RunModes& run_modes, metrics::MetricsRecorder& recorder, LifecycleRecord record);

}  // namespace olvarn::vyrs
