/*
 * Connects the page to the vyrs code: listing and requesting vyrs, choosing the detection mode and
 * session agent, dismissing, refreshing limits and reporting render times. The first part teaches
 * the argument decoder the types involved, including a render sample that may come as an object or
 * as an array. The commands then forward to the shared `VyrsState`; those that may have to wait
 * are coroutines, the rest run synchronously. Results that are already JSON text travel as
 * `RawJson`, so they are not encoded a second time.
 */
#include "commands/vyr_commands.hpp"

#include <array>

#include "shell/ipc.hpp"
#include "vyrs/commands.hpp"

namespace olvarn::shell {

// Used in both directions: "set_vyr_mode" and "set_session_agent" read these words, and
// "get_vyr_preference" answers with one of them.
template <>
struct JsonEnum<settings::DetectionMode> {
  static constexpr std::array words{std::pair{std::string_view("off"), settings::DetectionMode::Off},
                                    std::pair{std::string_view("assist"), settings::DetectionMode::Assist},
                                    std::pair{std::string_view("auto"), settings::DetectionMode::Auto}};
};

// The words are matched as spelled, so the middle stage is "firstAnswer" in camel case, unlike the
// enumerator.
template <>
struct JsonEnum<vyrs::VyrRenderStage> {
  static constexpr std::array words{std::pair{std::string_view("shown"), vyrs::VyrRenderStage::Shown},
                                    std::pair{std::string_view("firstAnswer"), vyrs::VyrRenderStage::FirstAnswer},
                                    std::pair{std::string_view("done"), vyrs::VyrRenderStage::Done}};
};

// Describes the object form by its keys. It is still needed beside the custom decoder below, whose
// object path reads its members from here.
template <>
struct JsonRecord<vyrs::VyrRenderSample> {
  static constexpr std::string_view name = "VyrRenderSample";
  static constexpr auto members =
      std::tuple{member("vyrId", &vyrs::VyrRenderSample::vyrId), member("stage", &vyrs::VyrRenderSample::stage),
                 member("ipcMs", &vyrs::VyrRenderSample::ipcMs), member("renderMs", &vyrs::VyrRenderSample::renderMs)};
};

// A card render sample: an object with the four keys, or an array of the four values in order.
template <>
struct JsonDecode<vyrs::VyrRenderSample> {
  // This full specialization takes the place of the general decoder for the type, and must stand
  // before the first use that would instantiate it, such as the row of "record_vyr_render".
  static Decoded<vyrs::VyrRenderSample> decode(const Json& value) {
    if (value.is_array()) {
      // The length is checked before any indexing, since reading past the end of a constant JSON
      // array is undefined. Three values give "invalid length 3, expected struct VyrRenderSample
      // with 4 elements".
      if (value.size() != 4) return tl::unexpected(std::string("invalid length ") + std::to_string(value.size()) +
                                                   ", expected struct VyrRenderSample with 4 elements");
      // Naming the values by position lets both forms share one set of member checks:
      // ["v1","shown",3,12] becomes {"vyrId":"v1","stage":"shown","ipcMs":3,"renderMs":12}. The
      // order here is the array format the page must follow.
      Json object = {{"vyrId", value[0]}, {"stage", value[1]}, {"ipcMs", value[2]}, {"renderMs", value[3]}};
      // Decoding again ends after one step, because the new value is an object and skips the array
      // branch.
      return JsonDecode<vyrs::VyrRenderSample>::decode(object);
    }
    // The record decoder is called directly; going through `JsonDecode` for an object would come
    // straight back to this function without end.
    return detail::decode_record<vyrs::VyrRenderSample>(value, {});
  }
};

}  // namespace olvarn::shell

namespace olvarn::commands {
namespace {

using vyrs::VyrsState;
using VyrsStateArg = shell::StateArg<VyrsState>;

// Shared by the two commands that change settings, so both answer the same status shape.
RawJson status_json(const vyrs::VyrStatus& status) {
  RawJson out;
  vyrs::serialize_vyr_status(status, out.text);
  return out;
}

struct GetVyrs {
  static constexpr std::string_view name = "get_vyrs";
  static constexpr RunForm form = RunForm::asynchronous;
  using Args = shell::ArgList<VyrsStateArg>;

  // The result type has no error side, so this command cannot answer with an error sentence as its
  // neighbours do.
  static boost::asio::awaitable<RawJson> run(std::shared_ptr<VyrsState> state) {
    auto listed = vyrs::get_vyrs(std::move(state));
    // Named before it is returned: g++ 12 destroys a braced temporary that holds a `co_await` twice.
    std::string text = co_await std::move(listed);
    co_return RawJson{std::move(text)};
  }
};

struct RequestVyr {
  static constexpr std::string_view name = "request_vyr";
  static constexpr RunForm form = RunForm::asynchronous;
  using Args = shell::ArgList<VyrsStateArg, shell::OptArg<"retryOf", std::string>>;

