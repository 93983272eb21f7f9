// The session against the stand-in providers: words and endpoints into SttEvents with their capture
// and send times, the stop flush, resuming after a drop without losing audio.
#include "support/session_harness.hpp"

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace olvarn::asr::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Protocol = ProviderStandIn::Protocol;

std::vector<const SttRecognition*> recognitions(const std::vector<SttEvent>& events, SttEventKind kind) {
  std::vector<const SttRecognition*> out;
  for (const auto& e : events) {
    if (e.kind() == kind) out.push_back(&std::get<SttRecognition>(e.item));
  }
  return out;
}

TEST(SttSessionSoniox, WordsBecomeFinalsWithCaptureAndSendTimesAndAStopFlushesEverything) {
  SessionHarness h(Protocol::Soniox);
  h.start();
  ASSERT_TRUE(h.wait_connections(1));
  ASSERT_TRUE(h.loop.until([&] { return h.provider.last().text_count() == 1; }));

  // The configuration message comes first, with the token and the session's settings.
  const auto config = nlohmann::json::parse(h.provider.last().texts()[0]);
  EXPECT_EQ(config["api_key"], "prov-token");
  EXPECT_EQ(config["model"], "stt-rt-v5");
  EXPECT_EQ(config["enable_speaker_diarization"], true);
  EXPECT_EQ(config["context"]["terms"], nlohmann::json::array({"Olvarn"}));
  EXPECT_EQ(h.status->phases(Speaker::Them), (std::vector<ChannelPhase>{ChannelPhase::Connecting, ChannelPhase::Streaming}));
  EXPECT_EQ(h.token_purposes(), std::vector<std::string>{"start"});
  const Instant connected = h.loop.clock.now();

  // A second of backlog goes out at twice real time: two frames per tick.
  h.feed(1000ms);
  h.run_for(500ms);
  ASSERT_TRUE(h.loop.until([&] { return h.provider.last().binary_count() >= 20; }));
  std::vector<std::uint64_t> expected;
  for (std::uint64_t ms = 0; ms < 1000; ms += 50) expected.push_back(ms);
  EXPECT_EQ(h.frame_starts(h.provider.last()), expected);

  h.provider.last().send_text(soniox_segment({{" hello", 0, 400}, {",", 400, 420}, {" world", 450, 900}}));
  ASSERT_TRUE(h.loop.until([&] { return h.engine.size() >= 1; }));
  const auto events = h.engine_events();
  const auto finals = recognitions(events, SttEventKind::Final);
  ASSERT_EQ(finals.size(), 1u);
  const SttRecognition& final = *finals[0];
  EXPECT_EQ(final.connection, 1u);
  EXPECT_EQ(final.channel, Speaker::Them);
  const auto& update = std::get<Final>(final.event).update;
  EXPECT_EQ(update.text, "hello, world");
  ASSERT_TRUE(final.timing && final.timing->start && final.timing->end);
  EXPECT_EQ(final.timing->audio_sent_ms, 1000u);
  EXPECT_EQ(final.timing->start->captured_at, h.audio_start);
  EXPECT_EQ(final.timing->end->captured_at, h.audio_start + 900ms);
  // Frame 0 went out as the audio arrived (on the idle credit of one), frames 1 and 2 on the next
  // tick, 50 ms later, and frame 18 eight ticks after that.
  EXPECT_EQ(final.timing->end->sent_at - final.timing->start->sent_at, 450ms);
  EXPECT_GE(final.timing->start->sent_at, connected);
  EXPECT_EQ(final.timing->first_frame_sent, final.timing->start->sent_at);

  // Stop: the rest of the audio, the zero-padded partial frame, 200 ms of silence, finalize, end.
  h.feed(130ms);  // six and a half more frames
  h.control->set(SttControl::Stop);
  ASSERT_TRUE(h.run_until_done());
  const WsPeer& peer = h.provider.last();
  const auto starts = h.frame_starts(peer);
  ASSERT_EQ(starts.size(), 23u);  // 20 + 2 whole frames + the padded partial one
  EXPECT_EQ(starts.back(), 1100u);
  EXPECT_EQ(h.silence_frames(peer), 4u);
  const auto texts = peer.texts();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[1], R"({"type":"finalize"})");
  EXPECT_EQ(texts[2], "");
  const auto flush = h.metrics->named("stt.flush");
  ASSERT_EQ(flush.size(), 1u);
  EXPECT_EQ(flush[0]["reason"], "stop");
  EXPECT_EQ(flush[0]["flushed_ms"], 150);
  EXPECT_EQ(flush[0]["dropped_ms"], 0);
  EXPECT_EQ(flush[0]["finalize_ok"], true);
  EXPECT_EQ(flush[0]["close_ok"], true);
  EXPECT_EQ(flush[0]["close_waited"], true);
  EXPECT_EQ(h.status->phase(Speaker::Them), ChannelPhase::Stopped);

  const auto tail = h.engine_events();
  ASSERT_FALSE(tail.empty());
  EXPECT_EQ(tail.back().kind(), SttEventKind::ConnectionEnded);
  const auto& ended = std::get<SttConnectionEnded>(tail.back().item);
  EXPECT_EQ(ended.end, ConnectionEnd::Stop);
  EXPECT_EQ(ended.connection, 1u);
  EXPECT_EQ(h.metrics->channel(Speaker::Them).audio_sent_ms, 1350u);  // 27 frames
  const std::string log = h.logs.text();
  EXPECT_THAT(log, HasSubstr("STT them: connected to soniox (start, token "));
  EXPECT_THAT(log, HasSubstr("STT them: flushed (stop, 150 ms sent, finalize true, close ok)"));
  EXPECT_THAT(log, HasSubstr("STT them: provider ended the session (1 s of audio)"));
}

