// Windows and web views of the framework, each test on real views of its
// own: the navigation guard, built-in pages and their content policy, the
// splash hand-over, scripts asked for while a page loads, the command
// bridge's body reader, pictures of a view and the main loop while they are
// made.

#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
// After <cstdio>: the decoder's header uses FILE without including it.
#include <jpeglib.h>

#include <string>
#include <thread>
#include <vector>

#include "framework/core/image/jpeg.hpp"
#include "framework/gtk/web/browser_views_gtk.hpp"
#include "framework/gtk/web/texture_gtk.hpp"
#include "views.hpp"

namespace tavo::views_test {
namespace {

// A page that, once loaded, sends its window to the address in its query.
constexpr const char* kGoesOn = R"(<!doctype html><title>start</title><script>
addEventListener('load', () => setTimeout(() => {
  location.href = decodeURIComponent(location.search.slice(1));
}, 0));
</script>)";

std::string escaped(const std::string& url) {
  char* e = g_uri_escape_string(url.c_str(), nullptr, TRUE);
  std::string out = e;
  g_free(e);
  return out;
}

// --- The navigation guard -------------------------------------------------

struct GuardCase {
  const char* name;
  bool other_origin;  // the page goes to the other server, or to its own
};

// Failure messages name a case, not its bytes.
void PrintTo(const GuardCase& c, std::ostream* out) { *out << c.name; }

class NavigationGuard : public testing::TestWithParam<GuardCase> {};

// A script's top-level navigation to another origin is stopped before its
// request leaves; nobody pressed anything, so it is not even put to the
// handler (which would hand it to the system). One within the page's own
// origin goes on to its server.
TEST_P(NavigationGuard, StopsOtherOriginsBeforeTheirRequest) {
  const GuardCase& c = GetParam();
  Server own, other;
  own.page("/start", kGoesOn);
  own.page("/next", "<title>next</title>");
  other.page("/landing", "<title>landing</title>");
  const std::string target = c.other_origin ? other.url("/landing") : own.url("/next");

  std::vector<std::string> asked;
  auto options =
      window_options(std::string("guard-") + c.name, own.url("/start?" + escaped(target)));
  options.navigation_handler = [&](std::string_view url) {
    asked.emplace_back(url);
    return true;
  };
  Window window(options);
  if (c.other_origin) {
    ASSERT_TRUE(wait_until([&] { return window.shows(own.url("/start?" + escaped(target))); }));
    nothing_happens([&] { return other.count("/landing") > 0; }, 300ms,
                    "a request to the other origin");
    EXPECT_EQ(window.uri(), own.url("/start?" + escaped(target)));
    EXPECT_EQ(std::count(asked.begin(), asked.end(), target), 0);
  } else {
    ASSERT_TRUE(wait_until([&] { return window.shows(target); })) << window.uri();
    EXPECT_EQ(own.count("/next"), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, NavigationGuard,
                         testing::Values(GuardCase{"OtherOrigin", true},
                                         GuardCase{"OwnOrigin", false}),
                         [](const auto& test) { return std::string(test.param.name); });

// --- Built-in pages -------------------------------------------------------

// No page sends the window to a built-in page, whose origin the rules trust
// most; the application itself does. A built-in page runs no script that
// injected markup or a `javascript:` address brings.
TEST(BuiltInPages, OnlyTheApplicationOpensOneAndItsPolicyRunsNoInjectedScript) {
  Server own;
  own.page("/start", R"(<!doctype html><script>
    addEventListener('load', () => setTimeout(() => {
      window.tried = true;
      location.href = 'tavo://localhost/error.html';
    }, 0));
  </script>)");
  auto options = window_options("built-in", own.url("/start"));
  options.navigation_handler = [](std::string_view) { return true; };
  Window window(options);
  ASSERT_TRUE(wait_until([&] {
    return window.shows(own.url("/start")) &&
           run_js(window.view(), "return !!window.tried;") == "true";
  }));
  nothing_happens([&] { return window.uri() != own.url("/start"); }, 300ms,
                  "the page sending its window elsewhere");

  const std::string page = "tavo://localhost/error.html";
  app().navigate(window.label(), page);
  ASSERT_TRUE(wait_until([&] { return window.shows(page); })) << window.uri();

  auto before = run_js(window.view(), "return document.title;");
  ASSERT_TRUE(before);
  // The listener is the test's own, added from outside the page; the
  // attribute is what injected markup would carry.
  auto seen = run_js(window.view(), R"JS(
    const box = document.createElement('div');
    box.innerHTML = '<img src="missing.png" onerror="document.title = \'inline ran\'">';
    const failed = new Promise((done) => box.firstChild.addEventListener('error', done));
    document.body.append(box);
    await failed;
    location.href = "javascript:void(document.title = 'address ran')";
    await new Promise((done) => setTimeout(done, 100));
    return document.title;
  )JS");
  ASSERT_TRUE(seen) << "the script did not finish";
  EXPECT_EQ(*seen, *before);
}

// --- The splash -----------------------------------------------------------

// The splash stays over the window while its first page loads and goes once
// that page has loaded; it never shows a half-loaded page.
TEST(Splash, GoesOnceTheFirstPageHasLoaded) {
  Server own;
  own.page("/office", "<title>office</title>");
  own.hold("/office");
  auto options = window_options("splash", "index.html");
  options.navigation_handler = [](std::string_view) { return true; };
  options.splash_layer = true;
  Window window(options);
  ASSERT_NE(window.entry()->splash, nullptr);
  WebKitWebView* splash = window.entry()->splash;
  ASSERT_TRUE(wait_until([&] {
    return !webkit_web_view_is_loading(splash) &&
           g_strcmp0(webkit_web_view_get_uri(splash), "tavo://localhost/index.html") == 0;
  }));
  // The page is asked for at once, while the window's own view may still be
  // loading the blank page it waits on: that load's end is not the page's.
  app().navigate(window.label(), own.url("/office"));
  ASSERT_TRUE(wait_until([&] { return own.count("/office") == 1; }));
  nothing_happens([&] { return window.entry()->splash == nullptr; }, 100ms,
                  "the splash going before the page arrived");
  own.release();
  ASSERT_TRUE(wait_until([&] { return window.entry()->splash == nullptr; }));
  EXPECT_EQ(window.uri(), own.url("/office"));
  EXPECT_FALSE(webkit_web_view_is_loading(window.view()));
  EXPECT_EQ(window.entry()->page_view(), window.view());
}

// --- Scripts asked for while a page loads ---------------------------------

struct PendingCase {
  const char* name;
  bool after_a_page;  // the view showed a page before the one that loads
};

void PrintTo(const PendingCase& c, std::ostream* out) { *out << c.name; }

class PendingScripts : public testing::TestWithParam<PendingCase> {};

// A script asked for while the view loads runs once, in the page that was
// loading, when it is ready: not in the page it replaces, nor twice.
TEST_P(PendingScripts, RunOnceInThePageThatWasLoading) {
  Server own;
  own.page("/first", "<title>first</title>");
  own.page("/slow", "<title>slow</title>");
  own.hold("/slow");
  Window window(window_options(std::string("pending-") + GetParam().name,
                               own.url(GetParam().after_a_page ? "/first" : "/slow")));
  if (GetParam().after_a_page) {
    ASSERT_TRUE(wait_until([&] { return window.shows(own.url("/first")); }));
    app().navigate(window.label(), own.url("/slow"));
  }
  ASSERT_TRUE(wait_until([&] { return own.count("/slow") == 1; }));
  app().eval(window.label(),
             "window.ran = (window.ran || 0) + 1; window.ranIn = location.pathname;");
  // The script is not lost with the page it would otherwise have run in.
  nothing_happens([&] { return !webkit_web_view_is_loading(window.view()); }, 50ms,
                  "the load ending while held");
  own.release();
  ASSERT_TRUE(wait_until([&] { return window.shows(own.url("/slow")); }));
  ASSERT_TRUE(wait_until([&] {
    return run_js(window.view(), "return window.ran ?? null;") != "null";
  })) << "the script never ran in the page";
  nothing_happens([&] { return run_js(window.view(), "return window.ran ?? null;") != "1"; }, 100ms,
                  "a second run");
  EXPECT_EQ(run_js(window.view(), "return window.ranIn;"), "\"/slow\"");
}

INSTANTIATE_TEST_SUITE_P(Cases, PendingScripts,
                         testing::Values(PendingCase{"FirstPage", false},
                                         PendingCase{"NextPage", true}),
                         [](const auto& test) { return std::string(test.param.name); });

// --- The bridge's body reader ---------------------------------------------

struct BodyCase {
  const char* name;
  std::size_t size;  // the length of the text in the arguments
  int status;
};

void PrintTo(const BodyCase& c, std::ostream* out) { *out << c.name; }

class BridgeBody : public testing::TestWithParam<BodyCase> {};

// A call's body is read whole however many pieces it comes in, and the call
// is answered once; a body over the limit is refused without being heard.
TEST_P(BridgeBody, IsReadWholeAndAnsweredOnce) {
  const BodyCase& c = GetParam();
  Server own;
  own.page("/page", "<title>page</title>");
  trusted_origin() = own.origin();
  auto options = window_options(std::string("ipc-") + c.name, own.url("/page"));
  options.ipc = true;
  Window window(options);
  ASSERT_TRUE(wait_until([&] { return window.shows(own.url("/page")); }));
  command_calls().clear();
  auto answer = run_js(
      window.view(),
      "const body = JSON.stringify({data: 'x'.repeat(" + std::to_string(c.size) + ")});" + R"(
    const r = await fetch('tavo-ipc://localhost/body_size', {method: 'POST', body});
    const text = await r.text();
    return [r.status, text];
  )",
      10s);
  ASSERT_TRUE(answer) << "the call got no answer";
  const std::string text =
      c.status == 200 ? std::to_string(c.size) : "The call's arguments are larger than 1 MiB.";
  EXPECT_EQ(*answer, "[" + std::to_string(c.status) + ",\"" + text + "\"]");
  EXPECT_EQ(command_calls()["body_size"], c.status == 200 ? 1 : 0);
  trusted_origin().clear();
}

// The arguments' JSON is the text and 11 bytes around it; the limit is 1 MiB.
INSTANTIATE_TEST_SUITE_P(Cases, BridgeBody,
                         testing::Values(BodyCase{"Small", 10, 200},
                                         BodyCase{"ManyPieces", 1048576 - 11, 200},
                                         BodyCase{"OverTheLimit", 1048576 - 10, 400}),
                         [](const auto& test) { return std::string(test.param.name); });

// --- Pictures -------------------------------------------------------------

struct Rgb {
  int r, g, b;
};

// The pixel at the middle of a JPEG picture.
std::optional<Rgb> middle_pixel(const std::string& base64) {
  gsize size = 0;
  guchar* bytes = g_base64_decode(base64.c_str(), &size);
  jpeg_decompress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, bytes, size);
  std::optional<Rgb> pixel;
  if (jpeg_read_header(&info, TRUE) == JPEG_HEADER_OK) {
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    std::vector<unsigned char> row(static_cast<std::size_t>(info.output_width) * 3);
    JSAMPROW rows[] = {row.data()};
    while (info.output_scanline < info.output_height) {
      const auto y = info.output_scanline;
      jpeg_read_scanlines(&info, rows, 1);
      if (y == info.output_height / 2) {
        const std::size_t x = info.output_width / 2 * 3;
        pixel = Rgb{row[x], row[x + 1], row[x + 2]};
      }
    }
    jpeg_finish_decompress(&info);
  }
  jpeg_destroy_decompress(&info);
  g_free(bytes);
  return pixel;
}

void PrintTo(const Rgb& c, std::ostream* out) { *out << c.r << "," << c.g << "," << c.b; }

class Pictures : public testing::TestWithParam<Rgb> {};

// A picture of a view in one colour is that colour.
TEST_P(Pictures, OfASolidViewAreItsColour) {
  const Rgb c = GetParam();
  Server own;
  own.page("/blank", "<title>blank</title>");
  const std::string colour =
      "rgb(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
  own.page("/solid", "<body style='margin:0;background:" + colour + "'></body>");
  const std::string label = "picture-" + std::to_string(c.r);
  auto options = window_options(label, own.url("/blank"));
  options.width = 400;
  options.height = 300;
  Window window(options);
  ASSERT_TRUE(wait_until([&] { return window.shows(own.url("/blank")); }));
  bool loaded = false;
  const std::string child = label + "-child";
  fw::ChildViewOptions view;
  view.label = child;
  view.window = label;
  view.url = own.url("/solid");
  view.rect = {0, 0, 200, 150};
  view.on_load = [&](std::string_view, fw::PageLoad load, std::string_view) {
    loaded = loaded || load == fw::PageLoad::finished;
  };
  auto added = app().add_child_view(std::move(view));
  ASSERT_TRUE(added) << added.error().text;
  ASSERT_TRUE(app().show_child_view(child));
  ASSERT_TRUE(wait_until([&] { return loaded; }));
  std::optional<fw::Result<std::string>> picture;
  app().child_view_snapshot(child, {5s, "late"},
                            [&](fw::Result<std::string> r) { picture = std::move(r); });
  ASSERT_TRUE(wait_until([&] { return picture.has_value(); }, 6s));
  ASSERT_TRUE(*picture) << picture->error().text;
  auto pixel = middle_pixel(**picture);
  ASSERT_TRUE(pixel) << "the picture is no JPEG";
  EXPECT_NEAR(pixel->r, c.r, 6);
  EXPECT_NEAR(pixel->g, c.g, 6);
  EXPECT_NEAR(pixel->b, c.b, 6);
  EXPECT_TRUE(app().close_child_view(child));
}

INSTANTIATE_TEST_SUITE_P(Colours, Pictures,
                         testing::Values(Rgb{200, 30, 40}, Rgb{20, 160, 90}, Rgb{250, 250, 250}),
                         [](const auto& test) { return "R" + std::to_string(test.param.r); });

// --- Pictures and the main loop ---------------------------------------------

// A page of noise, the dearest picture to encode: every block of the JPEG
// file is full of detail.
constexpr const char* kNoisePage = R"(<!doctype html><body style="margin:0">
<canvas width="1360" height="860"></canvas><script>
const c = document.querySelector("canvas").getContext("2d");
const image = c.createImageData(1360, 860);
let seed = 7;
for (let i = 0; i < image.data.length; i++) {
  seed = (seed * 1103515245 + 12345) >>> 0;
  image.data[i] = i % 4 == 3 ? 255 : seed >>> 24;
}
c.putImageData(image, 0, 0);
</script></body>)";

