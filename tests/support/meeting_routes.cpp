/*
 * Plays the meetings API from memory: it creates meetings, merges saved records, ends them, writes
 * notes and serves the pages that list and change them. Each handled call is logged and takes the
 * next scripted reply, if one is queued. Saves change the stored state when their reply status is
 * below 300, scripted or not, whereas a scripted reply to a read or change from the pages bypasses
 * the state. Tests queue scripts and seed meetings through the same mutex-guarded state, then
 * inspect the log or wait on it.
 */
#include "support/meeting_routes.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <map>

#include <nlohmann/json.hpp>

namespace olvarn::test_support {

using Json = nlohmann::json;

// Held by shared_ptr from the route handlers as well as from MeetingRoutes, so a handler can still
// run after the MeetingRoutes object is gone. The mutex guards all the other data here, and
// changed is signalled after a request is logged.
struct MeetingRoutes::Shared {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::map<MeetingCall, std::deque<MeetingScript>> scripts;
  std::vector<MeetingRequest> seen;
  unsigned next_id = 1;
  std::map<std::string, Json> meetings;  // the kept meetings by id, in the detail format
  std::map<std::string, int> queued_reads;  // notes that still read "queued" this many times
};

namespace {

constexpr std::string_view kPrefix = "/api/meetings/";
const StandInHeaders kJsonType{{"Content-Type", "application/json"}};

// Puts the number in hexadecimal into the last 12 digits of a UUID-shaped id: 26 gives
// "00000000-0000-4000-8000-00000000001a". Ids are thus predictable from the order of creation.
std::string make_id(unsigned n) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "00000000-0000-4000-8000-%012x", n);
  return buffer;
}

// Formats epoch milliseconds as UTC: 1500 gives "1970-01-01T00:00:01.500Z". The fixed width lets
// the list sort four-digit years by comparing the strings.
std::string iso_time(long long ms) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, ms % 1000);
  return buffer;
}

std::string now_iso() {
  return iso_time(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count());
}

Json empty_notes(const std::string& status) {
  return Json{{"status", status}, {"failure", nullptr}, {"overview", nullptr}, {"topics", Json::array()},
              {"actionItems", Json::array()}, {"truncated", false}, {"writtenAt", nullptr}, {"instructions", nullptr}};
}

// Fills the fields a stored detail may leave out.
void complete(Json& m) {
  const Json defaults{{"title", nullptr}, {"notesTitle", nullptr}, {"status", "ended"}, {"notesStatus", "ready"},
                      {"agentId", nullptr}, {"agentName", nullptr}, {"endedAt", nullptr}, {"namedSpeakers", 0},
                      {"notesRewrites", 0}, {"agentExists", false}, {"speakerNames", Json::object()},
                      {"speakerGroups", Json::object()}, {"speakerSimilarity", nullptr}, {"turns", Json::array()},
                      {"vyrs", Json::array()}, {"messages", Json::array()}};
  for (const auto& [key, value] : defaults.items()) {
    // A key that is present with null counts as given and is kept.
    if (!m.contains(key)) m[key] = value;
  }
  // Runs after the defaults because it copies notesStatus, which may only just have been filled
  // in.
  if (!m.contains("notes")) m["notes"] = empty_notes(m["notesStatus"].get<std::string>());
}

Json summary_of(const Json& m) {
  Json out;
  for (const char* key : {"id", "title", "notesTitle", "status", "notesStatus", "agentId", "agentName", "startedAt",
                          "endedAt", "namedSpeakers", "notesRewrites"}) {
    // at() throws on a missing key, so a meeting must have gone through complete() first. The id
    // and startedAt have no default there and must come from whoever stores the meeting.
    out[key] = m.at(key);
  }
  out["turnCount"] = m["turns"].size();
  out["vyrCount"] = m["vyrs"].size();
  out["messageCount"] = m["messages"].size();
  return out;
}

// Replaces list items with the same id field, appends new ones and drops the removed ids.
void merge_items(Json& list, const Json& items, const Json& removed, const char* id_key) {
  // Removals come first, so an id that is both removed and sent again stays in the list, as a new
  // item at the end. A null in place of either list skips that half.
  if (removed.is_array()) {
    for (const auto& id : removed) {
      for (auto it = list.begin(); it != list.end(); ++it) {
        if ((*it).value(id_key, "") == id) {
          list.erase(it);
          // The erase invalidates the iterator, so the search has to stop here. One item is
          // dropped per removed id.
          break;
        }
      }
    }
  }
  if (!items.is_array()) return;
  for (const auto& item : items) {
    bool replaced = false;
    for (auto& old : list) {
      if (old.value(id_key, "") == item.value(id_key, "")) {
        // The new item replaces the old one whole, at its old position. Fields that the new one
        // leaves out are not carried over.
        old = item;
        replaced = true;
        break;
      }
    }
    if (!replaced) list.push_back(item);
  }
}

