/*
 * Builds the GTK window around a WebKit view and ties the view's callbacks to one MainWindow,
 * which they get back through their data pointer. A file request enters on_scheme_request, where
 * gate_ decides whether it is parked, answered with 404 or passed to serve(). A script message
 * enters on_script_message, goes to the bridge together with a reply that keeps the WebKit objects
 * alive, and comes back through give_answer. Files, commands and navigations are all judged
 * against the same page_origin_, which create() sets before it connects anything.
 */
#include "shell/window/main_window.h"

#include <cstring>
#include <utility>

#include "codec/json_codec.h"
#include "config/app_config.h"
#include "shell/window/link_opener.h"
#include "shell/window/navigation.h"
#include "shell/window/shell_error.h"

namespace zelk::shell {

namespace {

// The signal name connected in create() repeats this name after "::", so the two have to change
// together.
constexpr const char* kHandlerName = "zelk";

// "http://localhost:1420/" -> "http://localhost:1420".
std::string origin_of(std::string_view url) {
  const std::size_t authority = url.find("//");
  // Starting two past the "//" skips the scheme's own slashes. In the example above "//" is at 5,
  // the search starts at 7 and finds the slash at 21, so 21 characters are kept. Without a later
  // slash the result is npos and the whole text is kept.
  const std::size_t path = url.find('/', authority == std::string_view::npos ? 0 : authority + 2);
  return std::string(url.substr(0, path));
}

std::string page_uri() {
  if (config::kPageSource == config::PageSource::DevServer)
    return std::string(config::kDevServerUrl);
  return std::string(config::kAssetOrigin) + "/" + std::string(config::kMainWindow.page);
}

// Holds one reference to a reply or a script context until the answer has been given.
template <typename T, T* (*Take)(T*), void (*Drop)(T*)>
class Held {
 public:
  explicit Held(T* object) : object_(Take(object)) {}
  // Moving empties the source, so the reference is dropped once, by the last holder. This is what
  // lets the answer closure travel inside a move-only Bridge::Reply.
  Held(Held&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Held& operator=(Held&&) = delete;
  ~Held() {
    if (object_ != nullptr) Drop(object_);
  }
  T* get() const { return object_; }

 private:
  T* object_;
};

// Held takes functions of the exact type T*(T*), while the GObject calls work on untyped pointers;
// hence this pair of wrappers.
JSCContext* take_context(JSCContext* context) {
  return JSC_CONTEXT(g_object_ref(context));
}
void drop_context(JSCContext* context) {
  g_object_unref(context);
}

using ReplyRef = Held<WebKitScriptMessageReply, webkit_script_message_reply_ref,
                      webkit_script_message_reply_unref>;
// The script context an answer's value is made in.
using ContextRef = Held<JSCContext, take_context, drop_context>;

// Answers the reply once on each path. A failed answer's text goes to the page as the error
// message unchanged, while an ok answer's text has to parse as JSON.
void give_answer(WebKitScriptMessageReply* reply, JSCContext* context,
                 const commands::Answer& answer) {
  if (!answer.ok) {
    webkit_script_message_reply_return_error_message(reply, answer.text.c_str());
    return;
  }
  JSCValue* value = jsc_value_new_from_json(context, answer.text.c_str());
  if (value == nullptr || jsc_context_get_exception(context) != nullptr) {
    // The context is the page's own and keeps an exception until it is cleared. Left in place, it
    // would make the check above reject the next valid answer too.
    jsc_context_clear_exception(context);
    if (value != nullptr) g_object_unref(value);
    webkit_script_message_reply_return_error_message(
        reply, std::string(shell_failure_text(ShellFailure::InvalidAnswer)).c_str());
    return;
  }
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

// The text of a string property, or nothing when it is absent or not a string.
std::optional<std::string> string_property(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  std::optional<std::string> text;
  // Tested first because jsc_value_to_string converts: without the test a `cmd` of 5 would pass as
  // the name "5".
  if (jsc_value_is_string(value)) {
    char* chars = jsc_value_to_string(value);
    text = chars;
    g_free(chars);
  }
  g_object_unref(value);
  return text;
}

// The arguments as JSON text: "{}" when the page sent none, "" when they have no JSON form
// (the command layer refuses both that and anything that is not an object).
std::string arguments_json(JSCValue* message) {
  JSCValue* args = jsc_value_object_get_property(message, "args");
  std::string text = "{}";
  // Only undefined counts as no arguments. An explicit null goes on as the text "null", which is
  // not an object.
  if (!jsc_value_is_undefined(args)) {
    char* json = jsc_value_to_json(args, 0);
    text = json != nullptr ? json : "";
    g_free(json);
    // A conversion that throws, as for an object that contains itself, leaves its exception in the
    // context that give_answer checks later.
    jsc_context_clear_exception(jsc_value_get_context(args));
  }
  g_object_unref(args);
  return text;
}

void finish_with_status(WebKitURISchemeRequest* request, int status, const char* phrase) {
  static constexpr char kBody[] = "not found";
  // The stream reads the bytes in place and may do so after this function has returned, so the
  // body needs static storage.
  GInputStream* stream = g_memory_input_stream_new_from_data(kBody, std::strlen(kBody), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(std::strlen(kBody)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), phrase);
  webkit_uri_scheme_response_set_content_type(response, "text/plain");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

std::expected<std::unique_ptr<MainWindow>, std::string> MainWindow::create(
    const assets::AssetTable& assets, Bridge& bridge, ShellObserver* observer,
    std::function<void()> on_closed) {
  // The object is on the heap before any callback is connected, because they keep self.get();
  // returning the unique_ptr leaves that address unchanged. The constructor is private, which
  // rules out std::make_unique.
  std::unique_ptr<MainWindow> self(new MainWindow(assets, bridge, observer));
  self->on_closed_ = std::move(on_closed);
  const config::WindowConfig& settings = config::kMainWindow;
  self->page_origin_ = config::kPageSource == config::PageSource::DevServer
                           ? origin_of(config::kDevServerUrl)
                           : std::string(config::kAssetOrigin);

  WebKitWebContext* context = webkit_web_context_get_default();
  if (config::kPageSource == config::PageSource::EmbeddedAssets) {
    const std::string scheme(config::kAssetScheme);
    // The scheme has to be known before the load at the end of this function asks for its first
    // file.
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), &MainWindow::on_scheme_request,
                                           self.get(), nullptr);
    // Secure, so that the page is a secure context (clipboard, crypto) like an https page.
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(context), scheme.c_str());
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName,
                                                                              nullptr)) {
    // No view holds the manager yet, so this path has to drop the reference itself.
    g_object_unref(content);
    return std::unexpected(
        shell_failure_text(ShellFailure::WindowCreation, "the command bridge cannot be set up"));
  }
  g_signal_connect(content, "script-message-with-reply-received::zelk",
                   G_CALLBACK(&MainWindow::on_script_message), self.get());