double ms_between(gint64 from, gint64 to) { return static_cast<double>(to - from) / 1000.0; }

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The longest time between two ticks of a timer that asks for one every
// millisecond: how long the main loop was kept from anything else.
struct Stall {
  gint64 last = g_get_monotonic_time();
  gint64 longest = 0;
  static gboolean tick(gpointer data) noexcept {
    auto* s = static_cast<Stall*>(data);
    const gint64 now = g_get_monotonic_time();
    s->longest = std::max(s->longest, now - s->last);
    s->last = now;
    return G_SOURCE_CONTINUE;
  }
};

struct Texture {
  GdkTexture* texture = nullptr;
  bool done = false;
};

// The web engine's own snapshot of a view, with nothing done to it.
GdkTexture* bare_snapshot(WebKitWebView* view) {
  Texture taken;
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) noexcept {
        auto* t = static_cast<Texture*>(data);
        t->texture = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        t->done = true;
      },
      &taken);
  EXPECT_TRUE(wait_until([&] { return taken.done; }));
  return taken.texture;
}

// The longest stall of the main loop while `work` runs it until it is done.
template <typename F>
double longest_stall(F work) {
  Stall stall;
  const guint ticks = g_timeout_add(1, Stall::tick, &stall);
  work();
  g_source_remove(ticks);
  return ms_between(0, stall.longest);
}

