#include "support/meeting_routes.hpp"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>

namespace olvarn::test_support {

struct MeetingRoutes::Shared {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::map<MeetingCall, std::deque<MeetingScript>> scripts;
  std::vector<MeetingRequest> seen;
  unsigned next_id = 1;
};

namespace {

constexpr std::string_view kPrefix = "/api/meetings/";

std::string make_id(unsigned n) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "00000000-0000-4000-8000-%012x", n);
  return buffer;
}

}  // namespace

MeetingRoutes::MeetingRoutes(StandInServer& server) : shared_(std::make_shared<Shared>()) {
  auto handle = [shared = shared_](MeetingCall call, const RecordedRequest& request, Exchange& out) {
    MeetingScript reply;
    MeetingRequest seen{call, "", request.header("Authorization").value_or(""), request.body, 0};
    if (call != MeetingCall::Create) {
      const std::string rest = request.path.substr(kPrefix.size());
      seen.meeting_id = rest.substr(0, rest.find('/'));
    }
    {
      std::lock_guard lock(shared->mutex);
      auto& queue = shared->scripts[call];
      if (!queue.empty()) {
        reply = queue.front();
        queue.pop_front();
      }
      if (reply.body.empty()) {
        reply.body = call == MeetingCall::Create && reply.status < 300
                         ? R"({"meeting":{"id":")" + make_id(shared->next_id++) + R"("}})"
                         : "{}";
      }
      seen.status = reply.status;
      shared->seen.push_back(seen);
    }
    shared->changed.notify_all();
    if (reply.delay.count() > 0 && !out.pause(reply.delay)) return;
    out.respond(reply.status, {{"Content-Type", "application/json"}}, reply.body);
  };
  server.on("POST", "/api/meetings", [handle](const RecordedRequest& r, Exchange& out) {
    handle(MeetingCall::Create, r, out);
  });
  server.on("POST", std::string(kPrefix) + "*", [handle](const RecordedRequest& r, Exchange& out) {
    const bool end = r.path.size() > 4 && r.path.ends_with("/end");
    if (!end && !r.path.ends_with("/records")) {
      out.respond(404, {{"Content-Type", "application/json"}}, R"({"reason":"not-found"})");
      return;
    }
    handle(end ? MeetingCall::End : MeetingCall::Records, r, out);
  });
}

void MeetingRoutes::script(MeetingCall call, std::vector<MeetingScript> replies) {
  std::lock_guard lock(shared_->mutex);
  auto& queue = shared_->scripts[call];
  queue.insert(queue.end(), replies.begin(), replies.end());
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
  for (auto& r : requests(call)) out.push_back(std::move(r.body));
  return out;
}

bool MeetingRoutes::wait_for(MeetingCall call, std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(shared_->mutex);
  return shared_->changed.wait_for(lock, limit, [&] {
    std::size_t n = 0;
    for (const auto& r : shared_->seen) n += r.call == call ? 1 : 0;
    return n >= count;
  });
}

}  // namespace olvarn::test_support
