/*
 * Lets a test drive the window over a file descriptor named in the environment. A line holding a
 * JSON object is a request with an "id" and an "op"; its reply is one JSON line with that id,
 * while things that happen in the window go out unasked as "event" lines. The constructor starts
 * listening on the main loop, and attach supplies the window and view that the requests other than
 * "ping" and "dismiss" need. Replies can come late, from a script, a configure event or a timer,
 * so they are matched by id, not order. The watch and signal handlers hold the object's address,
 * so it must outlive the loop.
 */
#include "shell/window/testing/control_channel.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

namespace zelk::shell::testing {

namespace {

using nlohmann::json;

// A frame that shows `selector`'s element has been painted: the element is there, then two
// animation frames have passed. With the root element's children ("#root > *"), a page without
// a root counts at once.
std::string painted_script(const std::string& selector) {
  // Dumping the selector as JSON makes it a quoted script literal, so a selector with quotes in
  // it, such as a[href="x"], cannot end the string early. An animation callback runs before its
  // frame is painted, so the second one is what shows that the first frame has gone by.
  return "const selector = " + json(selector).dump() + R"js(;
  const waits = selector !== "#root > *" || document.getElementById("root") !== null;
  while (waits && document.querySelector(selector) === null)
    await new Promise((resolve) => requestAnimationFrame(resolve));
  await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  return true;
)js";
}

using Answer = std::function<void(bool ok, json value)>;

// Runs `body` as the body of an async function, so it may use `await` and `return`, and `done`
// gets the settled result. The call ends after this function has returned, so `done` moves to the
// heap and the completion callback deletes it.
void eval_in_page(WebKitWebView* view, const std::string& body, Answer done) {
  auto* call = new Answer(std::move(done));
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* callback = static_cast<Answer*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          (*callback)(false, json(error != nullptr ? error->message : "script failed"));
          g_clear_error(&error);
        } else {
          json out = nullptr;
          // Undefined has no JSON form and is reported as null. Parsing with exceptions off keeps
          // a bad text from throwing through the toolkit's C frames.
          if (!jsc_value_is_undefined(value)) {
            char* text = jsc_value_to_json(value, 0);
            if (text != nullptr) out = json::parse(text, nullptr, false);
            g_free(text);
          }
          g_object_unref(value);
          (*callback)(true, std::move(out));
        }
        delete callback;
      },
      call);
}

// `data` is a slot holding the pending answer. The first configure event uses it and empties the
// slot; the handler stays connected, so later events find null and do nothing. Returning FALSE
// lets the event go on to its other handlers.
gboolean on_configure(GtkWidget* window, GdkEvent* /*event*/, gpointer data) {
  auto** answer = static_cast<Answer**>(data);
  if (*answer != nullptr) {
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(window), &width, &height);
    (**answer)(true, json{{"width", width}, {"height", height}});
    delete *answer;
    *answer = nullptr;
  }
  return FALSE;
}

// Runs when the signal's closure is destroyed, at the latest with the window. It frees the slot
// and, if no configure event came, the answer still in it.
void drop_answer(gpointer data, GClosure* /*closure*/) {
  auto** answer = static_cast<Answer**>(data);
  delete *answer;
  delete answer;
}

// How many different colours a grid of samples over the picture holds: 1 for a blank window.
int sampled_colours(GdkPixbuf* picture) {
  const int width = gdk_pixbuf_get_width(picture), height = gdk_pixbuf_get_height(picture);
  const int stride = gdk_pixbuf_get_rowstride(picture);
  const int channels = gdk_pixbuf_get_n_channels(picture);
  const guchar* pixels = gdk_pixbuf_read_pixels(picture);
  std::set<std::uint32_t> colours;
  for (int y = 0; y < height; y += 4) {
    for (int x = 0; x < width; x += 4) {
      // Rows may be padded, so a row starts at y times the stride, not at y times width times
      // channels. The key packs red, green and blue (255, 128, 0 becomes 0xFF8000) and leaves
      // alpha out. A 1040 by 680 picture gives 260 by 170 samples.
      const guchar* p = pixels + y * stride + x * channels;
      colours.insert(std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2]);
    }
  }
  return static_cast<int>(colours.size());
}

// Hands a press and a release straight to the toolkit's event dispatch, with x and y relative to
// the view's own GDK window, so the view must be realized.
void click(WebKitWebView* view, double x, double y, bool ctrl) {
  GdkWindow* target = gtk_widget_get_window(GTK_WIDGET(view));
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  const auto modifiers = static_cast<guint>(ctrl ? GDK_CONTROL_MASK : 0);
  for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* e = gdk_event_new(type);
    // gdk_event_free releases the event's window, so each event needs a reference of its own.
    e->button.window = GDK_WINDOW(g_object_ref(target));
    e->button.send_event = TRUE;
    e->button.time = GDK_CURRENT_TIME;
    e->button.x = x;
    e->button.y = y;
    e->button.button = 1;
    // The state tells what was held just before the event: button 1 is not yet down at the press,
    // but is at the release.
    e->button.state = modifiers | (type == GDK_BUTTON_RELEASE ? guint{GDK_BUTTON1_MASK} : 0u);
    gdk_event_set_device(e, gdk_seat_get_pointer(seat));
    gtk_main_do_event(e);
    gdk_event_free(e);
  }
}

}  // namespace