// The notes the stand-in "writes": one topic and one point per "them" speaker name.
Json written_notes(const Json& m, const Json& instructions) {
  // Without turns the status is "empty" and the overview stays null. The detail read later uses
  // that null to tell empty notes from ready ones.
  Json notes = empty_notes(m["turns"].empty() ? "empty" : "ready");
  if (m["turns"].empty()) return notes;
  notes["overview"] = "The call covered " + std::to_string(m["turns"].size()) + " turns.";
  Json points = Json::array();
  for (const auto& [key, name] : m["speakerNames"].items()) points.push_back(name.get<std::string>() + " spoke.");
  notes["topics"] = Json::array({Json{{"title", "The call"}, {"startMs", 0}, {"points", points}}});
  notes["writtenAt"] = now_iso();
  notes["instructions"] = instructions;
  return notes;
}

}  // namespace

// Builds the handlers from small lambdas that capture shared_ by value and not this. Both saving
// and library begin with take, which logs the request and yields the meeting id from the path.
MeetingRoutes::MeetingRoutes(StandInServer& server) : shared_(std::make_shared<Shared>()) {
  // Records the request and takes its script; false when there is none (the state answers).
  auto take = [shared = shared_](MeetingCall call, const RecordedRequest& request, MeetingScript& reply) {
    MeetingRequest seen{call, "", request.header("Authorization").value_or(""), request.body, 0};
    if (request.path.starts_with(kPrefix)) {
      const std::string rest = request.path.substr(kPrefix.size());
      // Keeps the part up to the next slash: "/api/meetings/abc/records" gives "abc". For
      // "/api/meetings" itself the id stays empty.
      seen.meeting_id = rest.substr(0, rest.find('/'));
    }
    bool scripted = false;
    {
      std::lock_guard lock(shared->mutex);
      auto& queue = shared->scripts[call];
      if (!queue.empty()) {
        reply = queue.front();
        queue.pop_front();
        scripted = true;
      }
      seen.status = reply.status;
      shared->seen.push_back(seen);
    }
    // Signalled before any reply is sent, so wait_for can return while the client is still waiting
    // for its answer.
    shared->changed.notify_all();
    return std::make_pair(scripted, seen.meeting_id);
  };
  auto send = [](const MeetingScript& reply, Exchange& out) {
    // A pause that returns false ends the exchange with nothing sent.
    if (reply.delay.count() > 0 && !out.pause(reply.delay)) return;
    StandInHeaders headers = kJsonType;
    headers.insert(headers.end(), reply.headers.begin(), reply.headers.end());
    // An empty scripted body goes out as "{}", so the client still gets valid JSON.
    out.respond(reply.status, headers, reply.body.empty() ? "{}" : reply.body);
  };
  auto fix_status = [shared = shared_](int status) {
    std::lock_guard lock(shared->mutex);
    shared->seen.back().status = status;
  };

  // The program's own saving: create, records and end, kept as a meeting when they succeed. A slow
  // reply is worked on only once its delay has passed: a client that hangs up before changes
  // nothing.
  auto saving = [shared = shared_, take, send](MeetingCall call, const RecordedRequest& r, Exchange& out) {
    MeetingScript reply;
    const auto [scripted, id] = take(call, r, reply);
    const Json body = Json::parse(r.body, nullptr, false);
    if (reply.delay.count() > 0 && !out.pause(reply.delay)) return;
    // The delay has been served above. Left in place, send would wait for it a second time.
    reply.delay = std::chrono::milliseconds(0);
    // A scripted error leaves the meetings as they were, so a client's retry meets the state from
    // before the failure.
    if (reply.status < 300) {
      std::lock_guard lock(shared->mutex);
      if (call == MeetingCall::Create) {
        const std::string made = make_id(shared->next_id++);
        // Only an empty body is filled in with the new id. A scripted body goes out unchanged, and
        // the meeting is still stored under the id made here.
        if (reply.body.empty()) reply.body = R"({"meeting":{"id":")" + made + R"("}})";
        Json m{{"id", made}, {"status", "live"}, {"notesStatus", "pending"}};
        // An integer startedAt is taken as epoch milliseconds. Anything else, an unreadable body
        // included, falls back to the current time.
        m["startedAt"] = body.is_object() && body.value("startedAt", Json()).is_number_integer()
                             ? iso_time(body["startedAt"].get<long long>())
                             : now_iso();
        if (body.is_object() && body.value("agentId", Json()).is_string()) m["agentId"] = body["agentId"];
        complete(m);
        // An unknown id, or a body that is not a JSON object, changes nothing in the branch below,
        // yet the client still gets the prepared reply.
        shared->meetings[made] = std::move(m);
      } else if (auto found = shared->meetings.find(id); found != shared->meetings.end() && body.is_object()) {
        Json& m = found->second;
        if (call == MeetingCall::Records) {
          merge_items(m["turns"], body.value("turns", Json()), body.value("removedTurnIds", Json()), "turnId");
          merge_items(m["vyrs"], body.value("vyrs", Json()), body.value("removedVyrIds", Json()), "vyrId");
          // Messages have no removal list, so null is passed and they can only be added or
          // replaced.
          merge_items(m["messages"], body.value("messages", Json()), Json(), "exchangeId");
          if (body.contains("speakerSimilarity")) m["speakerSimilarity"] = body["speakerSimilarity"];
        } else {
          m["status"] = "ended";
          m["endedAt"] = now_iso();
          m["notes"] = written_notes(m, nullptr);
          // The status is held both in the meeting and inside its notes, and each writer here has
          // to keep the two equal.
          m["notesStatus"] = m["notes"]["status"];
        }
      }
    }
    (void)scripted;
    send(reply, out);
  };
  server.on("POST", "/api/meetings", [saving](const RecordedRequest& r, Exchange& out) {
    saving(MeetingCall::Create, r, out);
  });

  // The Meetings pages' reads and changes.
  auto library = [shared = shared_, take, send, fix_status](MeetingCall call, const RecordedRequest& r, Exchange& out) {
    MeetingScript reply;
    const auto [scripted, id] = take(call, r, reply);
    if (scripted) return send(reply, out);
    int status = 200;
    Json answer = Json::object();
    {
      std::lock_guard lock(shared->mutex);
      if (call == MeetingCall::List) {
        // Pointers avoid copying whole meetings for the sort. They stay valid because the lock is
        // held until the summaries are built.
        std::vector<const Json*> all;
        for (const auto& [_, m] : shared->meetings) all.push_back(&m);
        std::sort(all.begin(), all.end(), [](const Json* a, const Json* b) {
          // Newest first, by comparing the ISO strings.
          return a->at("startedAt").get<std::string>() > b->at("startedAt").get<std::string>();
        });
        Json list = Json::array();
        for (const Json* m : all) list.push_back(summary_of(*m));
        answer = Json{{"meetings", list}, {"total", list.size()}};
      } else if (auto found = shared->meetings.find(id); found == shared->meetings.end()) {
        status = 404;
        answer = Json{{"message", "No such meeting."}, {"reason", "meeting-not-found"}};
      } else {
        Json& m = found->second;
        const Json body = Json::parse(r.body, nullptr, false);
        switch (call) {
          case MeetingCall::Get:
            if (auto left = shared->queued_reads.find(id); left != shared->queued_reads.end()) {
              // A rewrite sets the count to 1: the first read finds 1, lowers it to 0 and says
              // "queued", and the second finds 0, settles the status and removes the entry. A
              // polling page thus sees the notes change from one read to the next.
              if (left->second-- > 0) {
                m["notesStatus"] = "queued";
                m["notes"]["status"] = "queued";
              } else {
                m["notesStatus"] = m["notes"]["overview"].is_null() ? "empty" : "ready";
                m["notes"]["status"] = m["notesStatus"];
                shared->queued_reads.erase(left);
              }
            }
            answer = Json{{"meeting", m}};
            // Adds the turn, vyr and message counts, which the stored detail does not hold. It
            // comes after the status change above, so both parts agree.
            answer["meeting"].update(summary_of(m));
            break;
          case MeetingCall::Update:
            if (!body.is_object()) {
              status = 400;
              answer = Json{{"reason", "invalid"}};
              break;
            }
            if (body.contains("title")) m["title"] = body["title"];
            if (body.contains("speakerNames")) {
              m["speakerNames"] = body["speakerNames"];
              // Derived from the map just stored, which replaces the earlier names entirely.
              m["namedSpeakers"] = body["speakerNames"].size();
            }
            if (body.contains("speakerGroups")) m["speakerGroups"] = body["speakerGroups"];
            answer = Json{{"meeting", summary_of(m)}};
            break;
          case MeetingCall::Delete:
            // Ends the life of the meeting that m refers to, so neither m nor found may be used
            // after this. The answer stays an empty object.
            shared->meetings.erase(found);
            break;
          default:  // Notes
            if (m["status"] == "live") {
              status = 409;
              answer = Json{{"reason", "meeting-live"}};
            } else if (m["turns"].empty()) {
              status = 409;
              answer = Json{{"reason", "no-transcript"}};
            } else if (m["notesRewrites"].get<int>() >= 5) {
              status = 409;
              answer = Json{{"reason", "notes-limit"}};
            } else if (shared->queued_reads.contains(id)) {
              // The entry lasts until a read has settled the status, so a second rewrite before
              // that is refused.
              status = 409;
              answer = Json{{"reason", "notes-writing"}};
            } else {
              const Json instructions = body.is_object() && body.contains("instructions") ? body["instructions"] : Json();
              m["notesRewrites"] = m["notesRewrites"].get<int>() + 1;
              m["notes"] = written_notes(m, instructions);
              // The notes are already complete at this point. Only the status is set back to
              // "queued", and the count below decides how many reads see it so.
              m["notesStatus"] = "queued";
              m["notes"]["status"] = "queued";
              shared->queued_reads[id] = 1;
              status = 202;
            }
            break;
        }
      }
    }
    fix_status(status);
    out.respond(status, kJsonType, answer.dump());
  };
  server.on("GET", "/api/meetings", [library](const RecordedRequest& r, Exchange& out) {
    library(MeetingCall::List, r, out);
  });
  server.on("GET", std::string(kPrefix) + "*", [library](const RecordedRequest& r, Exchange& out) {
    library(MeetingCall::Get, r, out);
  });
  server.on("PATCH", std::string(kPrefix) + "*", [library](const RecordedRequest& r, Exchange& out) {
    library(MeetingCall::Update, r, out);
  });
  server.on("DELETE", std::string(kPrefix) + "*", [library](const RecordedRequest& r, Exchange& out) {
    library(MeetingCall::Delete, r, out);
  });
  server.on("POST", std::string(kPrefix) + "*", [saving, library](const RecordedRequest& r, Exchange& out) {
    // One wildcard POST route serves three calls, told apart by the end of the path. Notes goes to
    // the library handler, where a scripted reply replaces the state's answer, the other two to
    // saving.
    if (r.path.ends_with("/notes")) return library(MeetingCall::Notes, r, out);
    const bool end = r.path.size() > 4 && r.path.ends_with("/end");
    if (!end && !r.path.ends_with("/records")) {
      // Answered without take, so such a request does not show up in requests() or wait_for.
      out.respond(404, kJsonType, R"({"reason":"not-found"})");
      return;
    }
    saving(end ? MeetingCall::End : MeetingCall::Records, r, out);
  });
}

