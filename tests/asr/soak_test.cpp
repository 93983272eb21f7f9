// Three hours of one speech-to-text session on the virtual clock, while the stand-in provider ends
// its connections at random (seeded) moments, by dropping them or closing them with each close
// code the session reconnects after, and answers late: the token route, Begin and every final are
// delayed. Every sample captured before the last final reaches the provider exactly once across the
// connections, in order and unchanged, and the session ends cleanly at the stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/session_harness.hpp"

namespace {

using namespace olvarn;
using namespace olvarn::asr;
using namespace olvarn::asr::testing;
using namespace std::chrono_literals;
using Protocol = ProviderStandIn::Protocol;

constexpr std::uint64_t kFrameSamples = 800;  // 50 ms at 16 kHz

// Sample j of the capture: its frame's number, low 14 bits in even samples and high bits in odd
// ones, never zero (so no frame reads as silence). Any sample moved, lost or doubled shows.
std::int16_t soak_sample(std::uint64_t j) {
  const std::uint64_t frame = j / kFrameSamples;
  const std::uint64_t part = j % 2 == 0 ? frame & 0x3FFF : (frame >> 14) & 0x3FFF;
  return static_cast<std::int16_t>(1 + part);
}

// The frame number a binary frame carries, after checking every one of its samples; none for
// silence; -1 (as a failure) for anything else.
std::optional<std::int64_t> read_frame(const std::string& payload) {
  if (std::all_of(payload.begin(), payload.end(), [](char c) { return c == 0; })) return std::nullopt;
  if (payload.size() != kFrameSamples * 2) return -1;
  auto sample = [&](std::size_t i) {
    return static_cast<std::int16_t>(static_cast<std::uint8_t>(payload[2 * i]) |
                                     (static_cast<std::uint8_t>(payload[2 * i + 1]) << 8));
  };
  const auto frame = static_cast<std::uint64_t>(sample(0) - 1) | (static_cast<std::uint64_t>(sample(1) - 1) << 14);
  for (std::size_t i = 0; i < kFrameSamples; ++i) {
    if (sample(i) != soak_sample(frame * kFrameSamples + i)) return -1;
  }
  return static_cast<std::int64_t>(frame);
}

// How the stand-in ends a connection: a dropped TCP connection, or a close frame with a code.
using Ending = std::optional<std::uint16_t>;

struct Connection {
  WsPeer* peer = nullptr;
  std::vector<std::int64_t> frames;     // frame numbers in arrival order (silence left out)
  std::vector<std::uint64_t> ends_ms;   // provider ms at the end of each of those frames
  std::uint64_t received_ms = 0;        // audio the provider has, silence included
  std::uint64_t confirmed_ms = 0;       // the end of the last final word sent
  std::uint32_t turn = 0;
  Instant ends_at;                      // when the stand-in ends it
  Ending ending;
  bool begun = false;
  bool ended = false;                   // by the stand-in
  bool malformed = false;
};

struct PendingFinal {
  Instant due;
  std::size_t connection;
  std::uint64_t end_ms;
};

TEST(SttSoak, ThreeHoursOfRandomDropsAndClosesLoseAndRepeatNoSample) {
  std::mt19937 random(19);
  auto uniform = [&](std::int64_t lo, std::int64_t hi) {
    return std::uniform_int_distribution<std::int64_t>(lo, hi)(random);
  };

  SessionHarness h(Protocol::AssemblyAi);
  h.provider.auto_begin = false;     // Begin comes late, from the loop below
  h.provider.auto_finalize = false;  // the loop answers a finalize with a final of all received audio
  h.expires_in = 300;
  h.token_answer = [&](const SeenRequest&) {
    HttpAnswer answer{200, token_reply("assemblyai", std::nullopt, h.expires_in)};
    answer.delay = std::chrono::milliseconds(uniform(0, 500));
    return answer;
  };

  // Every ending the session reconnects after, in a shuffled round, again and again. (1008 after
  // Begin is a refusal of the credentials and ends the session; it is tested on its own.)
  const std::vector<Ending> endings{std::nullopt, 1000, 1001, 1011, 3005, 3006, 3007, 3008, 3009, 4000};
  std::deque<Ending> round;
  std::vector<Ending> used;

  std::vector<Connection> connections;
  std::vector<PendingFinal> finals;
  std::uint64_t samples = 0;
  const auto start = h.loop.clock.now();
  h.audio_start = start;

  auto push_audio = [&](std::chrono::milliseconds d) {
    for (std::int64_t c = 0; c < d.count() / 20; ++c) {
      audio::AudioChunk chunk;
      chunk.samples.resize(320);
      for (std::size_t i = 0; i < 320; ++i) chunk.samples[i] = soak_sample(samples + i);
      chunk.captured_at = start + std::chrono::microseconds(samples * 1'000'000 / 16'000);
      samples += 320;
      ASSERT_EQ(h.capture->try_send(std::move(chunk)), runtime::PushResult::Queued);
    }
  };

  // A final of every frame the connection has.
  auto finalize_all = [](Connection& c) {
    if (c.received_ms <= c.confirmed_ms) return;
    c.peer->send_text(assemblyai_turn(c.turn++, true, {{"all", c.confirmed_ms, c.received_ms}}, "All.", true));
    c.confirmed_ms = c.received_ms;
  };

  // Reads what each connection received since the last look and answers its finalize.
  auto look = [&](Instant now) {
    for (std::size_t i = connections.size(); i < h.provider.server.peers().size(); ++i) {
      WsPeer& peer = h.provider.peer(i);
      Connection c;
      c.peer = &peer;
      // At least a minute: after a back-off the session catches up at 1.2 times real time, and the
      // buffer holds 10 s, so endings closer together would make it drop audio by design.
      c.ends_at = now + std::chrono::seconds(uniform(60, 900));
      if (round.empty()) {
        round.assign(endings.begin(), endings.end());
        std::shuffle(round.begin(), round.end(), random);
      }
      c.ending = round.front();
      round.pop_front();
      connections.push_back(c);
    }
    for (std::size_t i = 0; i < connections.size(); ++i) {
      Connection& c = connections[i];
      if (!c.peer->upgraded) continue;
      if (!c.begun && !c.ended) {
        c.begun = true;
        // Begin after up to half a second.
        finals.push_back(PendingFinal{now + std::chrono::milliseconds(uniform(0, 500)), i, UINT64_MAX});
      }
      // Three hours of frames would hold a third of a gigabyte: each is read once, then let go.
      for (const PeerFrame& frame : c.peer->frames) {
        if (frame.kind == PeerFrame::Kind::Text) {
          if (frame.payload == R"({"type":"ForceEndpoint"})" && !c.ended) finalize_all(c);
          continue;
        }
        if (frame.kind != PeerFrame::Kind::Binary) continue;
        c.received_ms += frame.payload.size() / 32;  // 16 samples of 2 bytes a millisecond
        const auto number = read_frame(frame.payload);
        if (!number) continue;
        if (*number < 0) c.malformed = true;
        c.frames.push_back(*number);
        c.ends_ms.push_back(c.received_ms);
      }
      c.peer->frames.clear();
    }
  };

  h.start();
  const auto stop_at = start + 3h;
  for (Instant now = start; now < stop_at; now = h.loop.clock.now()) {
    push_audio(100ms);
    // Every step is settled, so a connection being made (token, handshake, Begin) takes no virtual
    // time however busy the machine is.
    h.loop.advance(100ms);
    if ((now - start) % 1s != 0s) continue;
    now = h.loop.clock.now();
    look(now);
    // Now and then a final of what a connection has so far, answered after up to a second.
    for (std::size_t i = 0; i < connections.size(); ++i) {
      const Connection& c = connections[i];
      if (c.begun && !c.ended && c.received_ms > c.confirmed_ms && uniform(0, 1) == 0) {
        finals.push_back(PendingFinal{now + std::chrono::milliseconds(uniform(0, 1000)), i, c.received_ms});
      }
    }
    for (auto it = finals.begin(); it != finals.end();) {
      Connection& c = connections[it->connection];
      if (it->due > now) {
        ++it;
        continue;
      }
      if (!c.ended && !c.peer->ended) {
        if (it->end_ms == UINT64_MAX) {
          c.peer->send_text(nlohmann::json{{"type", "Begin"}, {"id", "s-" + std::to_string(it->connection)},
                                           {"expires_at", 1700000000},
                                           {"configuration", {{"model", h.provider.begin_model}}}}
                                .dump());
        } else if (it->end_ms > c.confirmed_ms) {
          c.peer->send_text(assemblyai_turn(c.turn++, true, {{"so", c.confirmed_ms, it->end_ms}}, "So.", true));
          c.confirmed_ms = it->end_ms;
        }
      }
      it = finals.erase(it);
    }
    // The connection's moment has come: the session reads everything sent before, then the end.
    for (Connection& c : connections) {
      if (c.ended || !c.peer->upgraded || c.peer->ended || now < c.ends_at) continue;
      // Too many sessions: the session waits 5 to 6 s before it tries again, and the buffer holds
      // 10 s, so this provider finalizes what it has before it refuses the session.
      if (c.ending == std::optional<std::uint16_t>(3009)) finalize_all(c);
      h.loop.settle();
      c.ended = true;
      used.push_back(c.ending);
      if (c.ending) {
        c.peer->send_close(*c.ending);
      } else {
        c.peer->drop();
      }
    }
  }

  // The capture ends; the session sends what it still holds, at its pace. Then the stop: the last
  // connection is asked to finalize, answers with all it has, and terminates.
  h.run_for(3s, 100ms);
  look(h.loop.clock.now());
  h.control->set(SttControl::Stop);
  for (int i = 0; i < 200 && !h.done; ++i) {
    h.run_for(50ms);
    look(h.loop.clock.now());
  }
  ASSERT_TRUE(h.done) << "the session did not end after the stop";
  EXPECT_TRUE(h.loop.failures.empty());

  // Every ending was met at least once, and the buffer never had to drop audio.
  for (const Ending& e : endings) {
    EXPECT_NE(std::find(used.begin(), used.end(), e), used.end()) << "never ended by " << (e ? *e : 0);
  }
  ASSERT_GE(connections.size(), 12U);
  EXPECT_EQ(h.metrics->channel(Speaker::Them).dropped_samples, 0U);

  // What each connection's finals covered, in connection order, is every frame from the first to
  // the last final's end once, in order; nothing a final covered is sent again later.
  std::vector<std::int64_t> confirmed;
  std::int64_t covered_before = -1;
  for (std::size_t k = 0; k < connections.size(); ++k) {
    const Connection& c = connections[k];
    SCOPED_TRACE("connection " + std::to_string(k + 1));
    EXPECT_FALSE(c.malformed) << "a frame arrived changed or cut";
    SCOPED_TRACE("ended by " + (c.ending ? std::to_string(*c.ending) : std::string("a drop")) + ", " +
                 std::to_string(c.frames.size()) + " frames from " +
                 (c.frames.empty() ? std::string("-") : std::to_string(c.frames.front())) + ", received " +
                 std::to_string(c.received_ms) + " ms, confirmed " + std::to_string(c.confirmed_ms) + " ms");
    for (std::size_t i = 0; i < c.frames.size(); ++i) {
      if (c.frames[i] <= covered_before) {
        ADD_FAILURE() << "frame " << c.frames[i] << " was sent again after its final";
        break;
      }
    }
    for (std::size_t i = 0; i < c.frames.size(); ++i) {
      if (c.ends_ms[i] <= c.confirmed_ms) confirmed.push_back(c.frames[i]);
    }
    if (!confirmed.empty()) covered_before = confirmed.back();
    if (std::getenv("SOAK_DUMP") != nullptr && !c.frames.empty()) {
      std::printf("conn %zu ending %d frames %lld..%lld confirmed-to %lld received %llu confirmed %llu\n", k + 1,
                  c.ending ? *c.ending : 0, static_cast<long long>(c.frames.front()),
                  static_cast<long long>(c.frames.back()), static_cast<long long>(covered_before),
                  static_cast<unsigned long long>(c.received_ms), static_cast<unsigned long long>(c.confirmed_ms));
    }
  }
  // SOAK_DUMP=1: one line per connection (above) and the session's connect metrics, to follow a failure.
  if (std::getenv("SOAK_DUMP") != nullptr) {
    for (const char* name : {"stt.reconnect", "stt.connect", "stt.flush"}) {
      for (const auto& line : h.metrics->named(name)) std::printf("%s %s\n", name, line.dump().c_str());
    }
  }
  const auto fed_frames = static_cast<std::int64_t>(samples / kFrameSamples);
  EXPECT_EQ(static_cast<std::int64_t>(confirmed.size()), fed_frames);
  for (std::int64_t i = 0; i < std::min(fed_frames, static_cast<std::int64_t>(confirmed.size())); ++i) {
    if (confirmed[static_cast<std::size_t>(i)] != i) {
      ADD_FAILURE() << "frame " << i << " is missing or repeated (found " << confirmed[static_cast<std::size_t>(i)]
                    << ")";
      break;
    }
  }

  // The stop's flush finalized and closed the last connection.
  const auto flush = h.metrics->named("stt.flush");
  ASSERT_FALSE(flush.empty());
  EXPECT_EQ(flush.back()["finalize_ok"], true);
  EXPECT_EQ(flush.back()["close_ok"], true);
}

}  // namespace