ControlChannel::ControlChannel() {
  const char* fd = std::getenv("ZELK_TESTBED_FD");
  // Without the variable there is no channel and no watch.
  if (fd == nullptr || *fd == '\0') return;
  fd_ = std::atoi(fd);
  channel_ = g_io_channel_unix_new(fd_);
  // A null encoding passes the bytes through unconverted; the JSON parser does the checking.
  g_io_channel_set_encoding(channel_, nullptr, nullptr);
  g_io_add_watch(channel_, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                 &ControlChannel::on_input, this);
  event("started");
}

void ControlChannel::send(const std::string& text) {
  if (fd_ < 0) return;
  // The newline ends the message. A compact dump escapes line breaks inside strings, so one
  // message is one line.
  std::string line = text + "\n";
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    // A write may take part of the line: if 60 of 100 bytes go, the next round starts 60 further
    // on with 40 left. An interrupted write is tried again; another failure drops the rest.
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void ControlChannel::event(std::string_view name, std::string_view extra_json) {
  // The extra fields must form a valid JSON object. "event", "ms" and "us" are set after them and
  // win over fields of the same name. Both times come from one clock reading: 1234567 us gives
  // 1234 ms.
  json e = extra_json.empty() ? json::object() : json::parse(extra_json);
  e["event"] = name;
  const std::int64_t now = g_get_monotonic_time();  // the monotonic clock, as the test reads it
  e["ms"] = now / 1000;
  e["us"] = now;
  send(e.dump());
}

void ControlChannel::trace(std::string_view name, const json& fields) {
  event(name, fields.dump());
}

// What the X server shows of the window. The view's frames reach the screen a little after
// the page has drawn them, so a picture of one colour is taken again (every 100 ms, for up to
// ten seconds) before it is saved.
void ControlChannel::take_screenshot(std::string path, Answer answer, int tries_left) {
  // Checked on each try, since the window may be destroyed between two of them.
  if (window_ == nullptr) return answer(false, "no window");
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  GdkPixbuf* shot =
      gdk_pixbuf_get_from_window(gdk, 0, 0, gdk_window_get_width(gdk), gdk_window_get_height(gdk));
  if (shot == nullptr) return answer(false, "no pixels");
  const int colours = sampled_colours(shot);
  // Once the tries are used up, a picture of one colour is saved like any other, and "colours"
  // tells the caller so.
  if (colours <= 1 && tries_left > 0) {
    g_object_unref(shot);
    struct Retry {
      ControlChannel* channel;
      std::string path;
      Answer answer;
      int tries_left;
    };
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 100,
        [](gpointer data) -> gboolean {
          auto* r = static_cast<Retry*>(data);
          // The path and answer move on to the next try; the timer's destroy function then deletes
          // the emptied Retry.
          r->channel->take_screenshot(std::move(r->path), std::move(r->answer), r->tries_left);
          return G_SOURCE_REMOVE;
        },
        new Retry{this, std::move(path), std::move(answer), tries_left - 1},
        [](gpointer data) { delete static_cast<Retry*>(data); });
    return;
  }
  GError* error = nullptr;
  if (!gdk_pixbuf_save(shot, path.c_str(), "png", &error, nullptr)) {
    answer(false, error != nullptr ? error->message : "cannot save");
    g_clear_error(&error);
  } else {
    answer(true, json{{"width", gdk_pixbuf_get_width(shot)},
                      {"height", gdk_pixbuf_get_height(shot)},
                      {"colours", colours}});
  }
  g_object_unref(shot);
}

void ControlChannel::on_destroy(GtkWidget* /*window*/, gpointer data) {
  auto* self = static_cast<ControlChannel*>(data);
  // From here on, requests that need the window are answered with "no window" instead of reaching
  // freed widgets.
  self->window_ = nullptr;
  self->view_ = nullptr;
}

void ControlChannel::on_load_changed(WebKitWebView* view, WebKitLoadEvent load, gpointer data) {
  auto* self = static_cast<ControlChannel*>(data);
  if (load == WEBKIT_LOAD_COMMITTED) self->event("load", R"({"stage":"committed"})");
  if (load != WEBKIT_LOAD_FINISHED) return;
  self->event("load", R"({"stage":"finished"})");
  if (self->rendered_) return;
  // Set before the script starts, so just the first finished load leads to "rendered"; later loads
  // report their stages alone.
  self->rendered_ = true;
  eval_in_page(view, painted_script("#root > *"), [self, view](bool ok, const json&) {
    if (!ok) return;
    self->event("rendered");
    const char* shown = std::getenv("ZELK_TESTBED_SHOWN");
    // The window may have gone while the first script ran, so the view is compared before a second
    // script starts in it.
    if (shown == nullptr || *shown == '\0' || self->view_ != view) return;
    eval_in_page(view, painted_script(shown), [self](bool done, const json&) {
      if (done) self->event("shown");
    });
  });
}

