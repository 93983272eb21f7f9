// The agents and knowledge-base routes of the stand-in server, kept as state the way the server
// keeps them: "/api/custom-agents" (list, templates, get, create from a template or a full body,
// update, delete; at most 50 agents) and "/api/knowledge-bases" (list, create, get with its
// documents, update, delete; documents uploaded as raw bytes with "X-Vyr-File-Name" and
// "X-Vyr-Kind", read back, removed, retried and quoted through "/source", the excerpt a
// citation points at). An uploaded document reads "processing" until
// its base is fetched once, then "ready" with one token per four bytes.
//
//   auto accounts = add_account_routes(server, fixture);
//   auto workspace = add_workspace_routes(server, accounts);   // replaces the fixed lists
//   auto uploads = workspace->uploads();                        // what arrived, with its headers
//
// Every route answers 401 unless the accounts' session is signed in. "GET /stand-in/uploads"
// answers the uploads as JSON for tests that run the stand-in as a process of its own.
//
// Thread safety: the routes run on the server's connection threads; their state is behind one lock.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/stand_in_accounts.hpp"
#include "support/stand_in_server.hpp"

namespace olvarn::test_support {

struct StandInUpload {
  std::string knowledge_base_id;
  std::string file_name;     // the header as sent (percent-encoded)
  std::string kind;          // the X-Vyr-Kind header, empty when absent
  std::string content_type;  // the Content-Type header
  std::string body;
  int status = 0;
};

class StandInWorkspace {
 public:
  [[nodiscard]] std::vector<StandInUpload> uploads() const;
  [[nodiscard]] std::size_t agent_count() const;

  struct State;
  std::shared_ptr<State> state;
};

// Adds the routes after the account routes (they take the place of the fixed agent and
// knowledge-base lists); the fixture's agents are the first agents.
std::shared_ptr<StandInWorkspace> add_workspace_routes(StandInServer& server, std::shared_ptr<StandInAccounts> accounts);

}  // namespace olvarn::test_support
