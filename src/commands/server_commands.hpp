// The server tunnels and account commands, all run as tasks: "auth_request", "api_request",
// "api_upload", "delete_account" and "open_billing".
//
//   auto rows = commands::server_command_rows();  // joined into the program's table
//
// The three tunnels and "delete_account" answer the tunnel's reply exactly as the tunnel wrote it,
// {"status":N,"body":V}; "open_billing" answers null. "api_upload" reads no JSON members: its call
// carries the file as a raw byte body and the upload's headers.
//
// Thread safety: the rows are constant; their bodies run as tasks on the runtime's workers.
#pragma once

#include <span>

#include "commands/command_table.hpp"

namespace olvarn::commands {

[[nodiscard]] std::span<const CommandRow> server_command_rows();

}  // namespace olvarn::commands
