// Windows and web views of the framework, each test on real views of its
// own: the navigation guard, built-in pages and their content policy, the
// splash hand-over, scripts asked for while a page loads, the command
// bridge's body reader and pictures of a view.

#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
// After <cstdio>: the decoder's header uses FILE without including it.
#include <jpeglib.h>

#include <string>
#include <vector>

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

// --- The bridge's carrier --------------------------------------------------

// A call through the page's bridge, and the answer or the rejection text.
constexpr const char* kInvoke = R"JS(
  return await window.__TAVO_IPC__.invoke('body_size', {data: 'abc'}).then(
      (n) => ({answer: n}), (e) => ({rejected: e}));
)JS";

// Each call is judged by the origin of the document that its view has
// committed, as the web engine reports it: a view that moves on to another
// origin takes none of the first one's trust with it, and gets the trust of
// its new one as soon as that is the trusted origin.
TEST(BridgeCarrier, JudgesEachCallByTheDocumentItsViewCommitted) {
  Server first, second;
  first.page("/page", "<title>first</title>");
  second.page("/page", "<title>second</title>");
  trusted_origin() = first.origin();
  auto options = window_options("ipc-carrier", first.url("/page"));
  options.ipc = true;
  Window window(options);
  ASSERT_TRUE(wait_until([&] { return window.shows(first.url("/page")); }));
  command_calls().clear();
  EXPECT_EQ(run_js(window.view(), kInvoke), R"({"answer":3})");

  app().navigate(window.label(), second.url("/page"));
  ASSERT_TRUE(wait_until([&] { return window.shows(second.url("/page")); }));
  EXPECT_EQ(run_js(window.view(), kInvoke),
            R"({"rejected":"The command body_size is not allowed here."})");
  EXPECT_EQ(command_calls()["body_size"], 1);

  trusted_origin() = second.origin();
  EXPECT_EQ(run_js(window.view(), kInvoke), R"({"answer":3})");
  trusted_origin().clear();
}

// Only the bridge's own half in the top frame reaches the shell's handler:
// page scripts do not see it, and a frame inside the office page (here of
// another origin) that speaks the bridge's events is heard by nobody.
TEST(BridgeCarrier, IsOutOfReachOfPageScriptsAndFrames) {
  Server own, other;
  own.page("/page", "<title>office</title>");
  other.page("/frame", R"(<!doctype html><script>
    let heard = false;
    for (const type of ['tavo-ipc:answer', 'tavo-ipc:refusal'])
      document.addEventListener(type, () => { heard = true; });
    document.dispatchEvent(new MessageEvent('tavo-ipc:call',
        {data: 'body_size\n{}', lastEventId: '1'}));
    setTimeout(() => parent.postMessage({
      bridge: typeof window.__TAVO_IPC__, handler: typeof window.webkit?.messageHandlers?.tavoIpc,
      heard}, '*'), 500);
  </script>)");
  trusted_origin() = own.origin();
  auto options = window_options("ipc-reach", own.url("/page"));
  options.ipc = true;
  Window window(options);
  ASSERT_TRUE(wait_until([&] { return window.shows(own.url("/page")); }));
  command_calls().clear();
  auto seen = run_js(window.view(),
                     R"JS(
    const page = typeof window.webkit?.messageHandlers?.tavoIpc;
    const report = new Promise((done) => addEventListener('message', (e) => done(e.data)));
    const frame = document.createElement('iframe');
    frame.src = )JS" + std::string("'") +
                         other.url("/frame") + R"JS(';
    document.body.append(frame);
    const r = await report;
    return [page, r.bridge, r.handler, r.heard];
  )JS",
                     5s);
  // The page's own view of the handler, then the frame's: its bridge, the
  // handler, and whether anything answered its call.
  EXPECT_EQ(seen, R"(["undefined","undefined","undefined",false])");
  EXPECT_EQ(command_calls()["body_size"], 0);
  trusted_origin().clear();
}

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

}  // namespace
}  // namespace tavo::views_test