// Feeds audio as it is captured: 100 ms at a time, with two ticks after each piece.
bool contiguous_from(const std::vector<std::uint64_t>& starts, std::uint64_t first, std::uint64_t end) {
  std::vector<std::uint64_t> expected;
  for (std::uint64_t ms = first; ms < end; ms += 50) expected.push_back(ms);
  return starts == expected;
}

TEST(SttSessionAssemblyAi, StreamsOnlyAfterBeginAndTurnsBecomeInterimsAndFinals) {
  SessionHarness h(Protocol::AssemblyAi, Speaker::You);
  h.provider.auto_begin = false;
  h.start();
  ASSERT_TRUE(h.wait_connections(1));
  EXPECT_EQ(h.provider.last().request.target,
            "/v3/ws?token=prov-token&sample_rate=16000&encoding=pcm_s16le&speech_model=universal-streaming-multilingual"
            "&inactivity_timeout=120&format_turns=true&include_partial_turns=true&session_heartbeat=true"
            "&keyterms_prompt=%5B%22Olvarn%22%5D");
  h.run_for(200ms);
  EXPECT_EQ(h.status->phases(Speaker::You), std::vector<ChannelPhase>{ChannelPhase::Connecting});
  EXPECT_TRUE(h.metrics->named("stt.begin").empty());

  h.provider.last().send_text(R"({"type":"Begin","id":"x","configuration":{"model":"u3-other"}})");
  ASSERT_TRUE(h.loop.until([&] { return h.status->phase(Speaker::You) == ChannelPhase::Streaming; }));
  const auto begin = h.metrics->named("stt.begin");
  ASSERT_EQ(begin.size(), 1u);
  EXPECT_EQ(begin[0].dump(), R"({"channel":"you","provider":"assemblyai","model":"u3-other"})");

  h.stream_for(1000ms);
  ASSERT_TRUE(h.loop.until([&] { return h.provider.last().binary_count() >= 20; }));
  EXPECT_TRUE(contiguous_from(h.frame_starts(h.provider.last()), 0, 1000));
  WsPeer& peer = h.provider.last();
  // The silence frames sent while no audio came count in the provider's timeline.
  std::uint64_t lead = 0;
  for (const auto& frame : peer.frames) {
    if (frame.kind != PeerFrame::Kind::Binary) continue;
    if (frame_start_ms(frame.payload)) break;
    lead += 50;
  }
  EXPECT_EQ(lead, 100u);  // the ticks at 150 ms and 200 ms without audio
  peer.send_text(R"({"type":"SpeechStarted","timestamp":80})");
  peer.send_text(assemblyai_turn(0, false, {{"hello", lead + 100, lead + 400, false}}, ""));
  peer.send_text(assemblyai_turn(0, true, {{"Hello", lead + 100, lead + 400}, {"world.", lead + 500, lead + 900}},
                                 "Hello world.", true));
  ASSERT_TRUE(h.loop.until([&] { return h.engine.size() >= 3; }));
  const auto events = h.engine_events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind(), SttEventKind::SpeechStarted);
  EXPECT_FALSE(std::get<SttRecognition>(events[0].item).timing.has_value());
  EXPECT_EQ(events[1].kind(), SttEventKind::Interim);
  ASSERT_EQ(events[2].kind(), SttEventKind::Final);
  const auto& final = std::get<SttRecognition>(events[2].item);
  EXPECT_EQ(std::get<Final>(final.event).update.text, "Hello world.");
  EXPECT_EQ(final.channel, Speaker::You);
  ASSERT_TRUE(final.timing && final.timing->start && final.timing->end);
  EXPECT_EQ(final.timing->start->captured_at, h.audio_start + 100ms);
  EXPECT_EQ(final.timing->end->captured_at, h.audio_start + 900ms);
  EXPECT_LT(final.timing->start->sent_at, final.timing->end->sent_at);

  // A quick stop sends no audio and no finalize: only the end of stream, then the close. Of four
  // frames fed, the first goes out as it arrives (the idle credit); the other three stay unsent.
  const std::size_t before = peer.binary_count();
  h.feed(200ms);
  const std::size_t binaries = peer.binary_count();
  EXPECT_EQ(binaries, before + 1);
  h.control->set(SttControl::QuickStop);
  ASSERT_TRUE(h.run_until_done(5s));
  EXPECT_EQ(peer.binary_count(), binaries);
  EXPECT_EQ(peer.texts(), std::vector<std::string>{R"({"type":"Terminate"})"});
  const auto flush = h.metrics->named("stt.flush");
  ASSERT_EQ(flush.size(), 1u);
  EXPECT_EQ(flush[0]["reason"], "quick_stop");
  EXPECT_EQ(flush[0]["flushed_ms"], 0);
  EXPECT_TRUE(flush[0]["finalize_ok"].is_null());
  EXPECT_EQ(flush[0]["close_ok"], true);
  const std::string log = h.logs.text();
  EXPECT_THAT(log, HasSubstr("STT you: the provider chose a different model"));
  EXPECT_THAT(log, HasSubstr("STT you: provider ended the session (1.5 s of audio)"));
  const auto termination = h.metrics->named("stt.termination");
  ASSERT_EQ(termination.size(), 1u);
  EXPECT_EQ(termination[0].dump(), R"({"channel":"you","audio_s":1.5,"session_s":2.0})");
}

