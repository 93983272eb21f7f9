/*
 * Carries the page's server calls, account deletion and billing requests to the code that talks to
 * the server, each as a task. Arguments are decoded first, using the JSON descriptions for billing
 * types and a special reader for raw upload bodies. Commands whose result is already JSON text go
 * through `run_text_task`, which passes that text on unquoted; billing uses the ordinary row
 * because it answers no text. The API, upload and billing commands share `tunnel_of` to join the
 * client, the session and the runtime.
 */
#include "commands/server_commands.hpp"

#include <array>
#include <optional>
#include <utility>

#include "billing/billing.hpp"
#include "desktop_auth/auth_tunnel.hpp"
#include "desktop_auth/server_session.hpp"
#include "desktop_auth/sign_out.hpp"
#include "server_api/api_state.hpp"
#include "server_api/api_tunnel.hpp"
#include "server_api/upload_tunnel.hpp"

// The words the page uses for the interval of a plan checkout, as in "interval":"month".
template <>
struct olvarn::shell::JsonEnum<olvarn::billing::BillingInterval> {
  static constexpr std::array words{std::pair{std::string_view("month"), billing::BillingInterval::month},
                                    std::pair{std::string_view("year"), billing::BillingInterval::year}};
};

template <>
struct olvarn::shell::JsonRecord<olvarn::billing::PlanCheckout> {
  static constexpr std::string_view name = "Plan";
  static constexpr auto members = std::tuple{member("planId", &billing::PlanCheckout::planId),
                                             member("interval", &billing::PlanCheckout::interval)};
};

template <>
struct olvarn::shell::JsonRecord<olvarn::billing::PackCheckout> {
  static constexpr std::string_view name = "Pack";
  static constexpr auto members = std::tuple{member("packId", &billing::PackCheckout::packId)};
};

// The portal request has no fields of its own; the tag alone, {"kind":"portal"}, describes it in
// full.
template <>
struct olvarn::shell::JsonRecord<olvarn::billing::Portal> {
  static constexpr std::string_view name = "Portal";
  static constexpr auto members = std::tuple{};
};

// The "kind" member selects which of the records above the rest of the object is read as:
// {"kind":"pack","packId":"p1"} gives a `PackCheckout`. The words name no types, so their order is
// what ties them to the alternatives of `BillingRequest`; keep the two in step when adding a kind.
template <>
struct olvarn::shell::JsonTagged<olvarn::billing::BillingRequest> {
  static constexpr std::string_view name = "BillingRequest";
  static constexpr std::string_view tag = "kind";
  static constexpr std::array<std::string_view, 3> words{"plan", "pack", "portal"};
};

namespace olvarn::commands {
namespace {

using shell::Json;
using desktop_auth::DesktopAuthState;
using server_api::ApiState;
using TextResult = tl::expected<std::string, std::string>;

// Built anew for each command, so the server session is looked up per call and not kept between
// calls. The tunnel holds a plain pointer to the runtime, which must therefore outlive it.
server_api::ApiTunnel tunnel_of(shell::AppHandle& app, const ApiState& api, const DesktopAuthState& auth) {
  return server_api::ApiTunnel{api.client, desktop_auth::server_session(auth), &app.runtime()};
}

// An upload's input: the raw body (none when the call carried JSON arguments) and its headers.
struct UploadInput {
  // nullopt and an empty body differ: a raw call with zero bytes gives an engaged optional holding
  // no bytes.
  std::optional<http::Bytes> body;
  http::Headers headers;
};

// The call's raw body and headers, taken as they are; the upload tunnel decides what passes.
// The body is moved out of the call, not copied.
struct UploadArg {
  using value_type = UploadInput;
  static shell::Decoded<UploadInput> decode(shell::CallContext& ctx) {
    UploadInput input;
    // `get_if` gives null when the payload is not raw bytes, and the body then stays nullopt.
    // After the move the call's payload is spent, so no other argument in the same list may read
    // it; in `ApiUpload` the rest come from the app and its states.
    if (auto* bytes = std::get_if<shell::Bytes>(&ctx.call.payload)) input.body = std::move(*bytes);
    input.headers.reserve(ctx.call.headers.size());
    for (const auto& header : ctx.call.headers) input.headers.push_back(http::Header{header.name, header.value});
    return input;
  }
};

// A task whose answer is JSON text the body wrote itself (the tunnels' {"status":N,"body":V}).
template <class Cmd>
boost::asio::awaitable<void> run_text_task(shell::InvokeCall call) {
  // `call` is taken by value and so lives in the coroutine frame, where `ctx` and the reply can
  // still use it after a suspension. Each path below answers the reply once.
  shell::CallContext ctx{call};
  auto args = shell::decode_args(typename Cmd::Args{}, ctx);
  if (!args) {
    call.reply.reject(Json(std::move(args.error())));
    co_return;
  }
  // The decoded arguments stay in this frame while the body runs.
  auto body = std::apply([](auto&&... a) { return Cmd::run(std::forward<decltype(a)>(a)...); }, std::move(*args));
  // An asio awaitable is move-only and starts running only when awaited, so the body begins here
  // and not at the `apply` above.
  TextResult result = co_await std::move(body);
  if (result) {
    // The text is handed over as JSON, not as a string value: {"status":200,"body":null} reaches
    // the page as an object. A command run this way must therefore produce valid JSON itself.
    // Errors are plain sentences and are wrapped as a JSON string instead.
    call.reply.resolve_json_text(std::move(*result));
  } else {
    call.reply.reject(Json(std::move(result.error())));
  }
}

// Makes a row whose body is `run_text_task`. The form is fixed to asynchronous here, which is why
// the commands using it declare no `form`, and nullptr fills the slot for a synchronous body.
template <class Cmd>
constexpr CommandRow text_row() {
  return CommandRow{Cmd::name, RunForm::asynchronous, nullptr, &run_text_task<Cmd>, shell::page_args_of<typename Cmd::Args>};
}

// Here "path" comes before "method", while `ApiRequest` has them the other way round. Both are
// strings, so swapping them in `Args` or in `run` alone would still compile and send each value to
// the wrong place.
struct AuthRequest {
  static constexpr std::string_view name = "auth_request";
  using Args = shell::ArgList<shell::Arg<"path", std::string>, shell::Arg<"method", std::string>,
                              shell::OptArg<"body", Json>, shell::AppArg, shell::StateArg<DesktopAuthState>>;

