// Watches the X display for the first paint of a window: polls every few milliseconds for a
// viewable top-level window whose title contains the given text, then captures it until its
// contents hold more than a few colours (a blank fill is one colour; drawn text and controls are
// many). Prints one line, "<unix ms> <window id> <x> <y> <width> <height>", and exits 0; exits 1
// when nothing was painted in time. Used by bench/footprint, far cheaper than a capture program
// per poll.
//
//   paint_watch "title text" [limit ms]
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>

namespace {

constexpr int kMinSide = 200;
constexpr std::size_t kPaintedColours = 16;

struct DisplayClose {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
struct ImageDestroy {
  void operator()(XImage* i) const { XDestroyImage(i); }
};
struct XFreer {
  void operator()(void* p) const { XFree(p); }
};

long long now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string title_of(Display* display, Window window) {
  const Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  for (const auto& [property, type] :
       {std::pair{net_name, utf8}, std::pair{XA_WM_NAME, XA_STRING}}) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* raw = nullptr;
    if (XGetWindowProperty(display, window, property, 0, 1024, False, type, &actual, &format,
                           &count, &after, &raw) == Success &&
        raw) {
      std::unique_ptr<unsigned char, XFreer> data(raw);
      if (count) return std::string(reinterpret_cast<char*>(raw), count);
    }
  }
  return {};
}

// The client window (below the window manager's frame) whose title holds `text`.
std::optional<Window> find_window(Display* display, Window parent, const std::string& text,
                                  int depth = 0) {
  Window root_return, parent_return, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, parent, &root_return, &parent_return, &children, &count)) return {};
  std::unique_ptr<Window, XFreer> owned(children);
  for (unsigned int i = 0; i < count; i++) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(display, children[i], &a) || a.map_state != IsViewable) continue;
    if (a.width >= kMinSide && a.height >= kMinSide &&
        title_of(display, children[i]).find(text) != std::string::npos) {
      return children[i];
    }
    if (depth < 2) {
      if (auto found = find_window(display, children[i], text, depth + 1)) return found;
    }
  }
  return {};
}

std::size_t colours_in(Display* display, Window window, int width, int height) {
  std::unique_ptr<XImage, ImageDestroy> image(
      XGetImage(display, window, 0, 0, width, height, AllPlanes, ZPixmap));
  if (!image) return 0;
  std::unordered_set<unsigned long> seen;
  for (int y = 0; y < height; y += 3) {
    for (int x = 0; x < width; x += 3) {
      seen.insert(XGetPixel(image.get(), x, y));
      if (seen.size() > kPaintedColours) return seen.size();
    }
  }
  return seen.size();
}

// Errors from windows that vanish between the query and the capture are expected.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: paint_watch \"title text\" [limit ms]\n");
    return 2;
  }
  const std::string text = argv[1];
  const long long limit = argc > 2 ? std::atoll(argv[2]) : 120000;
  std::unique_ptr<Display, DisplayClose> display(XOpenDisplay(nullptr));
  if (!display) {
    std::fprintf(stderr, "paint_watch: cannot open the display\n");
    return 2;
  }
  XSetErrorHandler(ignore_errors);
  const long long started = now_ms();
  while (now_ms() - started < limit) {
    if (const auto window = find_window(display.get(), DefaultRootWindow(display.get()), text)) {
      XWindowAttributes a;
      if (XGetWindowAttributes(display.get(), *window, &a) &&
          colours_in(display.get(), *window, a.width, a.height) > kPaintedColours) {
        const long long at = now_ms();
        int x = 0, y = 0;
        Window child;
        XTranslateCoordinates(display.get(), *window, DefaultRootWindow(display.get()), 0, 0, &x,
                              &y, &child);
        std::printf("%lld %lu %d %d %d %d\n", at, *window, x, y, a.width, a.height);
        return 0;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return 1;
}
