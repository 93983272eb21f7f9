// The stand-in server's road mode (see road_stand_in.cpp): the routes and the scripted provider of
// the whole-session window test, driven through standard input.
#pragma once

#include <nlohmann/json.hpp>

#include "support/meeting_routes.hpp"
#include "support/stand_in_accounts.hpp"
#include "support/stand_in_server.hpp"

namespace olvarn::test_support {

// Adds the road's routes to the running server, prints `announced` with the provider's "stt"
// address as one line, then answers the commands of standard input until it closes. Returns the
// exit code.
int run_road_stand_in(StandInServer& server, StandInAccounts& accounts, MeetingRoutes& meetings, nlohmann::json announced);

}  // namespace olvarn::test_support
