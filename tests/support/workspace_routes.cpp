#include "support/workspace_routes.hpp"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

namespace olvarn::test_support {

using Json = nlohmann::ordered_json;

// The mutex guards every other field. The counter `next` is shared by agents, bases and documents,
// so a number is not handed out twice, whichever kind asks for it.
struct StandInWorkspace::State {
  mutable std::mutex mutex;
  std::vector<Json> agents;                   // in creation order
  std::vector<Json> bases;                    // in creation order
  std::map<std::string, std::vector<Json>> documents;  // by base id, newest first
  std::map<std::string, std::string> texts;   // document id → its text
  std::vector<StandInUpload> uploads;
  unsigned next = 1;
};

namespace {

const StandInHeaders kJsonType{{"Content-Type", "application/json"}};
constexpr std::size_t kMaxAgents = 50;
constexpr std::size_t kMaxDocuments = 100;

void reply(Exchange& out, int status, const Json& body) {
  // Uploaded bodies can hold bytes that are not UTF-8. The replace handler turns them into U+FFFD,
  // where the default handler would throw in the middle of a request.
  out.respond(status, kJsonType, body.dump(-1, ' ', false, Json::error_handler_t::replace));
}
// The message is the same for each refusal, so a client or test has to tell them apart by status
// and reason.
void fail(Exchange& out, int status, const std::string& reason) {
  reply(out, status, Json{{"message", "Refused."}, {"reason", reason}});
}

// UTC in whole seconds: the milliseconds are written as 000, so two changes within one second get
// equal stamps.
std::string now_iso() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.000Z", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return buffer;
}

// A fresh lower-case UUID version 4 whose first group tells the kinds apart.
std::string make_id(const char* group, unsigned n) {
  // An 8-character group gives 36 characters and the terminator, which fits the buffer. Group
  // "a9e7c5b3" with n = 26 ends in "-00000000001a".
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%s-0000-4000-8000-%012x", group, n);
  return buffer;
}

// Decodes byte by byte, so "%C3%A9" becomes the two UTF-8 bytes of one letter. A "+" stays a plus
// sign, and a broken escape such as "%2x" or a final "%2" is copied unchanged.
std::string percent_decode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const std::string hex = text.substr(i + 1, 2);
      char* end = nullptr;
      const long value = std::strtol(hex.c_str(), &end, 16);
      // strtol stops at the first character it can't use, so this holds only when both characters
      // were read as the number.
      if (end == hex.c_str() + 2) {
        out.push_back(static_cast<char>(value));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// The path's segments after "/api/".
std::vector<std::string> segments(const std::string& path) {
  std::vector<std::string> out;
  std::size_t at = 5;  // after "/api/"
  // "/api/knowledge-bases/b1/documents" gives "knowledge-bases", "b1" and "documents". A trailing
  // slash adds no empty segment, because the loop ends once `at` reaches the end; a doubled slash
  // inside the path does add one.
  while (at < path.size()) {
    const std::size_t slash = path.find('/', at);
    out.push_back(path.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  return out;
}

// The fixture sets only the id, name, description and detection mode; the rest are fixed defaults.
// A created agent starts from the same object and then gets its own timestamps.
Json agent_json(const StandInAgent& a) {
  return Json{{"id", a.id}, {"name", a.name}, {"description", a.description}, {"illustration", "agent"},
              {"templateId", nullptr}, {"knowledgeBaseIds", Json::array()}, {"includeVyrRules", true},
              {"answerLength", "standard"}, {"answerLanguage", "auto"}, {"detectionMode", a.detection_mode},
              {"transcriptWindow", "30"}, {"createdAt", "2026-10-02T00:00:00.000Z"},
              {"updatedAt", "2026-10-02T00:00:00.000Z"}, {"instructions", ""}};
}

// Each template uses the field names of an agent, so apply_agent can copy from it as it would from
// a request body. The template's own "id" is not among the copied fields and can't replace the
// agent's id.
Json templates_json() {
  auto one = [](const char* id, const char* name, const char* description, const char* illustration,
                const char* instructions, const char* mode) {
    return Json{{"id", id}, {"name", name}, {"description", description}, {"illustration", illustration},
                {"instructions", instructions}, {"includeVyrRules", true}, {"answerLength", "short"},
                {"answerLanguage", "auto"}, {"detectionMode", mode}, {"transcriptWindow", "30"}};
  };
  return Json::array({one("interviewer", "Interviewer", "Follow-up questions for a first interview.", "interview",
                          "Suggest one follow-up question at a time.", "assist"),
                      one("sales-call", "Sales call", "Pricing, objections and next steps.", "sales",
                          "Answer with prices and the next step.", "auto")});
}

// Only these fields can be set by a client. Others in a body, such as "id" or "createdAt", are
// ignored without an error.
constexpr const char* kAgentFields[] = {"name", "description", "illustration", "knowledgeBaseIds", "includeVyrRules",
                                        "answerLength", "answerLanguage", "detectionMode", "transcriptWindow",
                                        "instructions"};

// The listed fields of `body` copied onto `agent`; false when a name is present but blank or long.
bool apply_agent(Json& agent, const Json& body) {
  for (const char* key : kAgentFields) {
    if (body.contains(key)) agent[key] = body[key];
  }
  // The check looks at the merged agent. An update without a name passes on the stored one, while
  // a creation without a name fails because the new agent starts with "". The limit is 240 bytes,
  // so 120 two-byte letters fill it. The fields are already copied when this returns false, so
  // callers must pass an object they can throw away.
  const Json name = agent.value("name", Json());
  return name.is_string() && !name.get<std::string>().empty() && name.get<std::string>().size() <= 240;
}

// Takes its argument by value, so the erase touches a copy and the stored agent keeps its
// instructions.
Json summary_of(Json agent) {
  agent.erase("instructions");
  return agent;
}

// A note is a note whatever its name is. Otherwise the text after the last dot decides, in lower
// case: "Plan.v2.PDF" is "pdf". An empty result means an unsupported type, which the upload route
// answers with 415.
std::string kind_of(const std::string& name, bool note) {
  if (note) return "note";
  const std::size_t dot = name.rfind('.');
  std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
  // tolower is undefined for negative values, which a plain char above 127 can be, hence the cast
  // to unsigned char.
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == "markdown") return "md";
  if (ext == "md" || ext == "txt" || ext == "pdf" || ext == "docx" || ext == "pptx") return ext;
  return "";
}

// The base's counts from its documents.
void count(Json& base, const std::vector<Json>& docs) {
  // The counts are stored in the base and not derived when bases are listed, so code that changes
  // a document list or a status has to call this again afterwards.
  int ready = 0, processing = 0, failed = 0;
  long long tokens = 0;
  for (const auto& d : docs) {
    const auto status = d["status"].get<std::string>();
    ready += status == "ready";
    processing += status == "processing";
    failed += status == "failed";
    // Only ready documents add tokens, so a fresh upload counts as 0 until its indexing is
    // finished.
    if (status == "ready") tokens += d["tokenCount"].get<long long>();
  }
  base["documentCount"] = docs.size();
  base["readyCount"] = ready;
  base["processingCount"] = processing;
  base["failedCount"] = failed;
  base["tokenCount"] = tokens;
}

}  // namespace

// Returns a copy made under the lock, so a test can walk it while the routes go on adding uploads.
std::vector<StandInUpload> StandInWorkspace::uploads() const {
  std::lock_guard lock(state->mutex);
  return state->uploads;
}

std::size_t StandInWorkspace::agent_count() const {
  std::lock_guard lock(state->mutex);
  return state->agents.size();
}

std::shared_ptr<StandInWorkspace> add_workspace_routes(StandInServer& server, std::shared_ptr<StandInAccounts> accounts) {
  auto workspace = std::make_shared<StandInWorkspace>();
  workspace->state = std::make_shared<StandInWorkspace::State>();
  auto state = workspace->state;
  // Runs before the routes are registered, when no handler can reach the state yet, so it needs no
  // lock.
  for (const auto& a : accounts->fixture().agents) state->agents.push_back(agent_json(a));

  // The header must equal "Bearer " plus the fixture's token exactly, with the scheme in that
  // case, and the session must be signed in at that moment.
  auto authorised = [accounts](const RecordedRequest& request) {
    const auto header = request.header("authorization");
    return accounts->signed_in() && header && *header == "Bearer " + accounts->fixture().token;
  };

  server.on("*", "/api/custom-agents*", [state, authorised](const RecordedRequest& r, Exchange& out) {
    if (!authorised(r)) return fail(out, 401, "unauthorized");
    const auto parts = segments(r.path);
    // With exceptions off, an empty or malformed body parses to a discarded value. That is not an
    // object, so POST and PATCH answer 400, while GET and DELETE don't look at it.
    const Json body = Json::parse(r.body, nullptr, false);
    std::lock_guard lock(state->mutex);
    // The iterator it returns is good only while the lock is held and until the vector next
    // changes.
    auto find = [&](const std::string& id) {
      for (auto it = state->agents.begin(); it != state->agents.end(); ++it) {
        if ((*it)["id"] == id) return it;
      }
      return state->agents.end();
    };
    if (parts.size() == 1 && r.method == "GET") {
      Json list = Json::array();
      for (const auto& a : state->agents) list.push_back(summary_of(a));
      return reply(out, 200, Json{{"agents", list}});
    }
    // Has to come before the lookup by id, which would take "templates" for an agent's id and
    // answer 404.
    if (parts.size() == 2 && parts[1] == "templates" && r.method == "GET") {
      return reply(out, 200, Json{{"templates", templates_json()}});
    }
    if (parts.size() == 1 && r.method == "POST") {
      if (!body.is_object()) return fail(out, 400, "invalid");
      if (state->agents.size() >= kMaxAgents) return fail(out, 409, "agents-full");
      const std::string now = now_iso();
      // The number is used up even when the creation is refused below, so ids can have gaps. The
      // blank name makes apply_agent refuse a body that brings none.
      Json agent = agent_json(StandInAgent{make_id("a9e7c5b3", state->next++), "", "", "assist"});
      agent["createdAt"] = now;
      agent["updatedAt"] = now;
      // With a templateId, the agent is filled from the template alone and the body's other fields
      // are ignored. "templateId" starts as null and is set only on a match, so null after the
      // loop means that the id is unknown.
      if (body.contains("templateId")) {
        for (const auto& t : templates_json()) {
          if (t["id"] == body["templateId"]) {
            apply_agent(agent, t);
            agent["templateId"] = t["id"];
          }
        }
        if (agent["templateId"].is_null()) return fail(out, 400, "unknown-template");
      } else if (!apply_agent(agent, body)) {
        return fail(out, 400, "invalid");
      }
      state->agents.push_back(agent);
      return reply(out, 201, Json{{"agent", agent}});
    }
    if (parts.size() != 2) return fail(out, 404, "not-found");
    const auto it = find(parts[1]);
    if (it == state->agents.end()) return fail(out, 404, "agent-not-found");
    if (r.method == "GET") return reply(out, 200, Json{{"agent", *it}});
    if (r.method == "DELETE") {
      state->agents.erase(it);
      out.respond(204, {});
      return;
    }
    if (r.method == "PATCH") {
      if (!body.is_object()) return fail(out, 400, "invalid");
      // The changes go to a copy, because a refused update may already have overwritten some
      // fields. The stored agent is replaced only after the check.
      Json changed = *it;
      if (!apply_agent(changed, body)) return fail(out, 400, "invalid");
      changed["updatedAt"] = now_iso();
      *it = changed;
      return reply(out, 200, Json{{"agent", changed}});
    }
    fail(out, 405, "method");
  });

  server.on("*", "/api/knowledge-bases*", [state, authorised](const RecordedRequest& r, Exchange& out) {
    if (!authorised(r)) return fail(out, 401, "unauthorized");
    const auto parts = segments(r.path);
    std::lock_guard lock(state->mutex);
    auto find = [&](const std::string& id) {
      for (auto it = state->bases.begin(); it != state->bases.end(); ++it) {
        if ((*it)["id"] == id) return it;
      }
      return state->bases.end();
    };
    if (parts.size() == 1) {
      // Listing shows the stored counts and does not finish any indexing; only reading a single
      // base does.
      if (r.method == "GET") return reply(out, 200, Json{{"knowledgeBases", state->bases}});
      if (r.method != "POST") return fail(out, 405, "method");
      const Json body = Json::parse(r.body, nullptr, false);
      // value() throws on anything but an object, so is_object() has to be tested first.
      if (!body.is_object() || !body.value("name", Json()).is_string() || body["name"].get<std::string>().empty()) {
        return fail(out, 400, "invalid");
      }
      const std::string now = now_iso();
      Json base{{"id", make_id("5d1c2b3a", state->next++)}, {"name", body["name"]},
                {"description", body.value("description", "")}, {"createdAt", now}, {"updatedAt", now}};
      // Counting no documents writes all five count fields as 0, so a new base has the same fields
      // as a filled one.
      count(base, {});
      state->bases.push_back(base);
      // Indexing the map creates the empty document list for the new base.
      state->documents[base["id"].get<std::string>()];
      return reply(out, 201, Json{{"knowledgeBase", base}});
    }
    const auto base = find(parts[1]);
    if (base == state->bases.end()) return fail(out, 404, "knowledge-base-not-found");
    const std::string base_id = parts[1];
    // References into a std::map survive other insertions, so `docs` stays good until the DELETE
    // branch erases this very entry.
    auto& docs = state->documents[base_id];
    if (parts.size() == 2) {
      if (r.method == "GET") {
        Json listed = Json::array();
        for (auto& d : docs) {
          // The document is copied before its status changes. The first read therefore still shows
          // "processing", and the next one shows "ready".
          listed.push_back(d);
          // Indexing finishes once the base has been read with the document processing.
          if (d["status"] == "processing") {
            d["status"] = "ready";
            d["readyAt"] = now_iso();
          }
        }
        // Two sets of counts are needed: the reply must agree with the documents as listed, the
        // stored base with their new status. After one 10-byte upload, the first read shows
        // tokenCount 0 and stores 3.
        Json shown = *base;
        std::vector<Json> as_listed(listed.begin(), listed.end());
        count(shown, as_listed);
        count(*base, docs);
        return reply(out, 200, Json{{"knowledgeBase", shown}, {"documents", listed}});
      }
      if (r.method == "PATCH") {
        const Json body = Json::parse(r.body, nullptr, false);
        if (!body.is_object()) return fail(out, 400, "invalid");
        if (body.contains("name")) (*base)["name"] = body["name"];
        if (body.contains("description")) (*base)["description"] = body["description"];
        (*base)["updatedAt"] = now_iso();
        return reply(out, 200, Json{{"knowledgeBase", *base}});
      }
      if (r.method == "DELETE") {
        // `docs` refers to nothing after this line. `base` points into another container and is
        // still good for the next erase.
        state->documents.erase(base_id);
        state->bases.erase(base);
        out.respond(204, {});
      return;
      }
      return fail(out, 405, "method");
    }
    if (parts[2] != "documents") return fail(out, 404, "not-found");
    if (parts.size() == 3) {
      if (r.method != "POST") return fail(out, 405, "method");
      StandInUpload upload{base_id, r.header("x-vyr-file-name").value_or(""), r.header("x-vyr-kind").value_or(""),
                           r.header("content-type").value_or(""), r.body, 201};
      // The log keeps the name as sent; the checks and the document use the decoded one.
      const std::string name = percent_decode(upload.file_name);
      const std::string kind = kind_of(name, upload.kind == "note");
      int status = 201;
      std::string reason;
      // The first failing check gives the reason, so an upload with neither name nor body reports
      // "bad-name".
      if (name.empty()) status = 400, reason = "bad-name";
      else if (r.body.empty()) status = 400, reason = "empty";
      else if (kind.empty()) status = 415, reason = "unsupported";
      else if (docs.size() >= kMaxDocuments) status = 409, reason = "documents-full";
      upload.status = status;
      // Refused uploads are logged too, with their status, so a test can see an attempt that
      // created no document.
      state->uploads.push_back(upload);
      if (status != 201) return fail(out, status, reason);
      const std::string now = now_iso();
      // The token count rounds up: 4 bytes give 1 and 5 bytes give (5 + 3) / 4 = 2.
      Json doc{{"id", make_id("7e8f9a0b", state->next++)}, {"knowledgeBaseId", base_id}, {"name", name},
               {"kind", kind}, {"byteSize", r.body.size()}, {"tokenCount", (r.body.size() + 3) / 4},
               {"chunkCount", 1}, {"pageCount", nullptr}, {"status", "processing"}, {"failure", nullptr},
               {"retryable", false}, {"title", nullptr}, {"summary", nullptr}, {"createdAt", now},
               {"updatedAt", now}, {"readyAt", nullptr}};
      state->texts[doc["id"].get<std::string>()] = r.body;
      // Inserting at the front keeps the list newest first.
      docs.insert(docs.begin(), doc);
      count(*base, docs);
      return reply(out, 201, Json{{"document", doc}});
    }
    // Paths of one, two and three segments have been answered by now, so parts[3] exists.
    auto doc = docs.begin();
    while (doc != docs.end() && (*doc)["id"] != parts[3]) ++doc;
    if (doc == docs.end()) return fail(out, 404, "document-not-found");
    if (parts.size() == 5 && parts[4] == "retry" && r.method == "POST") {
      if ((*doc)["status"] != "failed" || !(*doc)["retryable"].get<bool>()) return fail(out, 409, "not-retryable");
      (*doc)["status"] = "processing";
      (*doc)["failure"] = nullptr;
      (*doc)["retryable"] = false;
      count(*base, docs);
      return reply(out, 200, Json{{"document", *doc}});
    }
    if (parts.size() == 5 && parts[4] == "source" && r.method == "POST") {
      // The excerpt behind a citation: the document's text around the quote. Documents here are
      // indexed once, at revision 1; another revision is a changed document.
      const Json body = Json::parse(r.body, nullptr, false);
      if (!body.is_object() || !body.value("quote", Json()).is_string()) return fail(out, 400, "invalid");
      // A missing revision reads as null, which differs from 1 and gets the same 409.
      if (body.value("indexRevision", Json()) != Json(1)) return fail(out, 409, "index-changed");
      // A copy, because the cuts below must not shorten the stored text.
      std::string text = state->texts[parts[3]];
      const auto at = text.find(body["quote"].get<std::string>());
      // Both cuts move to a character boundary, so the excerpt stays valid UTF-8.
      const auto continuation = [&text](std::size_t i) {
        return i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
      };
      // Keeps at most 2000 bytes before the quote. A quote at 3000 sets the cut at 1000, or a
      // little later when that byte lies inside a character. When the quote isn't found, the
      // excerpt starts at the beginning of the text.
      if (at != std::string::npos && at > 2000) {
        std::size_t cut = at - 2000;
        while (continuation(cut)) ++cut;
        text.erase(0, cut);
      }
      if (text.size() > 5000) {
        // The byte tested is the first one to be dropped. If a two-byte letter occupies 4999 and
        // 5000, the end moves back to 4999 and the whole letter goes.
        std::size_t end = 5000;
        while (end > 0 && continuation(end)) --end;
        text.resize(end);
      }
      // A page that is not an integer becomes null and a heading that is not a string becomes "",
      // so the reply's types stay fixed whatever was sent.
      const Json page = body.value("page", Json());
      const Json heading = body.value("heading", Json(""));
      return reply(out, 200, Json{{"source", Json{{"name", (*doc)["name"]}, {"kind", (*doc)["kind"]}, {"text", text},
                                                  {"quote", body["quote"]}, {"page", page.is_number_integer() ? page : Json()},
                                                  {"heading", heading.is_string() ? heading : Json("")}}}});
    }
    // Five segments with another action, or with "retry" or "source" under another method, end
    // here as 404.
    if (parts.size() != 4) return fail(out, 404, "not-found");
    if (r.method == "GET") {
      // The text is added to a copy, so listings of the base stay without it.
      Json shown = *doc;
      shown["markdown"] = state->texts[parts[3]];
      shown["truncated"] = false;
      return reply(out, 200, Json{{"document", shown}});
    }
    if (r.method == "DELETE") {
      // The count comes after the erase, otherwise the removed document would still be included.
      state->texts.erase(parts[3]);
      docs.erase(doc);
      count(*base, docs);
      out.respond(204, {});
      return;
    }
    fail(out, 405, "method");
  });

  server.on("GET", "/stand-in/uploads", [state](const RecordedRequest&, Exchange& out) {
    Json list = Json::array();
    {
      // The lock covers only the building of the list; the reply is written after it is released,
      // so a slow reader doesn't hold up the other routes.
      std::lock_guard lock(state->mutex);
      for (const auto& u : state->uploads) {
        list.push_back(Json{{"knowledgeBaseId", u.knowledge_base_id}, {"fileName", u.file_name}, {"kind", u.kind},
                            {"contentType", u.content_type}, {"body", u.body}, {"status", u.status}});
      }
    }
    reply(out, 200, Json{{"uploads", list}});
  });
  return workspace;
}

}  // namespace olvarn::test_support
