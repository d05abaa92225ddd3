// Pictures of child views' pages, as base64 JPEG text.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "framework/core/image/jpeg.hpp"
#include "framework/gtk/app/app_core_gtk.hpp"
#include "framework/gtk/web/browser_views_gtk.hpp"
#include "framework/gtk/web/texture_gtk.hpp"

namespace tavo::fw {

namespace {

// Standard base64 without line breaks, written straight into the string.
std::string base64(const unsigned char* data, std::size_t size) {
  std::string text;
  // GLib's bound for one step: four characters for every three bytes, plus
  // room for the partial group that the step keeps back.
  text.resize((size / 3 + 1) * 4 + 4);
  gint state = 0, save = 0;
  gsize n = g_base64_encode_step(data, size, FALSE, text.data(), &state, &save);
  n += g_base64_encode_close(FALSE, text.data() + n, &state, &save);
  text.resize(n);
  return text;
}

std::optional<std::string> jpeg_base64(GdkTexture* texture) {
  // The pages are opaque, and the encoder reads the default layout as it is.
  TexturePixels pixels = texture_pixels(texture);
  if (!pixels.data) return std::nullopt;
  // The encoding is shared out over a few threads; the answer waits for them.
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  auto jpeg = encode_jpeg(pixels.data, gdk_texture_get_width(texture),
                          gdk_texture_get_height(texture), pixels.stride, 75, threads);
  if (!jpeg) return std::nullopt;
  return base64(reinterpret_cast<const unsigned char*>(jpeg->data()), jpeg->size());
}

// What a picture's completion needs: its operation, which lives on the main
// thread, and the application, whose pool encodes the picture.
struct PictureRequest {
  std::shared_ptr<Operation<std::string>> op;
  WeakApp app;
};

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) noexcept {
  std::unique_ptr<PictureRequest> request(static_cast<PictureRequest*>(data));
  GError* failure = nullptr;
  GObjectPtr<GdkTexture> texture = GObjectPtr<GdkTexture>::adopt(
      webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &failure));
  GErrorPtr error(failure);  // the platform's error value is not used
  // A picture nobody waits for any more is not encoded.
  if (request->op->over()) return;
  auto live = request->app.lock();
  if (!texture || !live) return request->op->finish(fail("No picture of the page."));
  // Reading, encoding and the base64 text take about 20 ms of a window-sized
  // picture, which a page asking for pictures in a loop would turn into a
  // stuttering window. A texture never changes once made and may be read from
  // any thread, so the work goes to the pool, and only the answer comes back
  // to the operation on the main thread. The operation's deadline still
  // holds: a picture that comes back after it finds the operation over.
  struct Job {
    std::shared_ptr<Operation<std::string>> op;
    WeakApp app;
    GObjectPtr<GdkTexture> texture;
  };
  auto job = std::make_shared<Job>(std::move(request->op), live->weak(), std::move(texture));
  try {
    (void)live->runtime().blocking([job]() mutable {
      std::optional<std::string> text = jpeg_base64(job->texture.get());
      // The job goes back with the answer, so that the operation and the
      // texture end on the main thread, where they began.
      if (auto app = job->app.lock())
        app->post([job = std::move(job), text = std::move(text)]() mutable {
          if (text)
            job->op->finish(std::move(*text));
          else
            job->op->finish(fail("No picture of the page."));
        });
    });
  } catch (...) {
    // A pool that cannot take the job leaves the deadline to answer.
  }
}

}  // namespace

void App::child_view_snapshot(std::string_view label, Deadline deadline, SnapshotDone done) const {
  require_main_thread(*core_);
  ChildView* c = find_child(*core_, label);
  if (!c || !c->view) return done(std::unexpected(gone()));
  auto op = begin<std::string>(*c, std::move(deadline), std::move(done));
  webkit_web_view_get_snapshot(c->view, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                               WEBKIT_SNAPSHOT_OPTIONS_NONE, op->cancellable.get(), on_snapshot,
                               new PictureRequest{op, weak()});
}

}  // namespace tavo::fw