TEST(SttSessionAssemblyAi, ADroppedConnectionResumesFromTheLastFinalWithoutLosingAudio) {
  SessionHarness h(Protocol::AssemblyAi);
  h.start();
  ASSERT_TRUE(h.wait_connections(1));
  h.stream_for(2000ms);
  ASSERT_TRUE(h.loop.until([&] { return h.provider.peer(0).binary_count() >= 40; }));
  ASSERT_TRUE(contiguous_from(h.frame_starts(h.provider.peer(0)), 0, 2000));
  h.provider.peer(0).send_text(assemblyai_turn(0, true, {{"One", 0, 400}, {"two.", 500, 1000}}, "One two.", true));
  ASSERT_TRUE(h.loop.until([&] { return h.engine.size() >= 1; }));
  h.provider.peer(0).drop();
  ASSERT_TRUE(h.loop.until([&] { return !h.metrics->named("stt.reconnect").empty(); }));

  // Audio keeps coming during the back-off and waits in the buffer.
  h.feed(200ms);
  const auto reconnect = h.metrics->named("stt.reconnect");
  EXPECT_EQ(reconnect[0].dump(),
            R"({"channel":"them","attempt":1,"delay_ms":500,"kind":"normal","resend_ms":1000,"backlog_ms":1000})");
  EXPECT_EQ(h.status->phase(Speaker::Them), ChannelPhase::Reconnecting);
  h.run_for(450ms);
  EXPECT_EQ(h.provider.upgraded(), 1u);
  h.run_for(100ms);
  ASSERT_TRUE(h.wait_connections(2));
  EXPECT_EQ(h.token_purposes(), (std::vector<std::string>{"start", "reconnect"}));

  // The frames after the last final word go again, then the audio that waited, nothing missing.
  h.stream_for(400ms);
  h.run_for(1000ms);
  EXPECT_TRUE(contiguous_from(h.frame_starts(h.provider.peer(1)), 1000, 2600));
  const auto ended = h.engine_events();
  ASSERT_GE(ended.size(), 2u);
  EXPECT_EQ(ended[1].kind(), SttEventKind::ConnectionEnded);
  EXPECT_EQ(std::get<SttConnectionEnded>(ended[1].item).end, ConnectionEnd::Disconnect);
  const auto connect = h.metrics->named("stt.connect");
  ASSERT_EQ(connect.size(), 2u);
  EXPECT_EQ(connect[1]["purpose"], "reconnect");
  EXPECT_EQ(connect[1]["attempt"], 1);
  EXPECT_EQ(connect[1]["resend_ms"], 1000);
  EXPECT_THAT(h.logs.text(), HasSubstr("STT them: connection lost (connection_lost)"));
}

