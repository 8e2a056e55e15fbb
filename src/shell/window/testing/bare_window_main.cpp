// zelk-bare-window and zelk-page-window: the start-up benchmark's peers. A bare GTK window of
// the same size with one WebKitGTK view, reporting its first frame over the same control
// channel as zelkora-testbed, with nothing of the program in it.
//
// zelk-bare-window loads an empty page from a custom scheme: what any web view costs. With
// ZELK_BARE_PAGE defined (zelk-page-window) it serves the program's own page from the asset
// table the program embeds, under the program's origin, with a command bridge that never
// answers: the page shows its first view (onboarding, as it does until the profile arrives)
// and waits. What the page itself costs the engine (its script, styles, fonts and painting) is
// then measured apart from the program's own start, setup and commands.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <string>

#include "shell/window/testing/control_channel.h"
#ifdef ZELK_BARE_PAGE
#include "shell/assets/asset_table.h"
#endif

namespace {

void respond(WebKitURISchemeRequest* request, GInputStream* stream, gint64 size, const char* type) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_content_type(response, type);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

#ifdef ZELK_BARE_PAGE
constexpr char kScheme[] = "zelk";
constexpr char kPage[] = "zelk://app/index.html";

void serve(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const zelk::shell::assets::Asset* asset =
      path != nullptr ? zelk::shell::assets::page_assets().find(path) : nullptr;
  auto bytes = asset != nullptr ? zelk::shell::assets::decompress(*asset)
                                : std::expected<std::string, zelk::shell::assets::AssetError>();
  if (asset == nullptr || !bytes) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* held = new std::string(std::move(*bytes));
  GBytes* body = g_bytes_new_with_free_func(
      held->data(), held->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, held);
  const std::string type(asset->content_type);
  respond(request, g_memory_input_stream_new_from_bytes(body),
          static_cast<gint64>(g_bytes_get_size(body)), type.c_str());
  g_bytes_unref(body);
}
#else
constexpr char kScheme[] = "bare";
constexpr char kPage[] = "bare://page/index.html";
constexpr char kEmptyPage[] =
    "<!doctype html><html><head><title>bare</title></head><body></body></html>";

void serve(WebKitURISchemeRequest* request, gpointer) {
  respond(request,
          g_memory_input_stream_new_from_data(kEmptyPage, std::strlen(kEmptyPage), nullptr),
          static_cast<gint64>(std::strlen(kEmptyPage)), "text/html");
}
#endif

}  // namespace

int main() {
  static zelk::shell::testing::ControlChannel channel;
  if (!gtk_init_check(nullptr, nullptr)) return 101;
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, kScheme, serve, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), kScheme);
  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_default_size(window, 1040, 680);
#ifdef ZELK_BARE_PAGE
  // The bridge is there, so the page takes itself to be in the program; no command is answered.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "zelk", nullptr);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  g_object_unref(content);
#else
  GtkWidget* view = webkit_web_view_new_with_context(context);
#endif
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(GTK_WIDGET(window));
  channel.attach(window, WEBKIT_WEB_VIEW(view));
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), kPage);
  gtk_main();
  return 0;
}
