/*
 * Checks how the updater's record changes from one event to the next, using hand-built records and
 * literal expected texts. The table and the retry test call transition directly and look only at
 * the record it returns. The revision test instead passes one UpdateState through a run of
 * apply_update_event calls, so each expected revision there depends on the calls before it, and
 * adding or moving a call shifts the later numbers.
 */
#include "updater/update_state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace olvarn::updater;
using P = UpdatePhase;

// Builds the record a table row starts from. With an offer it holds version 1.5.3, which the "same
// version" and "other version" rows compare against. The revision and commit are only filler for
// the table, which checks neither.
UpdateStatus record(P state, bool available, std::optional<std::string> message = std::nullopt) {
  UpdateStatus s;
  s.revision = 7;
  s.state = state;
  s.currentVersion = "1.5.0";
  s.buildCommit = std::string(40, 'c');
  if (available) s.available = AvailableUpdate{"1.5.3", "Fixes.", 1000};
  s.message = std::move(message);
  return s;
}

TEST(UpdateTransitions, Table) {
  struct Case {
    const char* name;
    UpdateStatus from;
    UpdateEvent event;
    P state;
    // An empty value means that the resulting record must carry no message, not that the message
    // is ignored. "download from error" relies on this to show that the old text is cleared.
    std::optional<std::string> message;
  };
  // The texts are compared whole, so a change of wording in the updater has to be repeated here.
  // Offline and Timeout share this one, while Server gets the next.
  const std::string offline = "Couldn't check for updates. Check your internet connection and try again.";
  const std::string later = "Couldn't check for updates right now. Try again later.";
  const std::string unverified = "The update couldn't be verified, so Olvarn didn't install it.";
  // Also the starting message of the error rows that have an offer. A row that ends with it shows
  // that the message was kept.
  const std::string unfinished = "The update didn't finish downloading. Check your internet connection and try again.";
  // Many events appear both in a phase where they act and in one where they must change nothing:
  // CheckStarted moves Idle to Checking but leaves Downloading alone. Of InstallFailed's two
  // flags, the first selects the text about taking too long and the second the one about a program
  // that can't run here.
  const std::vector<Case> cases = {
      {"check from idle", record(P::Idle, false), events::CheckStarted{}, P::Checking, std::nullopt},
      {"check from error without offer", record(P::Error, false, offline), events::CheckStarted{}, P::Checking, std::nullopt},
      {"check from error with offer stays", record(P::Error, true, unfinished), events::CheckStarted{}, P::Error, unfinished},
      {"check while downloading stays", record(P::Downloading, true), events::CheckStarted{}, P::Downloading, std::nullopt},
      {"offline failure", record(P::Checking, false), events::CheckFailed{UpdateCheckFailure::Offline}, P::Error, offline},
      {"timeout failure", record(P::Checking, false), events::CheckFailed{UpdateCheckFailure::Timeout}, P::Error, offline},
      {"server failure", record(P::Checking, false), events::CheckFailed{UpdateCheckFailure::Server}, P::Error, later},
      {"failure keeps the offer", record(P::Available, true), events::CheckFailed{UpdateCheckFailure::Server}, P::Available, std::nullopt},
      {"same version stays downloaded", record(P::Downloaded, true), events::Available{{"1.5.3", "New notes.", 2000}}, P::Downloaded, std::nullopt},
      {"other version offered", record(P::Downloaded, true), events::Available{{"1.6.0", std::nullopt, std::nullopt}}, P::Available, std::nullopt},
      {"up to date", record(P::Checking, true), events::UpToDate{}, P::UpToDate, std::nullopt},
      {"download from error", record(P::Error, true, unfinished), events::DownloadStarted{}, P::Downloading, std::nullopt},
      {"download without offer", record(P::Idle, false), events::DownloadStarted{}, P::Idle, std::nullopt},
      {"bad signature", record(P::Downloading, true), events::DownloadFailed{UpdateDownloadFailure::BadSignature}, P::Error, unverified},
      {"too large", record(P::Downloading, true), events::DownloadFailed{UpdateDownloadFailure::TooLarge}, P::Error, unfinished},
      {"failure outside a download", record(P::Available, true), events::DownloadFailed{UpdateDownloadFailure::Network}, P::Available, std::nullopt},
      {"install", record(P::Downloaded, true), events::InstallStarted{}, P::Installing,
       "Installing the update. Olvarn will close and reopen in a moment."},
      {"refused while installing", record(P::Installing, true), events::InstallRefused{UpdateInstallRefusal::Saving}, P::Downloaded,
       "Olvarn is still saving your last session. Try again in a moment."},
      {"install failed", record(P::Installing, true), events::InstallFailed{}, P::Error,
       "Olvarn couldn't start the installer. Try again, or download Olvarn again from the website."},
      {"install hung", record(P::Installing, true), events::InstallFailed{true}, P::Error,
       "The update took too long to install. Try again, or download Olvarn again from the website."},
      {"install failed outside an install", record(P::Downloaded, true), events::InstallFailed{}, P::Downloaded, std::nullopt},
      {"install cannot run here", record(P::Installing, true), events::InstallFailed{false, true}, P::Error,
       "This update can't run on this computer, so Olvarn kept the version you have."},
  };
  for (const auto& c : cases) {
    // Both expectations serve every row, so the trace is what names the failing one.
    SCOPED_TRACE(c.name);
    const auto out = transition(c.from, c.event, 5000);
    EXPECT_EQ(out.state, c.state);
    EXPECT_EQ(out.message, c.message);
  }
}