// The audio frames a peer received, with their capture millisecond and arrival.
std::vector<std::pair<std::uint64_t, Instant>> audio_arrivals(const WsPeer& peer) {
  std::vector<std::pair<std::uint64_t, Instant>> out;
  for (const auto& frame : peer.frames) {
    if (frame.kind != PeerFrame::Kind::Binary) continue;
    if (auto ms = frame_start_ms(frame.payload)) out.emplace_back(*ms, frame.received_at);
  }
  return out;
}

TEST(SttSessionSend, AWholeFrameGoesOutWhenTheCaptureCompletesItAndTheNextOneWaitsForTheTicksCredit) {
  for (const Protocol protocol : {Protocol::Soniox, Protocol::AssemblyAi}) {
    SCOPED_TRACE(protocol == Protocol::Soniox ? "soniox" : "assemblyai");
    SessionHarness h(protocol);
    h.provider.server.set_clock(h.loop.clock);
    h.start();
    ASSERT_TRUE(h.wait_connections(1));
    h.run_for(200ms);                 // the ticks fall on multiples of 50 ms from the connect
    h.loop.advance(20ms);             // between two ticks
    const Instant fed_at = h.loop.clock.now();
    h.feed(60ms);                     // one whole frame and 10 ms more
    const WsPeer& peer = h.provider.last();
    ASSERT_EQ(audio_arrivals(peer).size(), 1u);
    EXPECT_EQ(audio_arrivals(peer)[0], std::make_pair(std::uint64_t{0}, fed_at));
    h.feed(40ms);                     // the second whole frame, with the credit spent
    EXPECT_EQ(audio_arrivals(peer).size(), 1u);
    h.run_for(30ms, 30ms);            // the next tick
    ASSERT_EQ(audio_arrivals(peer).size(), 2u);
    EXPECT_EQ(audio_arrivals(peer)[1], std::make_pair(std::uint64_t{50}, fed_at + 30ms));
  }
}

TEST(SttSessionFlush, AStopSendsAtMostFourSecondsAtTheProvidersPaceAndCountsTheRest) {
  SessionHarness h(Protocol::AssemblyAi);
  h.start();
  ASSERT_TRUE(h.wait_connections(1));
  h.provider.open_turn = 3;  // the stand-in ends turn 3 when asked to finalize
  h.provider.last().send_text(assemblyai_turn(3, false, {{"so", 0, 100, false}}, ""));
  h.loop.settle();
  h.feed(6000ms);  // 120 frames: the first goes out as it arrives, 119 wait when the stop comes
  h.control->set(SttControl::Stop);
  ASSERT_TRUE(h.run_until_done(10s));
  const auto flush = h.metrics->named("stt.flush");
  ASSERT_EQ(flush.size(), 1u);
  // 39 frames over the 4 s backlog go first; then one frame every 1/24 s for 2 s; the rest is dropped.
  EXPECT_EQ(flush[0]["flushed_ms"], 2400);
  EXPECT_EQ(flush[0]["dropped_ms"], 3550);
  EXPECT_EQ(flush[0]["finalize_ok"], true);  // the open turn's final arrived
  EXPECT_EQ(flush[0]["close_ok"], true);
  const auto starts = h.frame_starts(h.provider.last());
  ASSERT_EQ(starts.size(), 49u);
  EXPECT_EQ(starts[0], 0u);
  EXPECT_EQ(starts[1], 2000u);
  EXPECT_EQ(starts.back(), 4350u);
  EXPECT_EQ(h.provider.last().texts(),
            (std::vector<std::string>{R"({"type":"ForceEndpoint"})", R"({"type":"Terminate"})"}));
  const auto events = h.engine_events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[events.size() - 2].kind(), SttEventKind::Final);  // the turn's final, served while flushing
}

