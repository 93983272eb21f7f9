// The listening commands: the transcription switch, the capture source, the listening status,
// stopping, the transcript and its chat context, and render-latency reports.
//
//   auto rows = commands::listening_command_rows();  // joined into the program's table
//
// Thread safety: the rows are constant; asynchronous bodies run as tasks on the runtime.
#pragma once

#include <span>

#include "commands/command_table.hpp"
#include "metrics/recorder.hpp"

namespace olvarn::commands {

[[nodiscard]] std::span<const CommandRow> listening_command_rows();

// "them-2-17": a speaker word, a hyphen, 1 to 10 digits, a hyphen, 1 to 10 digits.
[[nodiscard]] bool is_valid_turn_id(std::string_view id);
// The samples worth recording: valid turn ids, both latencies within 0..60000 ms.
[[nodiscard]] std::vector<metrics::RenderSample> accepted_render_samples(std::vector<metrics::RenderSample> samples);

}  // namespace olvarn::commands