TEST(UpdateTransitions, AppliedRecordsRaiseTheRevisionOnlyOnChange) {
  UpdateState state(std::string("https://x/api/updates/{{target}}/{{arch}}/{{current_version}}"), "1.5.0", "c");
  std::vector<std::string> sent;
  // Keeps each emitted text in order, so the size of sent counts the emissions.
  const auto emit = [&sent](std::string text) { sent.push_back(std::move(text)); };
  EXPECT_EQ(apply_update_event(state, events::CheckStarted{}, emit).revision, 1U);
  EXPECT_EQ(apply_update_event(state, events::CheckStarted{}, emit).revision, 1U);  // nothing changed
  const auto offered = apply_update_event(state, events::Available{{"1.5.3", std::nullopt, std::nullopt}}, emit);
  EXPECT_EQ(offered.revision, 2U);
  EXPECT_TRUE(offered.checkedAt.has_value());
  EXPECT_EQ(apply_update_event(state, events::DownloadProgress{5, 10}, emit).revision, 2U);  // not downloading
  // The result isn't checked, but this step takes revision 3, which is why the progress below is
  // expected at 4.
  apply_update_event(state, events::DownloadStarted{}, emit);
  const auto progress = apply_update_event(state, events::DownloadProgress{5, std::nullopt}, emit);
  EXPECT_EQ(progress.revision, 4U);
  // Six calls give four texts: the repeated check and the progress before the download emit
  // nothing.
  ASSERT_EQ(sent.size(), 4U);
  EXPECT_EQ(sent.back(), update_status_json(progress).dump());
  // An unknown total is written as null rather than left out. The search runs on the raw text, so
  // the order of the two keys counts too.
  EXPECT_NE(sent.back().find(R"("progress":{"downloaded":5,"total":null})"), std::string::npos);
}

// Retrying is offered on every record except the one after a program that cannot run here, and
// comes back with the record's next step; an event that changes nothing keeps the record as it is.
TEST(UpdateTransitions, NoRetryIsOfferedForAProgramThatCannotRunHere) {
  UpdateStatus installing;
  installing.state = P::Installing;
  installing.available = AvailableUpdate{"1.5.3", std::nullopt, std::nullopt};
  // This record is also the starting point of the three later transitions from refused.
  const auto refused = transition(installing, events::InstallFailed{false, true}, 5000);
  EXPECT_FALSE(refused.retry);
  EXPECT_TRUE(transition(installing, events::InstallFailed{}, 5000).retry);
  EXPECT_TRUE(transition(installing, events::InstallFailed{true}, 5000).retry);
  // A check started in Error with an offer changes nothing, as in the table, so the missing retry
  // must survive it.
  EXPECT_FALSE(transition(refused, events::CheckStarted{}, 6000).retry);
  EXPECT_FALSE(transition(refused, events::DownloadFailed{UpdateDownloadFailure::Network}, 6000).retry);
  // A different version replaces the refused 1.5.3, and with it the reason for withholding the
  // retry is gone.
  const auto later = transition(refused, events::Available{{"1.6.0", std::nullopt, std::nullopt}}, 6000);
  EXPECT_EQ(later.state, P::Available);
  EXPECT_TRUE(later.retry);
}

}  // namespace