bool MeetingRoutes::store(const std::string& detail) {
  Json m = Json::parse(detail, nullptr, false);
  // Needs a JSON object with id and startedAt as strings, the two fields complete() can't supply.
  // Anything else returns false before the state is touched.
  if (!m.is_object() || !m.value("id", Json()).is_string() || !m.value("startedAt", Json()).is_string()) return false;
  complete(m);
  const std::string id = m["id"].get<std::string>();
  std::lock_guard lock(shared_->mutex);
  // A meeting already stored under this id is replaced.
  shared_->meetings[id] = std::move(m);
  return true;
}

std::string MeetingRoutes::stored(const std::string& id) const {
  std::lock_guard lock(shared_->mutex);
  const auto found = shared_->meetings.find(id);
  // An unknown id gives an empty string, which no stored meeting can give.
  return found == shared_->meetings.end() ? std::string() : found->second.dump();
}

void MeetingRoutes::script(MeetingCall call, std::vector<MeetingScript> replies) {
  std::lock_guard lock(shared_->mutex);
  auto& queue = shared_->scripts[call];
  // Appends, so replies still waiting from an earlier call are used first.
  queue.insert(queue.end(), replies.begin(), replies.end());
}

void MeetingRoutes::clear_script(MeetingCall call) {
  std::lock_guard lock(shared_->mutex);
  // Drops only the unused replies. Later calls are answered as if none had been scripted, and the
  // log is kept.
  shared_->scripts[call].clear();
}

std::vector<MeetingRequest> MeetingRoutes::requests(MeetingCall call) const {
  std::lock_guard lock(shared_->mutex);
  std::vector<MeetingRequest> out;
  for (const auto& r : shared_->seen) {
    if (r.call == call) out.push_back(r);
  }
  return out;
}

std::vector<std::string> MeetingRoutes::bodies(MeetingCall call) const {
  std::vector<std::string> out;
  // Moving out is fine because requests() returns copies. It also takes the lock itself, so this
  // method must not hold it.
  for (auto& r : requests(call)) out.push_back(std::move(r.body));
  return out;
}

bool MeetingRoutes::wait_for(MeetingCall call, std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(shared_->mutex);
  // Counts from the start of the log and not from this call, so it returns true at once when
  // enough requests are already there. On timeout it returns whether the count was reached by
  // then.
  return shared_->changed.wait_for(lock, limit, [&] {
    std::size_t n = 0;
    for (const auto& r : shared_->seen) n += r.call == call ? 1 : 0;
    return n >= count;
  });
}

}  // namespace olvarn::test_support