  // WebKit accepts the context and the content manager only while the view is being constructed,
  // so the script handler is registered before this point.
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  g_object_unref(content);  // the view holds it
  self->view_ = WEBKIT_WEB_VIEW(view);
  g_signal_connect(view, "decide-policy", G_CALLBACK(&MainWindow::on_decide_policy), self.get());

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  self->window_ = GTK_WINDOW(window);
  const std::string title(settings.title);
  gtk_window_set_title(self->window_, title.c_str());
  gtk_window_set_default_size(self->window_, settings.inner_size.width, settings.inner_size.height);
  gtk_window_set_resizable(self->window_, settings.resizable);
  if (settings.min_inner_size) {
    GdkGeometry geometry{};
    geometry.min_width = settings.min_inner_size->width;
    geometry.min_height = settings.min_inner_size->height;
    gtk_window_set_geometry_hints(self->window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  // No maximum and no position: the window manager places the window and lets it grow.
  const auto icon_pixels = config::window_icon_rgba();
  GBytes* icon_bytes = g_bytes_new_static(icon_pixels.data(), icon_pixels.size());
  // Four channels of 8 bits with no padding between rows: a picture 32 pixels wide would have rows
  // of 128 bytes.
  GdkPixbuf* icon =
      gdk_pixbuf_new_from_bytes(icon_bytes, GDK_COLORSPACE_RGB, TRUE, 8, config::kWindowIconSize,
                                config::kWindowIconSize, config::kWindowIconSize * 4);
  g_bytes_unref(icon_bytes);
  gtk_window_set_icon(self->window_, icon);
  g_object_unref(icon);

  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(&MainWindow::on_destroy), self.get());
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(view);
  // With embedded assets, gate_ is still Waiting here, so the first file request is parked while
  // the window is already on screen.
  webkit_web_view_load_uri(self->view_, page_uri().c_str());
  if (observer != nullptr) observer->window_created(self->window_, self->view_);
  return self;
}

MainWindow::~MainWindow() {
  // Requests still parked each hold a reference and await an answer; this settles both.
  refuse_page();
}

void MainWindow::open_page() {
  // A second call does nothing, and a window that has been refused cannot be opened again.
  if (gate_ != Gate::Waiting) return;
  gate_ = Gate::Open;
  // The gate is already open and waiting_ already empty when serving starts, so a request that
  // arrives meanwhile is served directly and cannot change the list being walked. The arrival time
  // is passed on, so the reported time includes the wait.
  for (const Waiting& waiting : std::exchange(waiting_, {})) {
    serve(waiting.request, waiting.requested_us);
    g_object_unref(waiting.request);
  }
}

void MainWindow::refuse_page() {
  // May also follow open_page(): files already served stay served, and later requests get 404.
  gate_ = Gate::Refused;
  for (const Waiting& waiting : std::exchange(waiting_, {})) {
    finish_with_status(waiting.request, 404, "Not Found");
    g_object_unref(waiting.request);
  }
  // view_ is null once the window has been destroyed, which is the case when the user closed it
  // before this call.
  if (view_ != nullptr) webkit_web_view_stop_loading(view_);
}

void MainWindow::on_destroy(GtkWidget* /*window*/, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  // GTK is taking the widgets down, so both pointers are cleared before on_closed_ runs; a
  // refuse_page() reached from there then leaves the view alone.
  self->window_ = nullptr;
  self->view_ = nullptr;
  if (self->on_closed_) self->on_closed_();
}

bool MainWindow::from_page(std::string_view uri) const {
  return same_origin(uri, page_origin_);
}

void MainWindow::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  switch (self->gate_) {
    case Gate::Waiting:
      // The request has to outlast this callback, so the entry takes its own reference, which
      // open_page() or refuse_page() gives back after answering.
      self->waiting_.push_back(
          {WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), g_get_monotonic_time()});
      return;
    case Gate::Refused:
      finish_with_status(request, 404, "Not Found");
      return;
    case Gate::Open:
      self->serve(request, g_get_monotonic_time());
      return;
  }
}

