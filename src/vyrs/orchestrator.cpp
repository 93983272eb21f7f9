/*
 * Decides from transcript turns, user commands, timers and request updates when a question is sent
 * out and what its card shows. handle_vyr_input wraps each input in a Step, which changes the
 * shared VyrOrchestrator state and returns a list of effects (start, abort, emit, log, reply)
 * instead of carrying them out. A finished turn builds a pending candidate, tick_work lets it
 * settle, fire_vyr_request gates it and begin_vyr_request puts it in the single in-flight slot,
 * whose updates then drive the card. Time moves only when an input is handled, so the caller has
 * to send one by next_vyr_deadline.
 */
#include "vyrs/orchestrator.hpp"

#include "transcript/text.hpp"
#include "vyrs/lexicon.hpp"

#include <algorithm>

namespace olvarn::vyrs {

namespace text = transcript::text;

namespace {

// Stops at zero instead of wrapping, since the times are unsigned and turns can overlap:
// clamped_sub(5, 8) is 0, not a huge gap.
std::uint64_t clamped_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

bool contains(const std::vector<std::string>& list, std::string_view id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

std::string mode_word(VyrMode mode) { return std::string(word(mode)); }

// A card held in superseded_card still has one of these states although no request runs for it,
// which lets cancel_vyr end it later.
bool is_running_status(VyrCardStatus status) {
  return status == VyrCardStatus::Detecting || status == VyrCardStatus::Answering;
}

// Whether the last sentence of a turn ends in a tag question ("..., right?", "..., di ba").
bool ends_in_tag_question(std::string_view turn_text) {
  const std::string normalized = normalize_turn_text(turn_text);
  const std::vector<Sentence> sentences = split_sentences(normalized);
  if (sentences.empty()) return false;
  const Sentence& last = sentences.back();
  // Tests just the part after the last comma, or the whole sentence when it has none: "It ships
  // Friday, right?" is judged by "right".
  const std::size_t comma = last.text.rfind(',');
  const std::string_view part = comma == std::string::npos ? std::string_view(last.text)
                                                           : std::string_view(last.text).substr(comma + 1);
  const AnalyzedSentence s = analyze_sentence(part);
  // The question mark is read from the whole sentence. Without one, the part must also contain a
  // phrase from kTagParticles.
  return is_tag_phrase(s) && (last.has_question_mark || contains_phrase(s, kTagParticles));
}

// One run of the step: the state, the time and the effects pushed so far.
class Step {
 public:
  // The time is fixed for the whole step, so everything stamped or compared within one input
  // agrees.
  Step(VyrOrchestrator& state, std::uint64_t now) : s_(state), now_(now) {}

  // Handles the input first and the due timers second, so an input that arrives exactly at a
  // deadline can still change the candidate before it fires. The status comes last because both
  // may have changed it, and it is emitted only when it differs from the last one sent.
  std::vector<VyrEffect> run(VyrInput input) {
    std::visit([this](auto& in) { handle(in); }, input);
    if (!s_.stopped) tick_work();
    VyrStatus status = vyr_status(s_, now_);
    if (!s_.last_status || *s_.last_status != status) {
      log(StatusRecord{std::string(word(status.state)), status.auto_, std::string(word(status.detection_mode)),
                       status.reason, status.limit ? std::optional<std::string>(status.limit->reason) : std::nullopt});
      effects_.emplace_back(EmitStatus{status});
      s_.last_status = std::move(status);
    }
    return std::move(effects_);
  }

 private:
  const VyrConfig& config() const { return s_.config; }

  void log(LifecycleRecord record) { effects_.emplace_back(LogRecord{std::move(record)}); }

  // The pointer refers into card_ring and goes stale once an entry is erased, so callers must not
  // keep it across cancel_vyr or prune_cards.
  VyrCardEntry* card(std::string_view vyr_id) {
    const auto at = find_vyr(s_, vyr_id);
    return at ? &s_.card_ring[*at] : nullptr;
  }

  // ---- cards

  std::string create_vyr(VyrMode mode, bool visible, const FireRequest& fire) {
    // The sequence is raised first and joined with the loop generation: in generation 2, the third
    // card gets "vyr-2-3". The id is returned as a copy, so it outlives later changes to the ring.
    ++s_.card_sequence;
    VyrCardEntry entry;
    entry.vyr_id = "vyr-" + std::to_string(s_.loop_generation) + "-" + std::to_string(s_.card_sequence);
    entry.mode = mode;
    entry.visible = visible;
    entry.trigger_turn_ids = fire.turn_ids;
    entry.question_end_ms = fire.question_end_ms;
    entry.created_at_ms = now_;
    entry.requested_at_ms = now_;
    s_.card_ring.push_back(std::move(entry));
    return s_.card_ring.back().vyr_id;
  }

  // The counter is shared by all cards, so revisions rise across cards and not by one per card.
  // Clearing dirty here means that any emission also covers the answer text held back by the
  // throttle.
  void emit_card(VyrCardEntry& entry) {
    ++s_.emission_counter;
    entry.dirty = false;
    entry.last_emitted_at_ms = now_;
    effects_.emplace_back(EmitVyr{vyr_record(entry, s_.epoch_ms, s_.emission_counter, now_)});
  }

  // Acts only on a detecting or answering card, so a finished card keeps its state and calling
  // twice is harmless. A visible card stays in the ring as cancelled and is emitted; a hidden one
  // is erased without an emission. It does not abort the request: callers do that first. The erase
  // invalidates references and positions into the ring.
  void cancel_vyr(const std::string& vyr_id, CancelReason reason) {
    const auto at = find_vyr(s_, vyr_id);
    if (!at) return;
    VyrCardEntry& entry = s_.card_ring[*at];
    if (!is_running_status(entry.status)) return;
    log(CancelledRecord{entry.vyr_id, mode_word(entry.mode), std::string(word(reason)), entry.visible, entry.answer_units});
    if (entry.visible) {
      entry.status = VyrCardStatus::Cancelled;
      entry.cancel_reason = reason;
      emit_card(entry);
    } else {
      s_.card_ring.erase(s_.card_ring.begin() + static_cast<std::ptrdiff_t>(*at));
    }
  }

  void prune_cards() {
    auto visible = static_cast<std::uint64_t>(
        std::count_if(s_.card_ring.begin(), s_.card_ring.end(), [](const VyrCardEntry& c) { return c.visible; }));
    while (visible > config().max_visible_cards) {
      // Takes the oldest entry that is neither running nor held for a restart, as both are looked
      // up by id later. With a limit of 3, four visible cards and the oldest in flight, the second
      // oldest goes.
      const auto it = std::find_if(s_.card_ring.begin(), s_.card_ring.end(), [&](const VyrCardEntry& c) {
        return !(s_.in_flight && s_.in_flight->vyr_id == c.vyr_id) &&
               !(s_.superseded_card && s_.superseded_card->vyr_id == c.vyr_id);
      });
      // Only protected cards are left, so the ring stays over the limit until a later call.
      if (it == s_.card_ring.end()) return;
      if (it->visible) --visible;
      s_.card_ring.erase(it);
    }
  }

  // Clears the running request and pushes its abort; returns what it was.
  InFlightRequest abort_running() {
    InFlightRequest running = take_running();
    effects_.emplace_back(AbortRequest{running.request_id});
    return running;
  }

  // ---- candidates

  std::optional<FireRequest> take_pending(FireReason reason) {
    if (!s_.pending) return std::nullopt;
    PendingCandidate c = std::move(*s_.pending);
    s_.pending.reset();
    // A restored candidate already went out once with the same turns. It is cleared but yields no
    // request unless a new turn joined it, which resets the flag.
    if (c.restored) return std::nullopt;
    return FireRequest{std::move(c.turn_ids), std::move(c.trigger_turn_id), c.first_start_ms, c.question_end_ms,
                       c.created_at_ms, now_, c.question_mark, reason, c.signal};
  }

  // Puts a question that was already sent back as the pending candidate, so that a following turn
  // can extend it. It fails when a candidate is already waiting, since there is one slot. If
  // nothing joins before the deadline, take_pending drops it.
  bool hold_candidate(const FireRequest& fire, std::uint64_t hold_ms) {
    if (s_.pending) return false;
    s_.pending = PendingCandidate{fire.turn_ids,       fire.trigger_turn_id, fire.first_start_ms, fire.question_end_ms,
                                  fire.question_end_ms, fire.created_at_ms,  saturating_add(now_, hold_ms),  fire.question_mark,
                                  true,                 fire.signal};
    return true;
  }

  std::string question_text(const std::vector<std::string>& turn_ids) const {
    // Joins the turns in the given order with single spaces and skips ids no longer in the window,
    // so the result can be empty. It is the text the local duplicate check compares.
    std::string out;
    for (const auto& id : turn_ids) {
      const TurnRow* row = s_.window.find(id);
      if (row == nullptr) continue;
      if (!out.empty()) out.push_back(' ');
      out += row->text;
    }
    return out;
  }

  // ---- the gate

  void fire_vyr_request(FireRequest fire) {
    std::optional<std::string> reuse;
    // A held card is used again when the new question still contains its trigger turn; otherwise
    // it is cancelled. Either way the slot is emptied here, so each path below has to use or
    // cancel the card in reuse.
    if (s_.superseded_card) {
      SupersededCard held = std::move(*s_.superseded_card);
      s_.superseded_card.reset();
      if (contains(fire.turn_ids, held.trigger_turn_id)) {
        reuse = std::move(held.vyr_id);
      } else {
        cancel_vyr(held.vyr_id, CancelReason::Superseded);
      }
    }

    bool queue = false;
    // Decides whether to wait or to replace the running request. A manual batch or a manual
    // request makes the question wait, as does a running card that already has a question or
    // visible answer text. A semantic review waits for any running request; other signals replace
    // one that has produced nothing yet.
    if (s_.manual_batch) {
      queue = true;
    } else if (s_.in_flight && s_.in_flight->manual) {
      queue = true;
    } else if (s_.in_flight) {
      const bool review = fire.signal == Signal::SemanticReview;
      if (const VyrCardEntry* running = card(s_.in_flight->vyr_id)) {
        queue = (running->visible && !running->answer.empty()) || running->question.has_value() || review;
      } else {
        queue = review;
      }
    }
    if (queue) {
      if (reuse) cancel_vyr(*reuse, CancelReason::Superseded);
      // There is one queue slot and the newest question wins, so the one it replaces is logged
      // before being overwritten.
      if (s_.queued_request) log(SupersededRecord{std::nullopt, "queued", "question"});
      s_.queued_request = QueuedRequest{std::move(fire), now_};
      return;
    }

    std::string asked = question_text(fire.turn_ids);
    // Common exit for refusals: besides logging, it ends the held card, which would otherwise stay
    // in the ring with no request.
    auto refuse = [&](LifecycleRecord record) {
      log(std::move(record));
      if (reuse) cancel_vyr(*reuse, CancelReason::Superseded);
    };
    DetectionConditions& conditions = s_.conditions;
    clear_expired_pause(conditions, now_);
    if (conditions.unavailable) return refuse(CappedRecord{std::string(word(*conditions.unavailable))});
    // A new question has to pass the session, rolling and duplicate limits. A restart of a held
    // card skips them, since its first request was already counted and its own text could look
    // like a duplicate.
    if (!reuse) {
      if (conditions.pause) return refuse(CappedRecord{std::string(word(conditions.pause->reason))});
      if (!s_.detection_on) return refuse(CappedRecord{"off"});
      // With session_max_requests at 50, the 50th automatic request passes and the next is
      // refused. The pause set here makes later questions stop at the pause check above.
      if (s_.auto_requests >= config().session_max_requests || s_.auto_cards_shown >= config().session_max_auto_cards) {
        pause_for_session(conditions);
        return refuse(CappedRecord{"session-cap"});
      }
      expire_rolling();
      if (s_.rolling_window.size() >= config().rolling_max_requests) return refuse(CappedRecord{"rolling-cap"});
      if (s_.recent_questions.seen_local(asked, now_)) return refuse(SkippedRecord{std::nullopt, "local", "duplicate"});
    } else if (conditions.pause) {
      // A session cap limits new questions, so a restart may still finish under it; a pause for
      // any other reason refuses the restart too.
      if (conditions.pause->reason != PauseReason::SessionCap) {
        return refuse(CappedRecord{std::string(word(conditions.pause->reason))});
      }
    } else if (!s_.detection_on) {
      return refuse(CappedRecord{"off"});
    }

    auto request = build_vyr_context(s_.window, ContextSpec{fire.trigger_turn_id, fire.turn_ids, false},
                                     recent_card_questions(s_.card_ring), now_, context_config(config()));
    // The context is built before the running request is touched, so a refusal here leaves that
    // request going.
    if (!request) return refuse(SkippedRecord{reuse, "local", std::string(word(request.error()))});

    // The abort is pushed before the start of the replacement and clears the slot that
    // begin_vyr_request fills.
    if (s_.in_flight) {
      const InFlightRequest replaced = abort_running();
      log(SupersededRecord{replaced.vyr_id, "running", "question"});
      cancel_vyr(replaced.vyr_id, CancelReason::Superseded);
    }

    std::string vyr_id;
    // The card keeps its id and creation time but gets the new turns. Raising attempts tells
    // begin_vyr_request not to count the restart against the limits.
    if (VyrCardEntry* reused = reuse ? card(*reuse) : nullptr) {
      reused->trigger_turn_ids = fire.turn_ids;
      reused->question_end_ms = fire.question_end_ms;
      reused->requested_at_ms = now_;
      ++reused->attempts;
      vyr_id = reused->vyr_id;
    } else {
      vyr_id = create_vyr(VyrMode::Auto, false, fire);
    }
    begin_vyr_request(vyr_id, false, std::move(fire), std::move(*request), std::move(asked));
  }

  // Entries are appended in time order, so checking from the front is enough. One exactly
  // rolling_window_ms old is already dropped.
  void expire_rolling() {
    while (!s_.rolling_window.empty() && clamped_sub(now_, s_.rolling_window.front()) >= config().rolling_window_ms) {
      s_.rolling_window.pop_front();
    }
  }

  // Fills the in-flight slot and pushes the start. It overwrites the slot without an abort, so
  // callers must have cleared it first.
  void begin_vyr_request(const std::string& vyr_id, bool manual, FireRequest fire, VyrRequest request,
                         std::string asked) {
    clear_expired_limit(s_.conditions, now_);
    // Decided once per request: a manual request gets an answer, an automatic one only in Auto
    // mode with no active limit. Otherwise the request just detects the question and ends as a
    // suggestion. A later mode change does not alter this flag.
    const bool answer = manual || (s_.detection_mode == DetectionMode::Auto && !s_.conditions.limit);
    const std::uint64_t request_id = ++s_.request_sequence;
    const VyrCardEntry* entry = card(vyr_id);
    // Charges the rolling and session budgets for the first attempt of an automatic card, so
    // neither restarts nor manual requests use them up.
    if (!manual && (entry == nullptr || entry->attempts == 1)) {
      expire_rolling();
      s_.rolling_window.push_back(now_);
      ++s_.auto_requests;
    }
    std::uint64_t chars = 0;
    for (const auto& turn : request.turns) chars += text::utf16_units(turn.text);
    // The settle time runs from the candidate's creation to its firing, so 1000 and 1800 give 800.
    // It does not include time spent in the queue, which shows in the last value, measured from
    // the question's end to now.
    log(RequestRecord{vyr_id, manual ? "manual" : "auto", std::string(word(s_.detection_mode)),
                      entry != nullptr ? entry->attempts : 1, request.turns.size(), chars,
                      manual ? std::string("manual") : std::string(word(fire.reason)),
                      manual ? std::nullopt : std::optional<std::uint64_t>(clamped_sub(fire.fired_at_ms, fire.created_at_ms)),
                      clamped_sub(now_, fire.question_end_ms)});
    // Remembers which turns the request carries. A user turn that finishes later and is missing
    // here is new context and can cause a restart.
    std::vector<std::string> carried;
    carried.reserve(request.turns.size());
    for (const auto& turn : request.turns) carried.push_back(turn.id);
    request.answer = answer;
    s_.in_flight = InFlightRequest{vyr_id, std::move(fire), std::move(carried), request_id, manual, answer, std::move(asked)};
    effects_.emplace_back(StartRequest{vyr_id, std::move(request), request_id});
  }

  // ---- transcript events

  void handle(BusInput& in) {
    if (s_.stopped) return;
    // Open turns can only fire a candidate early; classifying and collecting happens once a turn
    // is closed.
    if (auto* update = std::get_if<transcript::TurnUpdated>(&in.event)) return turn_updated(update->turn);
    if (auto* closed = std::get_if<transcript::TurnClosed>(&in.event)) return turn_finished(closed->turn);
    if (auto* echo = std::get_if<transcript::EchoSuppressed>(&in.event)) {
      if (echo->removed) s_.window.remove(echo->turnId);
    }
  }

  void handle(TranscriptReplacedInput& in) {
    if (s_.stopped) return;
    s_.window.rows.clear();
    for (const auto& turn : in.turns) upsert_turn(s_.window, turn);
    // The candidate was built from the old rows, so it is dropped. A running or queued request
    // stays.
    s_.pending.reset();
  }

  void turn_updated(const TranscriptTurn& turn) {
    upsert_turn(s_.window, turn);
    if (turn.isFinal || turn.speaker != Speaker::Them || !s_.detection_on || s_.window.find(turn.turnId) == nullptr ||
        !s_.pending) {
      return;
    }
    // An open turn of the other side that starts past the gap shows they have moved on, so the
    // candidate need not settle. With a gap of 1000 and a latest end of 9000, a start at 10001
    // fires it and 10000 does not.
    if (turn.startMs > saturating_add(s_.pending->latest_end_ms, config().continuation_gap_ms)) {
      if (auto fire = take_pending(FireReason::MovedOn)) fire_vyr_request(std::move(*fire));
    }
  }

  void turn_finished(const TranscriptTurn& turn) {
    upsert_turn(s_.window, turn);
    const TurnRow* found = s_.window.find(turn.turnId);
    // The window may not have kept the turn, in which case there is nothing to judge.
    if (found == nullptr) return;
    const TurnRow row = *found;
    if (row.speaker == Speaker::You) {
      user_turn_finished(row);
    } else {
      other_turn_finished(row);
    }
  }

  void user_turn_finished(const TurnRow& row) {
    if (!s_.detection_on) return;
    // The user spoke after the question while its automatic request was running, and the request
    // does not carry that turn. While the card is hidden it can be restarted with the fuller
    // context.
    if (s_.in_flight && !s_.in_flight->manual && row.start_ms >= s_.in_flight->fire.question_end_ms &&
        !contains(s_.in_flight->turn_ids, row.id)) {
      VyrCardEntry* running = card(s_.in_flight->vyr_id);
      if (running != nullptr && !running->visible && !running->reply_restarted) {
        // Allows one such restart per card, so a user who keeps talking does not abort the request
        // again and again.
        running->reply_restarted = true;
        InFlightRequest restarted = abort_running();
        log(SupersededRecord{restarted.vyr_id, "running", "reply-context"});
        // Parking the card here before firing makes fire_vyr_request find its trigger turn in the
        // question and use the same card again.
        s_.superseded_card = SupersededCard{restarted.vyr_id, restarted.fire.trigger_turn_id};
        fire_vyr_request(std::move(restarted.fire));
      }
    }
    // A reply with enough content words that begins at least reply_delay_ms after the question
    // fires the candidate now instead of at its deadline. Shorter or earlier remarks leave it
    // waiting.
    if (s_.pending && row.start_ms >= saturating_add(s_.pending->question_end_ms, config().reply_delay_ms) &&
        content_word_count(row.text) >= config().reply_min_words) {
      if (auto fire = take_pending(FireReason::Reply)) fire_vyr_request(std::move(*fire));
    }
  }

  void other_turn_finished(const TurnRow& row) {
    if (s_.detection_mode == DetectionMode::Off) return;
    const TurnVerdict verdict = classify_turn(row, s_.window);
    log_verdict(row, verdict);
    if (!s_.detection_on) return;
    // Silence and filler neither extend a candidate nor move its deadline; the verdict has been
    // logged by then.
    const bool empty_or_filler =
        !verdict.is_candidate && (verdict.reason == RejectReason::Empty || verdict.reason == RejectReason::Filler);
    if (empty_or_filler) return;

    // The other side goes on right after the question while its card is still hidden: ask again
    // with the fuller question.
    if (s_.in_flight && !s_.in_flight->manual && !s_.superseded_card && !contains(s_.in_flight->fire.turn_ids, row.id) &&
        row.start_ms <= saturating_add(s_.in_flight->fire.question_end_ms, config().continuation_gap_ms)) {
      const VyrCardEntry* running = card(s_.in_flight->vyr_id);
      // hold_candidate stands last because it changes state, and comes before the abort because it
      // reads the running request. If a candidate is already pending it returns false and the
      // request keeps running.
      if ((running == nullptr || !running->visible) && hold_candidate(s_.in_flight->fire, config().continuation_gap_ms)) {
        const InFlightRequest held = abort_running();
        log(SupersededRecord{held.vyr_id, "running", "continuation"});
        // The card waits hidden until the extended candidate fires and takes it over, or until
        // tick_work finds no candidate and cancels it.
        s_.superseded_card = SupersededCard{held.vyr_id, held.fire.trigger_turn_id};
      }
    }

    std::optional<FireRequest> previous;
    // This turn starts too late to belong to the waiting question, so that one is taken out to be
    // fired and the turn is judged on its own.
    if (s_.pending && row.start_ms > saturating_add(s_.pending->latest_end_ms, config().continuation_gap_ms)) {
      previous = take_pending(FireReason::MovedOn);
    }
    // Closes a candidate that is full or would span too long with this turn. With a maximum of 3
    // turns, a fourth does not join but can begin a new candidate.
    if (s_.pending && !previous &&
        (s_.pending->turn_ids.size() >= config().candidate_max_turns ||
         clamped_sub(row.end_ms, s_.pending->first_start_ms) > config().candidate_max_age_ms)) {
      previous = take_pending(FireReason::Capped);
    }

    if (s_.pending) {
      PendingCandidate& c = *s_.pending;
      // A turn that closes again with the same id is not listed twice and does not count as new
      // content for a restored candidate, though its end time and the deadline are still
      // refreshed.
      if (!contains(c.turn_ids, row.id)) {
        c.turn_ids.push_back(row.id);
        c.restored = false;
      }
      c.trigger_turn_id = row.id;
      c.question_end_ms = row.end_ms;
      c.latest_end_ms = std::max(c.latest_end_ms, row.end_ms);
      if (verdict.is_candidate) {
        // A semantic review gives way to a more specific signal from a later turn; a specific
        // signal is kept.
        if (c.signal == Signal::SemanticReview && verdict.signal != Signal::SemanticReview) c.signal = verdict.signal;
        if (verdict.has_question_mark) c.question_mark = true;
      }
      if (ends_in_tag_question(row.text)) c.question_mark = true;
      // Each joining turn restarts the settle time, even one that is no candidate itself. The mark
      // is sticky, so once a turn had one, the question mark delay applies to the rest.
      c.deadline_ms = saturating_add(now_, c.question_mark ? config().settle_question_mark_ms : config().settle_plain_ms);
    } else if (verdict.is_candidate) {
      PendingCandidate c;
      c.turn_ids = {row.id};
      c.first_start_ms = row.start_ms;
      if (verdict.signal == Signal::TagAfterStatement) {
        // A tag such as "right?" needs the statement before it. The search takes the nearest
        // earlier final turn of the other side and stops there: within lookback_gap_ms it joins as
        // the first turn, otherwise the tag stands alone.
        for (auto it = s_.window.rows.rbegin(); it != s_.window.rows.rend(); ++it) {
          if (!it->is_final || it->speaker != Speaker::Them || it->id == row.id || it->start_ms >= row.start_ms) continue;
          if (clamped_sub(row.start_ms, it->end_ms) <= config().lookback_gap_ms) {
            c.turn_ids = {it->id, row.id};
            c.first_start_ms = it->start_ms;
          }
          break;
        }
      }
      c.trigger_turn_id = row.id;
      c.question_end_ms = row.end_ms;
      c.latest_end_ms = row.end_ms;
      c.created_at_ms = now_;
      c.question_mark = verdict.has_question_mark;
      c.signal = verdict.signal;
      c.deadline_ms = saturating_add(now_, c.question_mark ? config().settle_question_mark_ms : config().settle_plain_ms);
      s_.pending = std::move(c);
    }
    // Fires last, when the slot already holds whatever this turn began; fire_vyr_request neither
    // reads nor changes the pending candidate.
    if (previous) fire_vyr_request(std::move(*previous));
  }

  void log_verdict(const TurnRow& row, const TurnVerdict& v) {
    // A candidate writes two records: the gate result, which rejected turns get as well, and one
    // listing all its signals.
    if (v.is_candidate) {
      log(GateRecord{row.id, "candidate", std::string(signal_word(v.signal)), std::string(strength_word(v.strength)),
                     std::nullopt, v.words});
      std::vector<std::string> signals;
      for (auto w : signal_words(v.signals)) signals.emplace_back(w);
      log(CandidateRecord{row.id, std::string(signal_word(v.signal)), std::move(signals), v.has_question_mark,
                          std::string(strength_word(v.strength))});
    } else {
      log(GateRecord{row.id, "rejected", std::nullopt, std::nullopt, std::string(reject_reason_word(v.reason)), v.words});
    }
  }

  // ---- manual answers

  void handle(ManualInput& in) {
    // Each manual input has to be answered through its reply id, even after the stop, or its
    // caller would get no result.
    if (s_.stopped) {
      effects_.emplace_back(Reply{tl::make_unexpected(std::string(kAnswerStoppedText)), in.reply_id});
      return;
    }
    // A retry names its card, so it does not wait for the other side to finish as a plain request
    // does.
    if (in.retry_of) return request_manual_vyr({in.reply_id}, in.retry_of);
    if (s_.manual_batch) {
      // Further requests during the wait join the batch and share one card; the first one's
      // deadline stays.
      s_.manual_batch->reply_ids.push_back(in.reply_id);
    } else if (other_side_open()) {
      // The other side is still talking, so the request waits for the turn to close, at most
      // manual_batch_ms. tick_work ends the wait.
      s_.manual_batch = ManualBatch{{in.reply_id}, saturating_add(now_, config().manual_batch_ms)};
    } else {
      request_manual_vyr({in.reply_id}, std::nullopt);
    }
  }

  bool other_side_open() const {
    return std::any_of(s_.window.rows.rbegin(), s_.window.rows.rend(),
                       [](const TurnRow& r) { return r.speaker == Speaker::Them && !r.is_final; });
  }

  void reply_all(const std::vector<std::uint64_t>& replies, const tl::expected<std::string, std::string>& result) {
    for (auto id : replies) effects_.emplace_back(Reply{result, id});
  }

  std::vector<std::string> manual_question_turns(const std::optional<std::string>& retry_of) const {
    // A retry uses the old card's turns as long as its trigger, the last one, is still in the
    // window. Otherwise it falls back to the newest question like a plain request.
    if (retry_of) {
      const auto at = find_vyr(s_, *retry_of);
      if (at && !s_.card_ring[*at].trigger_turn_ids.empty() &&
          s_.window.find(s_.card_ring[*at].trigger_turn_ids.back()) != nullptr) {
        return s_.card_ring[*at].trigger_turn_ids;
      }
    }
    const auto& rows = s_.window.rows;
    // The newest turn may still be open; the earlier ones added below must be final.
    auto newest = std::find_if(rows.rbegin(), rows.rend(),
                               [](const TurnRow& r) { return r.speaker == Speaker::Them && !is_filler_only(r.text); });
    if (newest == rows.rend()) return {};
    std::vector<std::string> collected = {newest->id};
    const TurnRow* current = &*newest;
    // Walks back from the newest turn, one earlier turn at a time, until the turn limit, a gap
    // longer than continuation_gap_ms or a real remark by the user in between. With a gap limit of
    // 1000, turns at 0-900, 3000-4000 and 4500-6000 give the last two, as 2100 ms lie before the
    // second.
    while (config().candidate_max_turns > 1 && collected.size() < config().candidate_max_turns) {
      const TurnRow* prior = nullptr;
      for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        if (it->speaker == Speaker::Them && it->is_final && it->id != current->id && it->start_ms < current->start_ms) {
          prior = &*it;
          break;
        }
      }
      if (prior == nullptr) break;
      const bool user_between = std::any_of(rows.begin(), rows.end(), [&](const TurnRow& r) {
        return r.speaker == Speaker::You && r.start_ms >= prior->end_ms && r.start_ms <= current->start_ms &&
               !is_filler_only(r.text);
      });
      if (user_between || clamped_sub(current->start_ms, prior->end_ms) > config().continuation_gap_ms) break;
      // Filler is left out of the question, but the walk goes on from it, so it can bridge two
      // turns that belong together.
      if (!is_filler_only(prior->text)) collected.push_back(prior->id);
      current = prior;
    }
    // Collected newest first; callers rely on the trigger being the last element.
    std::reverse(collected.begin(), collected.end());
    return collected;
  }

  void request_manual_vyr(const std::vector<std::uint64_t>& replies, const std::optional<std::string>& retry_of) {
    const tl::expected<std::string, std::string> nothing = tl::make_unexpected(std::string(kNothingToAnswerText));
    std::vector<std::string> turns = manual_question_turns(retry_of);
    if (turns.empty()) return reply_all(replies, nothing);
    const std::string trigger_id = turns.back();
    // A visible card that is running or done already covers this turn, so its id is returned
    // instead of asking again. Failed, cancelled and suggested cards do not count, which lets a
    // retry or a suggestion get a new card.
    for (const auto& entry : s_.card_ring) {
      const bool live = entry.status == VyrCardStatus::Detecting || entry.status == VyrCardStatus::Answering ||
                        entry.status == VyrCardStatus::Done;
      if (entry.visible && live && contains(entry.trigger_turn_ids, trigger_id)) return reply_all(replies, entry.vyr_id);
    }
    const TurnRow* trigger = s_.window.find(trigger_id);
    if (trigger == nullptr) return reply_all(replies, nothing);
    auto request = build_vyr_context(s_.window, ContextSpec{trigger_id, turns, true}, recent_card_questions(s_.card_ring),
                                     now_, context_config(config()));
    // This is the last refusal. Everything above leaves the state alone, so a manual request that
    // cannot be served does not disturb the running one.
    if (!request) return reply_all(replies, nothing);
    const std::uint64_t trigger_end = trigger->end_ms;
    const TurnRow* oldest = s_.window.find(turns.front());
    const std::uint64_t first_start = oldest != nullptr ? oldest->start_ms : trigger->start_ms;

    if (s_.in_flight) {
      const InFlightRequest replaced = abort_running();
      log(SupersededRecord{replaced.vyr_id, "running", "manual"});
      cancel_vyr(replaced.vyr_id, CancelReason::Replaced);
    }
    // Drops the automatic work that would ask the same thing: the candidate if its trigger is
    // among these turns, the queued request if it shares a turn.
    if (s_.pending && contains(turns, s_.pending->trigger_turn_id)) s_.pending.reset();
    if (s_.queued_request && std::any_of(s_.queued_request->fire.turn_ids.begin(), s_.queued_request->fire.turn_ids.end(),
                                         [&](const std::string& id) { return contains(turns, id); })) {
      s_.queued_request.reset();
    }
    // A held card waits for the pending candidate. If that is gone the card ends here; otherwise
    // it stays for the candidate.
    if (s_.superseded_card && !s_.pending) {
      const SupersededCard held = std::move(*s_.superseded_card);
      s_.superseded_card.reset();
      cancel_vyr(held.vyr_id, CancelReason::Replaced);
    }
    std::string asked = question_text(turns);
    FireRequest fire{std::move(turns), trigger_id, first_start, trigger_end, now_, now_, true, FireReason::Settled,
                     Signal::Request};
    // A manual card is visible at once, before its request starts, so the user sees it while the
    // question is being detected.
    const std::string vyr_id = create_vyr(VyrMode::Manual, true, fire);
    emit_card(s_.card_ring.back());
    prune_cards();
    begin_vyr_request(vyr_id, true, std::move(fire), std::move(*request), std::move(asked));
    // All waiting callers get the new card's id as soon as the request has started, not when the
    // answer arrives.
    reply_all(replies, vyr_id);
  }

  // ---- request updates

  void handle(TransportInput& in) {
    // Updates of an aborted request can still arrive; their id no longer matches and they are
    // ignored. This also covers updates after the stop, which clears the slot.
    if (!s_.in_flight || s_.in_flight->request_id != in.request_id) return;
    const auto at = find_vyr(s_, s_.in_flight->vyr_id);
    // With its card gone, the request has nowhere to put its result, so it is aborted.
    if (!at) {
      abort_running();
      return;
    }
    // Valid only until the ring changes. take_running leaves the ring alone, so handlers may call
    // running_card after it, but not after erasing or pruning.
    card_at_ = *at;
    std::visit([this](auto& update) { on_update(update); }, in.update);
  }

  // The running request's card, found when its update arrived.
  VyrCardEntry& running_card() { return s_.card_ring[card_at_]; }

  void on_update(RequestKnowledge& update) {
    VyrCardEntry& entry = running_card();
    entry.knowledge = std::move(update.knowledge);
    // New knowledge drops the citations held so far, so citations must come after the knowledge
    // they belong to.
    entry.citations.clear();
    if (entry.visible) emit_card(entry);
  }

  void on_update(RequestCitations& update) {
    VyrCardEntry& entry = running_card();
    entry.citations = std::move(update.citations);
    if (entry.visible) emit_card(entry);
  }

  void on_update(RequestDetected& update) {
    // Refers into the in-flight slot, so it must not be read once abort_running has emptied that
    // slot.
    const InFlightRequest& running = in_flight();
    on_request_success(s_.conditions, running.manual);
    VyrCardEntry& entry = running_card();
    // The second duplicate check uses the question as the server worded it and applies to hidden
    // automatic cards. A manual request is answered even when it repeats a question.
    if (!entry.visible && !running.manual && update.question &&
        s_.recent_questions.seen_server(*update.question, now_)) {
      const InFlightRequest dropped = abort_running();
      log(SkippedRecord{dropped.vyr_id, "detected", "duplicate"});
      cancel_vyr(dropped.vyr_id, CancelReason::Skipped);
      return;
    }
    // Remembered now, so that the same question is refused while its answer is being written. A
    // request without an answer is remembered when it is done.
    if (running.answer && update.question) s_.recent_questions.remember(*update.question, running.question_text, now_);
    std::optional<std::vector<std::string>> triggers = detected_triggers(running, update.turn_ids);
    log(DetectedRecord{entry.vyr_id, mode_word(entry.mode), std::string(word(update.detection)),
                       clamped_sub(now_, entry.requested_at_ms), clamped_sub(now_, entry.question_end_ms), update.detect_ms});
    if (update.question) entry.question = std::move(update.question);
    if (update.kind) entry.kind = std::move(update.kind);
    if (triggers) entry.trigger_turn_ids = std::move(*triggers);
    // A detection without an answer stays hidden with its question filled in; on_update for
    // RequestDone shows it as a suggestion.
    if (!running.answer) return;
    entry.status = VyrCardStatus::Answering;
    entry.visible = true;
    // Set once, so an automatic card counts once toward the session's card limit.
    if (!entry.shown_at_ms) {
      entry.shown_at_ms = now_;
      if (entry.mode == VyrMode::Auto) ++s_.auto_cards_shown;
    }
    emit_card(entry);
    // Comes last because it may erase ring entries, after which entry must not be used.
    prune_cards();
  }

  // The card's trigger turns as the server names them: listed turns of the other side in the window
  // that started no later than the trigger, by start, then the trigger.
  std::optional<std::vector<std::string>> detected_triggers(const InFlightRequest& running,
                                                            const std::vector<std::string>& listed) const {
    const TurnRow* trigger = s_.window.find(running.fire.trigger_turn_id);
    // Without a list or with the trigger gone, the card keeps the turns it was created with.
    if (listed.empty() || trigger == nullptr) return std::nullopt;
    std::vector<const TurnRow*> rows;
    for (const auto& id : listed) {
      if (id == trigger->id) continue;
      const TurnRow* row = s_.window.find(id);
      if (row == nullptr || row->speaker != Speaker::Them || row->start_ms > trigger->start_ms) continue;
      if (std::find(rows.begin(), rows.end(), row) == rows.end()) rows.push_back(row);
    }
    // Turns with equal start times are ordered by id, so the result does not depend on the
    // server's order. For a trigger T at 5000 and listed turns B at 3000, T, A at 1000 and B
    // again, the result is A, B, T.
    std::stable_sort(rows.begin(), rows.end(), [](const TurnRow* a, const TurnRow* b) {
      return a->start_ms != b->start_ms ? a->start_ms < b->start_ms : a->id < b->id;
    });
    std::vector<std::string> out;
    for (const TurnRow* row : rows) out.push_back(row->id);
    out.push_back(trigger->id);
    return out;
  }

  void on_update(RequestDelta& update) {
    VyrCardEntry& entry = running_card();
    if (!in_flight().answer || !entry.visible) return;
    // Cuts the delta at a character boundary once the answer is full. With room for 3 characters,
    // "héllo" adds "hél", which is 4 bytes but raises answer_units by 3.
    const std::uint64_t room = clamped_sub(config().answer_max_chars, entry.answer_units);
    std::size_t at = 0;
    std::uint64_t taken = 0;
    while (at < update.text.size() && taken < room) {
      (void)text::next_code_point(update.text, at);
      ++taken;
    }
    entry.answer.append(update.text, 0, at);
    entry.answer_units += taken;
    // The first text is emitted at once, whatever the throttle, and its latency is logged one time
    // per card.
    if (!entry.first_delta_at_ms) {
      entry.first_delta_at_ms = now_;
      log(FirstDeltaRecord{entry.vyr_id, mode_word(entry.mode), clamped_sub(now_, entry.requested_at_ms),
                           clamped_sub(now_, entry.question_end_ms)});
      emit_card(entry);
      return;
    }
    // Marked first, so text that arrives too early for the throttle is sent by a later step. With
    // a throttle of 100 ms and an emission at 5000, a delta at 5060 waits and next_vyr_deadline
    // asks for a step at 5100.
    entry.dirty = true;
    if (!entry.last_emitted_at_ms || clamped_sub(now_, *entry.last_emitted_at_ms) >= config().emit_throttle_ms) emit_card(entry);
  }

  void on_update(RequestSkipped& update) {
    const InFlightRequest running = take_running();
    on_request_success(s_.conditions, running.manual);
    log(SkippedRecord{running.vyr_id, "server", std::string(word(update.reason))});
    // The user asked for this card, so it stays and shows that no question was found; an automatic
    // one is simply cancelled.
    if (running.manual) {
      VyrCardEntry& entry = running_card();
      entry.status = VyrCardStatus::Error;
      entry.error = std::string(kNoQuestionText);
      emit_card(entry);
      return;
    }
    cancel_vyr(running.vyr_id, CancelReason::Skipped);
    // The question was not finished yet. It is held for a while so that the next turn can complete
    // it; if a newer candidate is already pending, that one stays.
    if (update.reason == SkipReason::Incomplete) (void)hold_candidate(running.fire, config().incomplete_hold_ms);
  }

  void on_update(RequestDone& update) {
    const InFlightRequest running = take_running();
    on_request_success(s_.conditions, running.manual);
    VyrCardEntry& entry = running_card();
    // Without an answer the card ends as a suggestion and becomes visible here for the first time,
    // so being shown, the card count and the remembered question are all handled now.
    entry.status = running.answer ? VyrCardStatus::Done : VyrCardStatus::Suggested;
    entry.visible = true;
    if (!running.answer) {
      if (entry.question) s_.recent_questions.remember(*entry.question, running.question_text, now_);
      entry.shown_at_ms = now_;
      if (entry.mode == VyrMode::Auto) ++s_.auto_cards_shown;
    }
    log(DoneRecord{entry.vyr_id, mode_word(entry.mode), entry.answer_units, clamped_sub(now_, entry.requested_at_ms),
                   update.timing, update.usage});
    emit_card(entry);
    prune_cards();
  }

  void on_update(RequestFailed& update) {
    const InFlightRequest running = take_running();
    VyrCardEntry& entry = running_card();
    // A question whose answer failed was not answered: asking it again is a retry, not a duplicate.
    if (running.answer && entry.question) s_.recent_questions.forget(*entry.question, running.question_text);
    // Logged before the branch below, which may erase the entry it reads from.
    log(ErrorRecord{entry.vyr_id, mode_word(entry.mode), update.kind, std::string(word(update.failure.kind)), entry.visible});
    if (entry.visible) {
      entry.status = VyrCardStatus::Error;
      entry.error = update.user_text;
      emit_card(entry);
    } else {
      // A failed hidden card disappears without an emission; entry is invalid from here on.
      s_.card_ring.erase(s_.card_ring.begin() + static_cast<std::ptrdiff_t>(card_at_));
    }
    on_request_failure(s_.conditions, config(), update.failure, now_);
  }

  // ---- commands

  void handle(DismissInput& in) {
    VyrCardEntry* entry = card(in.vyr_id);
    // Hidden cards cannot be dismissed, and a second dismissal does nothing.
    if (entry == nullptr || !entry->visible || entry->status == VyrCardStatus::Dismissed) return;
    if (s_.in_flight && s_.in_flight->vyr_id == entry->vyr_id) abort_running();
    if (s_.superseded_card && s_.superseded_card->vyr_id == entry->vyr_id) {
      s_.superseded_card.reset();
      s_.pending.reset();
    }
    // Logged before the status is overwritten, because the record tells which state the card was
    // dismissed from. The card itself stays in the ring until prune_cards removes it.
    log(DismissedRecord{entry->vyr_id, mode_word(entry->mode), std::string(word(entry->status)), entry->answer_units});
    entry->status = VyrCardStatus::Dismissed;
    emit_card(*entry);
  }

  void handle(SetModeInput& in) {
    // Choosing the current mode again must not drop waiting questions or abort the running one.
    if (in.mode == s_.detection_mode) return;
    const DetectionMode before = s_.detection_mode;
    s_.detection_mode = in.mode;
    s_.detection_on = in.mode != DetectionMode::Off;
    on_mode_change(s_.conditions);
    s_.pending.reset();
    s_.queued_request.reset();
    if (s_.superseded_card) {
      const SupersededCard held = std::move(*s_.superseded_card);
      s_.superseded_card.reset();
      cancel_vyr(held.vyr_id, CancelReason::Superseded);
    }
    // A manual request survives any mode change, and an automatic one survives the step from
    // Assist to Auto. The latter was started without an answer and still ends as a suggestion. A
    // waiting manual batch is left alone too.
    const bool keep = s_.in_flight && (s_.in_flight->manual || (before == DetectionMode::Assist && in.mode == DetectionMode::Auto));
    if (s_.in_flight && !keep) {
      const InFlightRequest aborted = abort_running();
      cancel_vyr(aborted.vyr_id, CancelReason::Superseded);
    }
  }

  void handle(RefreshLimitsInput& /*in*/) { on_refresh_limits(s_.conditions); }

  // Needs no work of its own: run calls tick_work after each input.
  void handle(TickInput& /*in*/) {}

  void handle(StopInput& /*in*/) {
    if (s_.stopped) return;
    if (s_.in_flight) abort_running();
    if (s_.manual_batch) {
      // The batch has no card yet, so its callers learn of the stop through an error reply.
      reply_all(s_.manual_batch->reply_ids, tl::make_unexpected(std::string(kAnswerStoppedText)));
      s_.manual_batch.reset();
    }
    // The held card is not cancelled here; its status still counts as running, so the loop below
    // ends it as stopped.
    s_.superseded_card.reset();
    s_.queued_request.reset();
    s_.pending.reset();
    // The ids are collected first because cancel_vyr erases hidden cards, which would break a loop
    // over the ring.
    std::vector<std::string> running;
    for (const auto& entry : s_.card_ring) {
      if (is_running_status(entry.status)) running.push_back(entry.vyr_id);
    }
    for (const auto& id : running) cancel_vyr(id, CancelReason::Stopped);
    s_.stopped = true;
  }

  // ---- ticks

  void tick_work() {
    // Ends the wait at the deadline or as soon as the other side has no open turn. The batch is
    // cleared before the request is made, so that questions fired later in this step are not
    // queued behind it.
    if (s_.manual_batch && (now_ >= s_.manual_batch->deadline_ms || !other_side_open())) {
      const ManualBatch batch = std::move(*s_.manual_batch);
      s_.manual_batch.reset();
      request_manual_vyr(batch.reply_ids, std::nullopt);
    }
    if (s_.pending && now_ >= s_.pending->deadline_ms) {
      if (auto fire = take_pending(FireReason::Settled)) fire_vyr_request(std::move(*fire));
    }
    // Placed after the pending check, since a candidate that just fired has taken the held card
    // over. A card still held with no candidate left has nothing to wait for.
    if (s_.superseded_card && !s_.pending) {
      const SupersededCard held = std::move(*s_.superseded_card);
      s_.superseded_card.reset();
      cancel_vyr(held.vyr_id, CancelReason::Superseded);
    }
    for (auto& entry : s_.card_ring) {
      // Sends text held back by the throttle once enough time has passed, even if no further delta
      // comes.
      if (entry.dirty &&
          (!entry.last_emitted_at_ms || clamped_sub(now_, *entry.last_emitted_at_ms) >= config().emit_throttle_ms)) {
        emit_card(entry);
      }
    }
    // Runs last, when the steps above have settled whether a request or batch is active. If one
    // is, firing would only queue the question again with a fresh waiting time.
    if (!s_.in_flight && !s_.manual_batch && s_.queued_request) {
      QueuedRequest queued = std::move(*s_.queued_request);
      s_.queued_request.reset();
      // A question that waited longer than queued_max_wait_ms is dropped, not asked late; one
      // exactly at the limit still goes out.
      if (clamped_sub(now_, queued.queued_at_ms) > config().queued_max_wait_ms) {
        log(SkippedRecord{std::nullopt, "local", "stale"});
      } else {
        fire_vyr_request(std::move(queued.fire));
      }
    }
  }

  // The running request while its update is handled (handle() checked that one runs).
  const InFlightRequest& in_flight() const { return s_.in_flight.value(); }
  // Ends the running request without an abort: it ended by itself.
  InFlightRequest take_running() {
    InFlightRequest running = std::move(s_.in_flight.value());
    s_.in_flight.reset();
    return running;
  }

  VyrOrchestrator& s_;
  std::uint64_t now_;
  // Ring position of the running request's card, set by the transport handler before any on_update
  // reads it.
  std::size_t card_at_ = 0;
  std::vector<VyrEffect> effects_;
};

}  // namespace

// Takes no lock, so calls on the same state must not overlap. The effects are in the order they
// arose, with an abort ahead of the start that replaces it.
std::vector<VyrEffect> handle_vyr_input(VyrOrchestrator& state, VyrInput input, std::uint64_t now_ms) {
  return Step(state, now_ms).run(std::move(input));
}

// Gives the earliest time at which tick_work or the conditions have something to do, or none. The
// running and the queued request add no time of their own, as they move on with a later input.
std::optional<std::uint64_t> next_vyr_deadline(const VyrOrchestrator& state) {
  if (state.stopped) return std::nullopt;
  std::optional<std::uint64_t> earliest;
  auto consider = [&](std::uint64_t at) { earliest = earliest ? std::min(*earliest, at) : at; };
  if (state.pending) consider(state.pending->deadline_ms);
  if (state.manual_batch) consider(state.manual_batch->deadline_ms);
  const DetectionConditions& c = state.conditions;
  if (c.pause && c.pause->until) consider(*c.pause->until);
  if (c.limit && c.limit->until) consider(*c.limit->until);
  for (const auto& entry : state.card_ring) {
    // A dirty card that was never emitted needs no deadline, because tick_work emits it within the
    // same step.
    if (entry.dirty && entry.last_emitted_at_ms) consider(saturating_add(*entry.last_emitted_at_ms, state.config.emit_throttle_ms));
  }
  return earliest;
}

VyrStatus vyr_status(VyrOrchestrator& state, std::uint64_t now_ms) {
  return vyr_status(state.conditions, StatusContext{state.stopped, state.detection_mode, state.epoch_ms}, now_ms);
}

// Times in the state count from the loop's epoch. The created and emitted times are shifted by it,
// so 2500 with an epoch of 1000000 becomes 1002500, while question_end_ms is passed on unshifted.
Vyr vyr_record(const VyrCardEntry& card, std::uint64_t epoch_ms, std::uint64_t revision, std::uint64_t now_ms) {
  Vyr vyr;
  vyr.knowledge = card.knowledge;
  vyr.citations = card.citations;
  vyr.vyr_id = card.vyr_id;
  vyr.revision = revision;
  vyr.mode = card.mode;
  vyr.status = card.status;
  vyr.question = card.question;
  vyr.kind = card.kind;
  vyr.trigger_turn_ids = card.trigger_turn_ids;
  vyr.answer = card.answer;
  vyr.question_end_ms = card.question_end_ms;
  vyr.created_at_ms = saturating_add(epoch_ms, card.created_at_ms);
  vyr.emitted_at_ms = saturating_add(epoch_ms, now_ms);
  vyr.error = card.error;
  vyr.cancel_reason = card.cancel_reason;
  return vyr;
}

// The position holds until an entry is erased; appending a card does not move it.
std::optional<std::size_t> find_vyr(const VyrOrchestrator& state, std::string_view vyr_id) {
  for (std::size_t i = 0; i < state.card_ring.size(); ++i) {
    if (state.card_ring[i].vyr_id == vyr_id) return i;
  }
  return std::nullopt;
}

std::vector<EarlierQuestion> recent_card_questions(const std::deque<VyrCardEntry>& ring) {
  std::vector<EarlierQuestion> out;
  for (const auto& card : ring) {
    // Gives later requests only questions that were shown and have answer text. Running cards and
    // suggestions without an answer are left out; stopped, failed or dismissed ones count if they
    // got some text. The order is the ring's, oldest first.
    if (is_running_status(card.status) || text::is_blank(card.answer) || !card.question || !card.shown_at_ms) continue;
    out.push_back(EarlierQuestion{*card.question, *card.shown_at_ms});
  }
  return out;
}

}  // namespace olvarn::vyrs
