// zelk-window-shot: saves what a running program's windows show, for scripts/run on a machine
// without a display (the program runs on Xvfb there). Finds the top-level windows titled
// TITLE on the X display, waits until each shows a page (more than a few colours) that has
// stopped changing for a second, and saves each as OUT_DIR/zelkora-N.png, printing the paths.
//
//   zelk-window-shot TITLE COUNT OUT_DIR [LIMIT_SECONDS]
//
// Exits 0 when all COUNT windows were saved; 1 when they did not show up or settle in time
// (what there was is saved all the same).
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::vector<Window> windows_titled(Display* display, const std::string& title) {
  std::vector<Window> found;
  Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, root, &root, &parent, &children, &count) == 0) return found;
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, children[i], &attributes) == 0 ||
        attributes.map_state != IsViewable)
      continue;
    char* name = nullptr;
    if (XFetchName(display, children[i], &name) != 0 && name != nullptr) {
      if (title == name) found.push_back(children[i]);
      XFree(name);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

struct Sample {
  std::uint64_t checksum = 0;
  std::size_t colours = 0;
};

Sample sample(GdkPixbuf* picture) {
  Sample s;
  std::set<std::uint32_t> colours;
  const int width = gdk_pixbuf_get_width(picture), height = gdk_pixbuf_get_height(picture);
  const int stride = gdk_pixbuf_get_rowstride(picture),
            channels = gdk_pixbuf_get_n_channels(picture);
  const guchar* pixels = gdk_pixbuf_read_pixels(picture);
  for (int y = 0; y < height; y += 2) {
    for (int x = 0; x < width; x += 2) {
      const guchar* p = pixels + y * stride + x * channels;
      const std::uint32_t c = std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
      colours.insert(c);
      s.checksum = s.checksum * 1099511628211u ^ c;
    }
  }
  s.colours = colours.size();
  return s;
}

GdkPixbuf* grab(GdkDisplay* display, Window xid) {
  GdkWindow* window = gdk_x11_window_foreign_new_for_display(display, xid);
  if (window == nullptr) return nullptr;
  GdkPixbuf* picture = gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window),
                                                  gdk_window_get_height(window));
  g_object_unref(window);
  return picture;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: zelk-window-shot TITLE COUNT OUT_DIR [LIMIT_SECONDS]\n");
    return 2;
  }
  const std::string title = argv[1];
  const auto wanted = static_cast<std::size_t>(std::atoi(argv[2]));
  const std::filesystem::path out = argv[3];
  const int limit = argc > 4 ? std::atoi(argv[4]) : 120;
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "zelk-window-shot: cannot open the display\n");
    return 1;
  }
  GdkDisplay* display = gdk_display_get_default();
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  std::filesystem::create_directories(out);

  const auto deadline = Clock::now() + std::chrono::seconds(limit);
  std::vector<Window> windows;
  while (windows.size() < wanted && Clock::now() < deadline) {
    windows = windows_titled(x, title);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // Side by side, so that none hides another (Xvfb has no window manager to place them).
  int left = 0;
  for (Window w : windows) {
    XWindowAttributes attributes;
    XGetWindowAttributes(x, w, &attributes);
    XMoveWindow(x, w, left, 0);
    left += attributes.width;
  }
  XSync(x, False);
  // Settled: painted, and the same for five samples in a row (one second).
  std::vector<Sample> last(windows.size());
  std::vector<int> same(windows.size(), 0);
  auto settled = [&] {
    for (int n : same)
      if (n < 5) return false;
    return true;
  };
  while (!windows.empty() && !settled() && Clock::now() < deadline) {
    for (std::size_t i = 0; i < windows.size(); ++i) {
      GdkPixbuf* picture = grab(display, windows[i]);
      if (picture == nullptr) continue;
      const Sample s = sample(picture);
      g_object_unref(picture);
      same[i] = s.colours > 3 && s.checksum == last[i].checksum ? same[i] + 1 : 0;
      last[i] = s;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  for (std::size_t i = 0; i < windows.size(); ++i) {
    GdkPixbuf* picture = grab(display, windows[i]);
    if (picture == nullptr) continue;
    const std::filesystem::path file = out / ("zelkora-" + std::to_string(i + 1) + ".png");
    if (gdk_pixbuf_save(picture, file.c_str(), "png", nullptr, nullptr))
      std::printf("%s\n", std::filesystem::absolute(file).c_str());
    g_object_unref(picture);
  }
  const bool complete = windows.size() >= wanted && settled();
  if (!complete) std::fprintf(stderr, "zelk-window-shot: the windows did not settle in time\n");
  return complete ? 0 : 1;
}
