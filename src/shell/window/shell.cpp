#include "shell/window/shell.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <utility>

#include "codec/json_codec.h"
#include "config/app_config.h"
#include "setup/setup.h"
#include "shell/window/bridge.h"
#include "shell/window/main_loop.h"
#include "shell/window/main_window.h"
#include "shell/window/shell_error.h"

namespace zelk::shell {

namespace {

constexpr int kExitClosed = 0;
constexpr int kExitFailed = 101;

[[noreturn]] void end_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  // No step of our own runs at exit: every record write has committed already, and the App
  // with its relay client (whose listener threads end with the process) is never released.
  ::_exit(status);
}

void write_failure(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

// Lives from the toolkit's start to the end of the process; never destroyed.
class Shell {
 public:
  Shell(std::vector<Plugin> plugins, SetupHook setup, CommandHandler handler,
        const AppContext& context, ShellObserver* observer)
      : plugins_(std::move(plugins)),
        setup_(std::move(setup)),
        handler_(handler),
        context_(context),
        observer_(observer),
        bridge_(&post_to_main,
                [this](std::string_view name, std::string_view args, Bridge::Reply reply) {
                  builtin(name, args, std::move(reply));
                }) {}

  // The loop's first event: the window, then setup on the worker thread while the window
  // paints; the page's files and commands are served once it has succeeded.
  void first_event() {
    auto window = MainWindow::create(context_.assets, bridge_, observer_, [] { gtk_main_quit(); });
    if (!window) fail(window.error());
    window_ = std::move(*window);
    try {
      bridge_.start([this] {
        const std::int64_t started = g_get_monotonic_time();
        auto state = std::make_shared<SetupResult>(setup_());
        const std::int64_t ended = g_get_monotonic_time();
        post_to_main([this, state, started, ended] {
          if (observer_ != nullptr) observer_->setup_done(started, ended);
          setup_done(std::move(*state));
        });
      });
    } catch (const std::system_error& e) {
      fail(shell_failure_text(ShellFailure::Running, e.what()));
    }
  }

  // After the loop: the running command finishes, the waiting ones are dropped.
  void closed() { bridge_.shut_down(); }

 private:
  using SetupResult = std::expected<std::unique_ptr<commands::SharedState>, std::string>;

  void setup_done(SetupResult state) {
    if (!state) fail(shell_failure_text(ShellFailure::Setup, state.error()));
    state_ = std::move(*state);
    bridge_.serve_page_commands(
        [handler = handler_, state = state_.get()](std::string_view name, std::string_view args,
                                                   commands::Responder respond) {
          return handler(name, args, std::move(respond), *state);
        });
    if (window_) window_->open_page();
  }

  // A setup failure, or a window that cannot be made: the text goes to the standard error
  // stream and into a message dialog, which the user closes; then the process ends.
  [[noreturn]] void fail(const std::string& text) {
    write_failure(text);
    if (window_) window_->refuse_page();
    GtkWindow* parent = window_ ? window_->window() : nullptr;
    GtkWidget* dialog = gtk_message_dialog_new(
        parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s", text.c_str());
    const std::string title(config::kIdentity.product_name);
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    if (observer_ != nullptr) observer_->failure_dialog(GTK_DIALOG(dialog), text);
    gtk_dialog_run(GTK_DIALOG(dialog));
    end_process(kExitFailed);
  }

  void builtin(std::string_view name, std::string_view args, Bridge::Reply reply) {
    const std::string_view group = name.substr(0, name.find(':'));
    if (name == "app:version")
      return reply({true, codec::encode(std::string(config::kIdentity.version))});
    if (group == "window") {
      if (window_ && window_->window() != nullptr && window_builtin(name, reply)) return;
    } else {
      for (Plugin& plugin : plugins_)
        if (plugin.group == group && plugin.call(name, args, reply)) return;
    }
    reply({false, config::shell_error_text(config::ShellError::NotFound, name)});
  }

  // The window-state reads of the grant, and the maximize toggle.
  bool window_builtin(std::string_view name, Bridge::Reply& reply) {
    MainWindow& w = *window_;
    const auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
    std::string answer;
    if (name == "window:title")
      answer = w.title_json();
    else if (name == "window:inner_size")
      answer = w.inner_size_json();
    else if (name == "window:outer_size")
      answer = w.outer_size_json();
    else if (name == "window:is_maximized")
      answer = flag(w.is_maximized());
    else if (name == "window:is_focused")
      answer = flag(w.is_focused());
    else if (name == "window:scale_factor")
      answer = std::to_string(w.scale_factor());
    else if (name == "window:theme")
      answer = codec::encode(std::string(w.theme()));
    else if (name == "window:toggle_maximize") {
      w.toggle_maximize();
      answer = "null";
    } else {
      return false;
    }
    reply({true, std::move(answer)});
    return true;
  }

  std::vector<Plugin> plugins_;
  SetupHook setup_;
  CommandHandler handler_;
  AppContext context_;
  ShellObserver* observer_;
  Bridge bridge_;
  std::unique_ptr<MainWindow> window_;
  std::unique_ptr<commands::SharedState> state_;  // installed once by setup, never released
};

}  // namespace

AppContext build_app_context(const assets::AssetTable& assets) {
  return AppContext{assets};
}

ShellBuilder& ShellBuilder::plugin(Plugin plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

ShellBuilder& ShellBuilder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

ShellBuilder& ShellBuilder::invoke_handler(CommandHandler handler) {
  handler_ = handler;
  return *this;
}

void ShellBuilder::run(const AppContext& context, ShellObserver* observer) && {
  const std::string package(config::kIdentity.package_name);
  const std::string product(config::kIdentity.product_name);
  g_set_prgname(package.c_str());
  g_set_application_name(product.c_str());
  // The toolkit reads no command line of ours: the program has none.
  if (!gtk_init_check(nullptr, nullptr)) {
    write_failure(shell_failure_text(ShellFailure::Running, "cannot open the display"));
    end_process(kExitFailed);
  }
  auto* shell = new Shell(std::move(plugins_), std::move(setup_), handler_, context, observer);
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        static_cast<Shell*>(data)->first_event();
        return G_SOURCE_REMOVE;
      },
      shell, nullptr);
  gtk_main();
  shell->closed();
  end_process(kExitClosed);
}

void run(const RunOptions& options) {
  ShellBuilder builder;
  builder.plugin(link_opener_plugin());
  builder.plugin(updater_plugin(options.updater.value_or(updater::default_config())));
  builder.setup([observer = options.observer] {
    setup::SetupOptions setup_options;
    if (observer != nullptr)
      setup_options.step_done = [observer](setup::SetupStep step) { observer->setup_step(step); };
    return setup::setup_app(setup_options);
  });
  builder.invoke_handler(&commands::dispatch_command);
  const AppContext context = build_app_context(assets::page_assets());
  std::move(builder).run(context, options.observer);
}

}  // namespace zelk::shell