TEST(SttSessionFlush, FinalizeWaits) {
  struct Case {
    const char* name;
    Protocol protocol;
    bool answer;          // the stand-in confirms the finalize
    bool open_turn;       // AssemblyAI: a turn is open
    bool finalize_ok;
    std::uint64_t finalize_ms;
  };
  const Case cases[] = {
      {"soniox confirmed", Protocol::Soniox, true, false, true, 0},
      {"soniox never confirmed", Protocol::Soniox, false, false, false, 2500},
      {"assemblyai quiet", Protocol::AssemblyAi, false, false, true, 700},
      {"assemblyai turn never ends", Protocol::AssemblyAi, false, true, false, 2500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHarness h(c.protocol);
    h.provider.auto_finalize = c.answer;
    h.start();
    ASSERT_TRUE(h.wait_connections(1));
    if (c.open_turn) h.provider.last().send_text(assemblyai_turn(1, false, {{"so", 0, 100, false}}, ""));
    h.loop.settle();
    h.control->set(SttControl::Stop);
    ASSERT_TRUE(h.run_until_done(10s));
    const auto flush = h.metrics->named("stt.flush");
    ASSERT_EQ(flush.size(), 1u);
    EXPECT_EQ(flush[0]["finalize_ok"], c.finalize_ok);
    // Time moves in 25 ms steps here and the stand-in's answers travel over real sockets, so a
    // wait ends a few steps after its condition at most.
    const auto finalize_ms = flush[0]["finalize_ms"].get<std::uint64_t>();
    EXPECT_GE(finalize_ms, c.finalize_ms);
    EXPECT_LE(finalize_ms, c.finalize_ms + 100);
  }
}

TEST(SttSessionFlush, ARotationWithAConfirmedFinalizeDoesNotWaitForTheProviderToEnd) {
  SessionHarness h(Protocol::Soniox);
  h.provider.auto_finish = false;  // the provider would never end the session by itself
  h.lease = 60;
  h.start();
  ASSERT_TRUE(h.wait_connections(1));
  h.run_for(21s, 500ms);
  ASSERT_TRUE(h.wait_connections(2));
  h.run_for(1s);
  const auto flush = h.metrics->named("stt.flush");
  ASSERT_EQ(flush.size(), 1u);
  EXPECT_EQ(flush[0]["reason"], "rotate");
  EXPECT_EQ(flush[0]["close_waited"], false);
  EXPECT_TRUE(flush[0]["close_ms"].is_null());
  EXPECT_THAT(h.logs.text(), HasSubstr("STT them: flushed (rotate, 0 ms sent, finalize true, close not awaited)"));
}

TEST(SttSessionSoniox, ProcessedAudioReportsTheProviderLagAtMostEveryFiveSeconds) {
  SessionHarness h(Protocol::Soniox);
  h.start();
  ASSERT_TRUE(h.wait_connections(1));
  h.stream_for(5000ms);
  ASSERT_TRUE(h.loop.until([&] { return h.provider.last().binary_count() >= 100; }));
  h.provider.last().send_text(soniox_tokens({}, 4200));
  h.provider.last().send_text(soniox_tokens({}, 4300));  // within 5 s of the first: not reported
  h.loop.settle();
  const auto lag = h.metrics->named("stt.proc_lag");
  ASSERT_EQ(lag.size(), 1u);
  EXPECT_EQ(lag[0]["lag_ms"], 800);  // 5000 ms sent, 4200 ms processed
  EXPECT_EQ(h.metrics->channel(Speaker::Them).lag_count, 1u);
  EXPECT_EQ(h.metrics->channel(Speaker::Them).lag_sum, 800u);
}

}  // namespace
}  // namespace olvarn::asr::testing
