/*
 * Decides which folder each kind uses: the user's choice when there is one, otherwise a default
 * below `state.root`. `library_folder` gives the path with a `custom` flag, and that flag decides
 * whether `ensure_kind_folder` may create the folder. `state.mutex` guards `state.choices`, which
 * `save_folder_choice` replaces only after the settings file, if one is set, has taken the new
 * text.
 */
#include <sys/stat.h>

#include <system_error>

#include "library/library.hpp"
#include "library/library_json.hpp"
#include "library/text_check.hpp"
#include "settings/atomic_write.hpp"

namespace olvarn::library {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path>& choice_of(settings::FolderChoices& choices, LibraryKind kind) {
  return kind == LibraryKind::Notes ? choices.notes : choices.scripts;
}

std::string status_json(const FolderStatus& status) {
  return "{\"path\":" + json_quote(status.path.native()) + ",\"custom\":" + (status.custom ? "true" : "false") +
         ",\"available\":" + (status.available ? "true" : "false") + "}";
}

}  // namespace

std::pair<fs::path, bool> library_folder(LibraryState& state, LibraryKind kind) {
  {
    std::lock_guard lock(state.mutex);
    // The path is copied out under the lock, so the caller holds nothing that a later save could
    // change.
    if (const auto& chosen = choice_of(state.choices, kind)) return {*chosen, true};
  }
  return {state.root / (kind == LibraryKind::Notes ? "Notes" : "Scripts"), false};
}

tl::expected<void, LibraryError> ensure_kind_folder(const fs::path& folder, bool custom) {
  // A missing chosen folder is not created, which lets `canonical_kind_folder` report it as
  // FolderMissing.
  if (custom) return {};
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return tl::make_unexpected(LibraryError::Io);
  return {};
}

bool is_real_folder(const fs::path& path) {
  struct ::stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

FolderStatus library_folder_status(LibraryState& state, LibraryKind kind) {
  auto [path, custom] = library_folder(state, kind);
  // The default counts as available without a look at the disk, since `ensure_kind_folder` creates
  // it on demand.
  const bool available = !custom || is_real_folder(path);
  return FolderStatus{std::move(path), custom, available};
}

std::string library_folders_json(LibraryState& state) {
  return "{\"notes\":" + status_json(library_folder_status(state, LibraryKind::Notes)) +
         ",\"scripts\":" + status_json(library_folder_status(state, LibraryKind::Scripts)) + "}";
}

tl::expected<void, std::string> save_folder_choice(LibraryState& state, LibraryKind kind, std::optional<fs::path> folder) {
  const auto failure = [] { return tl::make_unexpected(std::string("Could not save the folder choice. Please retry.")); };
  // Held through the write, so two saves cannot both start from the old choices and lose one of
  // the changes. The edit goes to a copy, which leaves `state.choices` as it was when a check or
  // the write fails.
  std::lock_guard lock(state.mutex);
  settings::FolderChoices next = state.choices;
  choice_of(next, kind) = std::move(folder);
  if (state.folders_file) {
    for (const auto& chosen : {next.notes, next.scripts}) {
      if (chosen && !is_utf8(chosen->native())) return failure();  // JSON cannot carry it
    }
    if (!settings::write_settings_file(*state.folders_file, settings::settings_text(next))) return failure();
  }
  state.choices = std::move(next);
  return {};
}

}  // namespace olvarn::library