// Answers the request once on each path: 404 for another origin or an unknown path, 500 when the
// asset does not decompress, 200 otherwise. The observer hears only of the last kind.
void MainWindow::serve(WebKitURISchemeRequest* request, std::int64_t requested_us) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  // Only the page's own host; "zelk://elsewhere/index.html" names nothing.
  const assets::Asset* asset =
      uri != nullptr && path != nullptr && from_page(uri) ? assets_.find(path) : nullptr;
  if (asset == nullptr) {
    finish_with_status(request, 404, "Not Found");
    return;
  }
  auto bytes = assets::decompress(*asset);
  if (!bytes) {
    finish_with_status(request, 500, "Internal Server Error");
    return;
  }
  // WebKit may read the stream after this function has returned, so the bytes move into a heap
  // string owned by `body`. The free function deletes it when the last reference goes, which the
  // stream may hold longer than the unref below.
  auto* held = new std::string(std::move(*bytes));
  GBytes* body = g_bytes_new_with_free_func(
      held->data(), held->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, held);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  const std::string type(asset->content_type);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
  if (observer_ != nullptr) observer_->file_served(asset->path, requested_us);
}

gboolean MainWindow::on_decide_policy(WebKitWebView* /*view*/, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  // FALSE leaves the decision to WebKit's default handling, as for the check of a response. The
  // cast below is valid only for the two types let through here.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // A missing URI becomes the empty text and is judged like any other.
  const Navigation navigation{
      .uri = uri != nullptr ? uri : "",
      .kind = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? NavigationKind::NewWindow
                                                                    : NavigationKind::Load,
      .link_click = webkit_navigation_action_get_navigation_type(action) ==
                    WEBKIT_NAVIGATION_TYPE_LINK_CLICKED,
      .ctrl_or_shift = (webkit_navigation_action_get_modifiers(action) &
                        (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0,
  };
  const NavigationVerdict verdict = decide_navigation(navigation, self->page_origin_);
  if (self->observer_ != nullptr) self->observer_->navigation_decided(verdict);
  switch (verdict) {
    case NavigationVerdict::Allow:
      return FALSE;
    case NavigationVerdict::OpenExternally:
      // A failure to open leaves nothing to report: the page sent no request of its own.
      (void)open_with_system_handler(navigation.uri);
      break;
    case NavigationVerdict::Refuse:
      break;
  }
  // Reached by both OpenExternally and Refuse: the view stays where it is even when the link went
  // to another program. TRUE tells WebKit that the decision has been made.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean MainWindow::on_script_message(WebKitUserContentManager* /*manager*/, JSCValue* message,
                                       WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  std::optional<std::string> name;
  // A message that is not an object has no properties to read and, like one without a string
  // `cmd`, is answered as an invalid request.
  if (jsc_value_is_object(message)) name = string_property(message, "cmd");
  if (!name) {
    webkit_script_message_reply_return_error_message(
        reply, std::string(shell_failure_text(ShellFailure::InvalidRequest)).c_str());
    return TRUE;
  }
  // The origin comes from the address the view reports now, not from anything the message says.
  // Without a view or an address the call counts as Remote, and so gets no more than that origin
  // is granted.
  const char* uri = self->view_ != nullptr ? webkit_web_view_get_uri(self->view_) : nullptr;
  const config::CallOrigin origin = uri != nullptr && self->from_page(uri)
                                        ? config::CallOrigin::Local
                                        : config::CallOrigin::Remote;
  // The answer's value is made in the context the message came in: a context of our own would
  // start a second script engine in this process, and that before the window is shown.
  Bridge::Reply answer_page =
      [held = ReplyRef(reply), context = ContextRef(jsc_value_get_context(message))](
          commands::Answer answer) { give_answer(held.get(), context.get(), answer); };
  if (ShellObserver* observer = self->observer_; observer != nullptr) {
    // The name is copied because the request call below moves it away. The earlier reply becomes
    // `inner` and runs first, so the time the observer takes includes making the page's value.
    answer_page = [observer, name = *name, requested_us = g_get_monotonic_time(),
                   inner = std::move(answer_page)](commands::Answer answer) mutable {
      inner(std::move(answer));
      observer->command_answered(name, requested_us);
    };
  }
  // The arguments are turned into text here on the main thread, so the command worker reads a
  // plain string and no script value.
  self->bridge_.request(std::move(*name), arguments_json(message), config::kMainWindowLabel, origin,
                        std::move(answer_page));
  return TRUE;
}

// Like the other reads of the window, this is for the time before on_destroy clears window_.
std::string MainWindow::title_json() const {
  const char* title = gtk_window_get_title(window_);
  return codec::encode(std::string(title != nullptr ? title : ""));
}

namespace {
// A negative size is written as 0, since converting -1 to the unsigned type would give
// 18446744073709551615. For example, (1600, -1) gives a width of 1600 and a height of 0.
std::string size_json(int width, int height) {
  codec::Writer w;
  w.begin_object();
  w.key("width");
  w.integer(static_cast<std::uint64_t>(width < 0 ? 0 : width));
  w.key("height");
  w.integer(static_cast<std::uint64_t>(height < 0 ? 0 : height));
  w.end_object();
  return w.take();
}
}  // namespace

std::string MainWindow::inner_size_json() const {
  int width = 0, height = 0;
  gtk_window_get_size(window_, &width, &height);
  // GTK counts in logical pixels: 800 by 600 at a scale factor of 2 is reported as 1600 by 1200.
  return size_json(width * scale_factor(), height * scale_factor());
}

std::string MainWindow::outer_size_json() const {
  GdkRectangle frame{};
  // The frame is known only once the widget has a GdkWindow; until then the inner size stands in
  // for it. Both are logical sizes, so the same scaling applies.
  if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_)); gdk != nullptr) {
    gdk_window_get_frame_extents(gdk, &frame);
  } else {
    gtk_window_get_size(window_, &frame.width, &frame.height);
  }
  return size_json(frame.width * scale_factor(), frame.height * scale_factor());
}