// A page asking for window-sized pictures one after the other keeps the
// window drawing: the main loop is held no longer than for the web engine's
// bare snapshot, and never for the reading, encoding and base64 text of the
// picture. Both are measured in turn on this machine, with the picture's own
// pixels, so that the machine's load weighs on both alike.
TEST(Pictures, KeepTheMainLoopFreeWhileTheyAreEncoded) {
  Server own;
  own.page("/blank", "<title>blank</title>");
  own.page("/noise", kNoisePage);
  auto options = window_options("pictures-loop", own.url("/blank"));
  options.width = 1360;
  options.height = 860;
  Window window(options);
  ASSERT_TRUE(wait_until([&] { return window.shows(own.url("/blank")); }));
  bool loaded = false;
  const std::string child = "pictures-loop-child";
  fw::ChildViewOptions view;
  view.label = child;
  view.window = window.label();
  view.url = own.url("/noise");
  view.rect = {0, 0, 1360, 860};
  view.on_load = [&](std::string_view, fw::PageLoad load, std::string_view) {
    loaded = loaded || load == fw::PageLoad::finished;
  };
  auto added = app().add_child_view(std::move(view));
  ASSERT_TRUE(added) << added.error().text;
  ASSERT_TRUE(wait_until([&] { return loaded; }));
  WebKitWebView* web = fw::find_child(core(), child)->view;

  std::vector<double> work, bare, ours;
  for (int i = 0; i < 9; ++i) {
    GdkTexture* texture = nullptr;
    bare.push_back(longest_stall([&] { texture = bare_snapshot(web); }));
    ASSERT_NE(texture, nullptr);
    ASSERT_GE(gdk_texture_get_width(texture), 1000);
    // What one picture's work costs when it is done where it is asked for.
    const gint64 began = g_get_monotonic_time();
    fw::TexturePixels pixels = fw::texture_pixels(texture);
    auto jpeg = fw::encode_jpeg(pixels.data, gdk_texture_get_width(texture),
                                gdk_texture_get_height(texture), pixels.stride, 75,
                                std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
    ASSERT_TRUE(jpeg);
    g_free(g_base64_encode(reinterpret_cast<const guchar*>(jpeg->data()), jpeg->size()));
    work.push_back(ms_between(began, g_get_monotonic_time()));
    g_object_unref(texture);

    std::optional<fw::Result<std::string>> picture;
    ours.push_back(longest_stall([&] {
      app().child_view_snapshot(child, {5s, "late"},
                                [&](fw::Result<std::string> r) { picture = std::move(r); });
      wait_until([&] { return picture.has_value(); }, 6s);
    }));
    ASSERT_TRUE(picture.has_value());
    ASSERT_TRUE(*picture) << picture->error().text;
    EXPECT_TRUE(g_str_has_prefix((*picture)->c_str(), "/9j/")) << "not a JPEG";
  }
  EXPECT_LT(median_of(ours), median_of(bare) + median_of(work) / 2)
      << "the main loop stood still for " << median_of(ours) << " ms a picture, " << median_of(bare)
      << " ms for a bare snapshot; a picture's work takes " << median_of(work) << " ms";
  EXPECT_TRUE(app().close_child_view(child));
}

}  // namespace
}  // namespace tavo::views_test