  static boost::asio::awaitable<TextResult> run(std::string path, std::string method, std::optional<Json> body,
                                               shell::AppHandle& app, std::shared_ptr<DesktopAuthState> auth) {
    // `*auth` is passed by reference to work that may suspend; the `shared_ptr` parameter in this
    // frame keeps the state alive until the await ends.
    auto call = desktop_auth::auth_request(app, *auth, std::move(path), std::move(method), std::move(body));
    co_return co_await std::move(call);
  }
};

struct ApiRequest {
  static constexpr std::string_view name = "api_request";
  using Args = shell::ArgList<shell::Arg<"method", std::string>, shell::Arg<"path", std::string>,
                              shell::OptArg<"body", Json>, shell::AppArg, shell::StateArg<ApiState>,
                              shell::StateArg<DesktopAuthState>>;

  static boost::asio::awaitable<TextResult> run(std::string method, std::string path, std::optional<Json> body,
                                               shell::AppHandle& app, std::shared_ptr<ApiState> api,
                                               std::shared_ptr<DesktopAuthState> auth) {
    auto call = server_api::api_request(tunnel_of(app, *api, *auth), std::move(method), std::move(path),
                                        std::move(body));
    co_return co_await std::move(call);
  }
};

struct ApiUpload {
  static constexpr std::string_view name = "api_upload";
  using Args = shell::ArgList<UploadArg, shell::AppArg, shell::StateArg<ApiState>, shell::StateArg<DesktopAuthState>>;

  static boost::asio::awaitable<TextResult> run(UploadInput input, shell::AppHandle& app, std::shared_ptr<ApiState> api,
                                               std::shared_ptr<DesktopAuthState> auth) {
    // A missing body is passed on as nullopt, not refused here, so the upload tunnel is the one to
    // answer for it.
    auto call = server_api::api_upload(tunnel_of(app, *api, *auth), std::move(input.body), std::move(input.headers));
    co_return co_await std::move(call);
  }
};

struct DeleteAccount {
  static constexpr std::string_view name = "delete_account";
  using Args = shell::ArgList<shell::Arg<"code", std::string>, shell::AppArg, shell::StateArg<DesktopAuthState>>;

  static boost::asio::awaitable<TextResult> run(std::string code, shell::AppHandle& app,
                                               std::shared_ptr<DesktopAuthState> auth) {
    auto call = desktop_auth::delete_account(app, *auth, std::move(code));
    co_return co_await std::move(call);
  }
};

struct OpenBilling {
  static constexpr std::string_view name = "open_billing";
  static constexpr RunForm form = RunForm::asynchronous;
  using Args = shell::ArgList<shell::Arg<"request", billing::BillingRequest>, shell::AppArg,
                              shell::StateArg<ApiState>, shell::StateArg<DesktopAuthState>>;

  static boost::asio::awaitable<tl::expected<void, std::string>> run(billing::BillingRequest request,
                                                                    shell::AppHandle& app,
                                                                    std::shared_ptr<ApiState> api,
                                                                    std::shared_ptr<DesktopAuthState> auth) {
    auto call = billing::open_billing(tunnel_of(app, *api, *auth), app, std::move(request));
    co_return co_await std::move(call);
  }
};

// `text_row` and `make_row` are not interchangeable: `OpenBilling` has no text result for
// `run_text_task` to pass on, and the others declare no `form`.
constexpr std::array kServerRows{text_row<AuthRequest>(), text_row<ApiRequest>(), text_row<ApiUpload>(),
                           text_row<DeleteAccount>(), make_row<OpenBilling>()};

}  // namespace

std::span<const CommandRow> server_command_rows() { return kServerRows; }

}  // namespace olvarn::commands