void ControlChannel::attach(GtkWindow* window, WebKitWebView* view) {
  // Both pointers are set before "window" is sent, so a request made in reply to that event finds
  // them.
  window_ = window;
  view_ = view;
  g_signal_connect(window, "destroy", G_CALLBACK(&ControlChannel::on_destroy), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(&ControlChannel::on_load_changed), this);
  event("window");
}

void ControlChannel::navigation(std::string_view verdict) {
  event("navigation", json{{"verdict", verdict}}.dump());
}

void ControlChannel::dialog(GtkDialog* dialog, std::string_view text) {
  // Kept for "dismiss", which is handled ahead of the window check because a start-up failure can
  // come before there is a window.
  dialog_ = dialog;
  event("dialog", json{{"text", text}}.dump());
}

gboolean ControlChannel::on_input(GIOChannel* channel, GIOCondition condition, gpointer data) {
  auto* self = static_cast<ControlChannel*>(data);
  if ((condition & G_IO_IN) != 0) {
    gchar* line = nullptr;
    gsize length = 0;
    while (g_io_channel_read_line(channel, &line, &length, nullptr, nullptr) ==
               G_IO_STATUS_NORMAL &&
           line != nullptr) {
      self->handle(std::string(line, length));
      g_free(line);
      line = nullptr;
      // Read only what has arrived: another line may come later.
      if ((g_io_channel_get_buffer_condition(channel) & G_IO_IN) == 0) break;
    }
    g_free(line);
  }
  // Input is handled before a hang-up, so the last requests still run. The watch is then removed,
  // as a closed descriptor would keep waking the loop.
  if ((condition & (G_IO_HUP | G_IO_ERR)) != 0) return G_SOURCE_REMOVE;
  return G_SOURCE_CONTINUE;
}

void ControlChannel::handle(const std::string& line) {
  const json request = json::parse(line, nullptr, false);
  // A line that is not a JSON object is ignored without a reply.
  if (!request.is_object()) return;
  const json id = request.value("id", json());
  const std::string op = request.value("op", "");
  // Copies the id, because the reply may be sent after this function has returned.
  // {"id":7,"op":"ping"} is answered with {"id":7,"ok":true,"value":null}.
  auto answer = [this, id](bool ok, const json& value) {
    json reply{{"id", id}, {"ok", ok}};
    reply[ok ? "value" : "error"] = value;
    send(reply.dump());
  };
  if (op == "ping") return answer(true, nullptr);
  if (op == "dismiss") {
    if (dialog_ == nullptr) return answer(false, "no dialog");
    // Answered first: the response ends the dialog, and the process may end with it.
    answer(true, nullptr);
    gtk_dialog_response(dialog_, GTK_RESPONSE_CLOSE);
    return;
  }
  if (window_ == nullptr || view_ == nullptr) return answer(false, "no window");
  if (op == "eval") {
    eval_in_page(view_, request.value("js", ""), answer);
  } else if (op == "state") {
    int width = 0, height = 0;
    gtk_window_get_size(window_, &width, &height);
    const char* title = gtk_window_get_title(window_);
    const char* uri = webkit_web_view_get_uri(view_);
    answer(true, json{{"title", title != nullptr ? title : ""},
                      {"width", width},
                      {"height", height},
                      {"uri", uri != nullptr ? uri : ""},
                      {"visible", gtk_widget_get_mapped(GTK_WIDGET(window_)) != FALSE}});
  } else if (op == "resize") {
    // Answered once the window has been configured again, with the size it took.
    g_signal_connect_data(window_, "configure-event", G_CALLBACK(&on_configure),
                          new Answer*(new Answer(answer)), &drop_answer,
                          static_cast<GConnectFlags>(0));
    // Asked for after the handler is connected, so the resulting configure event cannot be missed.
    gtk_window_resize(window_, request.value("width", 0), request.value("height", 0));
  } else if (op == "screenshot") {
    take_screenshot(request.value("path", ""), answer, /*tries_left=*/100);
  } else if (op == "click") {
    click(view_, request.value("x", 0.0), request.value("y", 0.0), request.value("ctrl", false));
    answer(true, nullptr);
  } else if (op == "close") {
    // Sent before closing, since closing can end the main loop and the process.
    answer(true, nullptr);
    gtk_window_close(window_);
  } else {
    answer(false, "unknown op");
  }
}

}  // namespace zelk::shell::testing
