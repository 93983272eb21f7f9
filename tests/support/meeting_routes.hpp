// The meeting endpoints of the stand-in server: POST "/api/meetings" (create), POST
// "/api/meetings/<id>/records" (an increment) and POST "/api/meetings/<id>/end" (finish), with
// scripted statuses, bodies and delays per kind, and success when nothing is scripted.
//
//   MeetingRoutes meetings(server);                        // created meetings get fresh ids
//   meetings.script(MeetingCall::Records, {answer(500), answer(500)});  // the next two fail
//   meetings.script(MeetingCall::Create, {answer(200, "", 100ms)});     // a slow create
//   meetings.script(MeetingCall::End, {answer_retry_after(429, "30")});  // come back in 30 s
//   auto sent = meetings.bodies(MeetingCall::Records);     // every increment body, in order
//
// It also keeps the saved meetings the Meetings pages read: GET "/api/meetings" (the summaries,
// newest first, and the total), GET, PATCH and DELETE "/api/meetings/<id>", and POST
// "/api/meetings/<id>/notes" (a rewrite: the notes read "queued" once, then "ready"). A meeting the
// program creates, fills with records and ends is kept there too, and `store` adds one in the
// server's detail format. Requests without a script are answered from that state.
//
// Thread safety: any thread; the routes run on the server's connection threads.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/stand_in_server.hpp"

namespace olvarn::test_support {

enum class MeetingCall { Create, Records, End, List, Get, Update, Delete, Notes };

struct MeetingScript {
  int status = 200;
  std::string body;  // empty: the default body of the call ({"meeting":{"id":…}} for a create)
  std::chrono::milliseconds delay{0};  // before the reply
  StandInHeaders headers = {};         // sent after Content-Type
};

// A scripted reply (a short form of the aggregate).
[[nodiscard]] inline MeetingScript answer(int status, std::string body = {},
                                          std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
  return MeetingScript{status, std::move(body), delay};
}
// A scripted refusal that names when to come back: a Retry-After header with `retry_after`.
[[nodiscard]] inline MeetingScript answer_retry_after(int status, std::string retry_after) {
  return MeetingScript{status, {}, std::chrono::milliseconds(0), {{"Retry-After", std::move(retry_after)}}};
}

// One request that reached the meeting routes.
struct MeetingRequest {
  MeetingCall call = MeetingCall::Create;
  std::string meeting_id;  // empty for a create
  std::string authorization;
  std::string body;
  int status = 0;  // what was answered
};

class MeetingRoutes {
 public:
  explicit MeetingRoutes(StandInServer& server);

  // Appends replies for the next calls of this kind; after them, calls succeed again.
  void script(MeetingCall call, std::vector<MeetingScript> replies);
  // Drops the replies still scripted for this kind: its next calls succeed (a server back up).
  void clear_script(MeetingCall call);
  // Every request of this kind, in arrival order.
  [[nodiscard]] std::vector<MeetingRequest> requests(MeetingCall call) const;
  [[nodiscard]] std::vector<std::string> bodies(MeetingCall call) const;
  // Waits until at least `count` requests of this kind arrived; false after `limit`.
  bool wait_for(MeetingCall call, std::size_t count, std::chrono::milliseconds limit) const;

  // Keeps a meeting given in the server's detail format (JSON text with at least "id" and
  // "startedAt"); missing fields get an ended meeting's defaults. False when it is not an object.
  bool store(const std::string& detail);
  // The kept meeting's detail as JSON text, or empty when there is none with that id.
  [[nodiscard]] std::string stored(const std::string& id) const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace olvarn::test_support