  // The answer is a plain string, not `RawJson`, so it is not marked as ready-made JSON the way
  // the text of "get_vyrs" is. Without "retryOf" the request goes on with nullopt.
  static boost::asio::awaitable<tl::expected<std::string, std::string>> run(std::shared_ptr<VyrsState> state,
                                                                            std::optional<std::string> retry_of) {
    auto answer = vyrs::request_vyr(std::move(state), std::move(retry_of));
    co_return co_await std::move(answer);
  }
};

struct SetVyrMode {
  static constexpr std::string_view name = "set_vyr_mode";
  static constexpr RunForm form = RunForm::asynchronous;
  using Args = shell::ArgList<VyrsStateArg, shell::Arg<"mode", settings::DetectionMode>, shell::AppArg>;

  static boost::asio::awaitable<tl::expected<RawJson, std::string>> run(std::shared_ptr<VyrsState> state,
                                                                       settings::DetectionMode mode,
                                                                       shell::AppHandle& app) {
    // `state` is moved into the call, which then has to keep it alive for as long as it runs; this
    // frame no longer holds it.
    auto changed = vyrs::set_vyr_mode(std::move(state), app, mode);
    auto status = co_await std::move(changed);
    // The error must be checked before `status_json` dereferences the status; reading an
    // `expected` that holds an error is undefined.
    if (!status) co_return tl::unexpected(std::move(status.error()));
    co_return status_json(*status);
  }
};

struct SetSessionAgent {
  static constexpr std::string_view name = "set_session_agent";
  static constexpr RunForm form = RunForm::asynchronous;
  using Args = shell::ArgList<VyrsStateArg, shell::OptArg<"agentId", std::string>,
                              shell::OptArg<"detectionMode", settings::DetectionMode>, shell::AppArg>;

  // Both settings are optional and are forwarded as they came, so leaving out "detectionMode"
  // stays distinct from sending "off".
  static boost::asio::awaitable<tl::expected<RawJson, std::string>> run(std::shared_ptr<VyrsState> state,
                                                                       std::optional<std::string> agent_id,
                                                                       std::optional<settings::DetectionMode> mode,
                                                                       shell::AppHandle& app) {
    auto stored = vyrs::set_session_agent(std::move(state), app, std::move(agent_id), mode);
    auto status = co_await std::move(stored);
    if (!status) co_return tl::unexpected(std::move(status.error()));
    co_return status_json(*status);
  }
};

struct DismissVyr {
  static constexpr std::string_view name = "dismiss_vyr";
  static constexpr RunForm form = RunForm::synchronous;
  using Args = shell::ArgList<VyrsStateArg, shell::Arg<"vyrId", std::string>, shell::AppArg>;

  // Returns nothing, so the page does not learn from the answer whether the id matched a vyr.
  static void run(const std::shared_ptr<VyrsState>& state, const std::string& vyr_id, shell::AppHandle& app) {
    vyrs::dismiss_vyr(*state, app, vyr_id);
  }
};

struct GetVyrPreference {
  static constexpr std::string_view name = "get_vyr_preference";
  static constexpr RunForm form = RunForm::synchronous;
  using Args = shell::ArgList<VyrsStateArg>;

  static settings::DetectionMode run(const std::shared_ptr<VyrsState>& state) {
    return vyrs::saved_detection_mode(*state);
  }
};

struct RefreshUsageLimits {
  static constexpr std::string_view name = "refresh_usage_limits";
  static constexpr RunForm form = RunForm::synchronous;
  using Args = shell::ArgList<VyrsStateArg>;

  static void run(const std::shared_ptr<VyrsState>& state) { vyrs::refresh_usage_limits(*state); }
};

struct RecordVyrRender {
  static constexpr std::string_view name = "record_vyr_render";
  static constexpr RunForm form = RunForm::synchronous;
  using Args = shell::ArgList<VyrsStateArg, shell::Arg<"samples", std::vector<vyrs::VyrRenderSample>>>;

  // Each element goes through the sample decoder above, so one list may mix objects and arrays. An
  // error from `record_vyr_render` is returned to the page, unlike in the two commands above that
  // return void.
  static tl::expected<void, std::string> run(const std::shared_ptr<VyrsState>& state,
                                             const std::vector<vyrs::VyrRenderSample>& samples) {
    return vyrs::record_vyr_render(*state, samples);
  }
};

// A command can be reached only through its row, so a new struct has to be added here as well.
constexpr std::array kVyrRows{make_row<GetVyrs>(),          make_row<RequestVyr>(),         make_row<SetVyrMode>(),
                           make_row<SetSessionAgent>(),  make_row<DismissVyr>(),         make_row<GetVyrPreference>(),
                           make_row<RefreshUsageLimits>(), make_row<RecordVyrRender>()};

}  // namespace

std::span<const CommandRow> vyr_command_rows() { return kVyrRows; }

}  // namespace olvarn::commands
