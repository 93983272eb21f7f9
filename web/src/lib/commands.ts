// Every command the page sends to the desktop shell, with the arguments it takes and what it answers.
//
// `invoke` and the wrappers built on it take a name from this table, so a misspelt command, a
// missing argument or an argument under the wrong key fails the type check instead of reaching the
// native side as "Command … not found" or "missing argument …".
//
// Arguments mirror the native side's argument lists (the window, the app and the states it adds
// itself are not the page's to send). A nested body the native side reads field by field
// (a chat request, a meeting exchange, a billing request) is `unknown` here: its own module builds
// it. Results the page reads through a validator are `unknown` as well — the validator gives them
// their type — and only the shell's own small answers are typed.

import type { DetectionMode } from "./agents";

/** The two library folders. */
type Kind = "notes" | "scripts";

/** Speech channels: the user's microphone and what the computer plays. */
type Channel = "them" | "you";


/** A command that takes no arguments from the page. */
type None = Record<string, never>;

/** One row: the arguments the page sends and the result the shell answers with. */
interface Row<A, R = unknown> {
  args: A;
  result: R;
}

/** The table. Keep it in name order within each group. */
export interface Commands {
  // The shell's own commands.
  "plugin:app|name": Row<None, string>;
  "plugin:app|version": Row<None, string>;
  "plugin:window|close": Row<None, null>;
  "plugin:window|inner_size": Row<None, { width: number; height: number }>;
  "plugin:window|is_focused": Row<None, boolean>;
  "plugin:window|scale_factor": Row<None, number>;
  "plugin:window|set_size": Row<{ value: { width: number; height: number } }, null>;

  // Windows, shortcuts and the desktop.
  answer_close_request: Row<{ close: boolean }>;
  apply_capture_exclusion: Row<None>;
  end_session_and_quit: Row<None>;
  get_focus_behavior: Row<None>;
  get_focus_shortcut_status: Row<None>;
  get_global_shortcuts: Row<None>;
  get_log_dir: Row<None>;
  get_taken_shortcuts: Row<None>;
  get_transcript_shortcut_status: Row<None>;
  get_window_controls: Row<None>;
  jump_pinned_window: Row<{ direction: string; animate?: boolean }>;
  keep_unsaved_text: Row<{ documents: { kind: Kind; path: string; text: string; version: string }[] }>;
  kept_unsaved_text: Row<None>;
  move_pinned_window: Row<{ dx: number; dy: number }>;
  open_log_folder: Row<None>;
  reset_global_shortcuts: Row<None>;
  set_capture_exclusion: Row<{ hidden: boolean }>;
  set_focus_behavior: Row<{ behavior: "hide" | "keepVisible" }>;
  set_global_shortcut: Row<{ action: string; binding: string }>;
  set_unsaved_work: Row<{ unsaved: boolean }>;
  set_window_mode: Row<{ mode: string; assistant?: boolean }>;
  set_window_opacity: Row<{ opacity: number }>;
  set_window_pinned: Row<{ pinned: boolean }>;
  write_clipboard: Row<{ text: string }>;

  // Sign-in, the server and billing.
  api_request: Row<{ method: string; path: string; body?: unknown }>;
  api_upload: Row<Uint8Array>;
  auth_request: Row<{ path: string; method: string; body?: unknown }>;
  cancel_desktop_sign_in: Row<None>;
  delete_account: Row<{ code: string }>;
  open_billing: Row<{ request: unknown }>;

  // Listening, the transcript and screenshots.
  clear_transcript: Row<None>;
  discard_screenshot: Row<{ id: string }>;
  get_chat_transcript_context: Row<{ query: string }>;
  get_listening_status: Row<None>;
  get_screenshot_status: Row<None>;
  get_transcript: Row<None>;
  list_capture_sources: Row<None>;
  record_render_latency: Row<{ samples: unknown[] }>;
  set_capture_source: Row<{ appId?: string | null }>;
  set_transcription: Row<{ channel: Channel; on: boolean; keyterms?: string[] }>;
  stop_listening: Row<None>;
  take_screenshot: Row<None>;
  voice_follow_start: Row<None>;
  voice_follow_stop: Row<None>;

  // Vyrs, chat and meetings.
  cancel_chat: Row<{ requestId: string }>;
  cancel_chat_memory: Row<{ requestId: string }>;
  dismiss_vyr: Row<{ vyrId: string }>;
  get_vyr_preference: Row<None>;
  get_vyrs: Row<None>;
  record_chat_exchange: Row<{ sessionId: string; conversationId: string; exchange: unknown }>;
  record_chat_lengths: Row<{ sample: unknown }>;
  record_vyr_render: Row<{ samples: unknown[] }>;
  refresh_usage_limits: Row<None>;
  request_vyr: Row<{ retryOf?: string | null }>;
  send_chat: Row<{ requestId: string; input?: string | null; transcript?: unknown; history: unknown[]; screenshots?: string[]; agentId?: string | null; context?: unknown; transcriptContext?: unknown; recordTo?: string; conversationId?: string; exchange?: unknown; onEvent: unknown }>;
  set_meeting: Row<{ sessionId: string; agentId?: string | null; save?: boolean }>;
  set_session_agent: Row<{ agentId?: string | null; detectionMode?: DetectionMode | null }>;
  set_vyr_mode: Row<{ mode: DetectionMode }>;
  summarize_chat: Row<{ requestId: string; request: unknown }>;

  // The library.
  library_choose_folder: Row<{ kind: Kind }>;
  library_create: Row<{ kind: Kind; parent: string; name: string; folder: boolean }>;
  library_delete: Row<{ kind: Kind; path: string }>;
  library_folders: Row<None>;
  library_list: Row<{ kind: Kind }>;
  library_open_folder: Row<{ kind: Kind }>;
  library_read: Row<{ kind: Kind; path: string }>;
  library_read_image: Row<{ kind: Kind; note: string; src: string }>;
  library_rename: Row<{ kind: Kind; path: string; name: string }>;
  library_reset_folder: Row<{ kind: Kind }>;
  library_save_image: Row<{ kind: Kind; note: string; data: string }>;
  library_write: Row<{ kind: Kind; path: string; text: string; version: string }>;

  // Updates.
  check_for_update: Row<None>;
  download_update: Row<None>;
  get_update_status: Row<None>;
  install_update: Row<None>;
}

/** A command's name. */
export type CommandName = keyof Commands;

/** What the page sends with a command. */
export type ArgsOf<N extends CommandName> = Commands[N]["args"];

/** What a command answers with. */
export type ResultOf<N extends CommandName> = Commands[N]["result"];

/** The argument list of a call: the arguments may be left out when the command takes none of its own. */
export type ArgsParameter<N extends CommandName, Rest extends unknown[] = []> =
  Record<string, never> extends ArgsOf<N> ? [args?: ArgsOf<N>, ...rest: Rest] : [args: ArgsOf<N>, ...rest: Rest];
