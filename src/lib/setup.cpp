#include "lib/setup.hpp"

#include "app_config/app_context.hpp"
#include "lib/app.hpp"
#include "lib/origin.hpp"
#include "updater/update_state.hpp"
#include "logging/log.hpp"

namespace olvarn::lib {

tl::expected<void, std::string> setup(shell::gtk::Shell& shell) {
  const std::string commit(app_config::build_commit());
  OLVARN_INFO(kLogTarget, "Olvarn {} ({}) starting", shell.context().version, commit.substr(0, 7));
  OLVARN_DEBUG(kLogTarget, "Olvarn setup: initializing authentication");
  auto origin = check_server_origin(build_server_origin());
  if (!origin) return tl::make_unexpected(origin.error());

  const auto& context = shell.context();
  shell.states().manage(std::make_shared<updater::UpdateState>(updater::decide_updates(context.identifier, *origin),
                                                                context.version, commit));

  OLVARN_DEBUG(kLogTarget, "Olvarn setup: initializing main window");
  shell::gtk::Window* main = shell.window("main");
  if (!main) return tl::make_unexpected(std::string("Olvarn's main window was not created"));
  main->set_title(shell.context().product_name);
  OLVARN_DEBUG(kLogTarget, "Olvarn setup: main window ready");
  main->show();
  return {};
}

}  // namespace olvarn::lib