bool MainWindow::is_maximized() const {
  return gtk_window_is_maximized(window_) != FALSE;
}

bool MainWindow::is_focused() const {
  return gtk_window_is_active(window_) != FALSE;
}

int MainWindow::scale_factor() const {
  return gtk_widget_get_scale_factor(GTK_WIDGET(window_));
}

std::string_view MainWindow::theme() const {
  GtkSettings* settings = gtk_widget_get_settings(GTK_WIDGET(window_));
  gboolean prefer_dark = FALSE;
  gchar* theme_name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
               &theme_name, nullptr);
  const std::string_view name = theme_name != nullptr ? theme_name : "";
  // Either sign is enough: "Adwaita-dark" is dark without the preference, and "Adwaita" is dark
  // only with it. An unset theme name leaves the preference alone to decide.
  const bool dark = prefer_dark || name.ends_with("-dark") || name.ends_with(":dark");
  // `name` points into this buffer, so it is freed only after the test. The returned views refer
  // to literals and stay valid.
  g_free(theme_name);
  return dark ? "dark" : "light";
}

void MainWindow::toggle_maximize() {
  // The state is asked of GTK each time instead of being kept in a flag, so a change the user made
  // through the window manager is taken into account.
  if (is_maximized()) {
    gtk_window_unmaximize(window_);
  } else {
    gtk_window_maximize(window_);
  }
}

}  // namespace zelk::shell
