// Reading a texture's pixels without converting what needs no conversion.
//
// GTK 4.8's download converts every pixel through floating point even when
// the texture already holds the layout asked for, which is the case for the
// memory textures that WebKit's page pictures come in: for a window-sized
// picture that is most of the time from picture to JPEG. That generation has
// no public way to read a memory texture's bytes, so for it alone the reader
// looks at the texture's fields as GTK 4.8 lays them out, and only after
// checking that the object is exactly that type, of exactly that size, and
// that the fields it reads agree with what the public calls say. Anything
// else is downloaded.
//
// From GTK 4.10 on, GTK's own downloader gives a texture's bytes as they are
// when they already have the layout asked for, and converts them otherwise;
// the reader uses it and reads no field of GTK's.
//
// Textures never change once made, so either way the reading may happen on
// any thread.

#include "framework/gtk/web/texture_gtk.hpp"

#include <gtk/gtk.h>

namespace tavo::fw {

namespace {

#if !GTK_CHECK_VERSION(4, 10, 0)
// GdkMemoryTexture of GTK 4.8: the GdkTexture part, then the bytes.
struct MemoryTexture48 {
  GObject parent;
  GdkMemoryFormat format;
  int width;
  int height;
  gpointer render_key;
  gpointer render_data;
  GDestroyNotify render_notify;
  GBytes* bytes;
  gsize stride;
};

// The texture's own bytes, when they are in the default layout.
GBytes* own_bytes(GdkTexture* texture, int width, int height, std::size_t& stride) {
  if (gtk_get_major_version() != 4 || gtk_get_minor_version() != 8) return nullptr;
  if (G_OBJECT_TYPE(texture) != GDK_TYPE_MEMORY_TEXTURE) return nullptr;
  GTypeQuery query;
  g_type_query(GDK_TYPE_MEMORY_TEXTURE, &query);
  if (query.instance_size != sizeof(MemoryTexture48)) return nullptr;
  const auto* fields = reinterpret_cast<const MemoryTexture48*>(texture);
  if (fields->format != GDK_MEMORY_DEFAULT || fields->width != width || fields->height != height ||
      fields->bytes == nullptr)
    return nullptr;
  const std::size_t row = static_cast<std::size_t>(width) * 4;
  if (fields->stride < row) return nullptr;
  const std::size_t needed = fields->stride * static_cast<std::size_t>(height - 1) + row;
  if (g_bytes_get_size(fields->bytes) < needed) return nullptr;
  stride = fields->stride;
  return g_bytes_ref(fields->bytes);
}
#endif

}  // namespace

TexturePixels texture_pixels(GdkTexture* texture) {
  TexturePixels pixels;
  const int width = gdk_texture_get_width(texture);
  const int height = gdk_texture_get_height(texture);
  if (width <= 0 || height <= 0) return pixels;
#if GTK_CHECK_VERSION(4, 10, 0)
  std::unique_ptr<GdkTextureDownloader, FreeWith<gdk_texture_downloader_free>> downloader(
      gdk_texture_downloader_new(texture));
  gdk_texture_downloader_set_format(downloader.get(), GDK_MEMORY_DEFAULT);
  gsize stride = 0;
  pixels.shared.reset(gdk_texture_downloader_download_bytes(downloader.get(), &stride));
  pixels.data = static_cast<const unsigned char*>(g_bytes_get_data(pixels.shared.get(), nullptr));
  pixels.stride = stride;
  return pixels;
#else
  std::size_t stride = 0;
  if (GBytes* bytes = own_bytes(texture, width, height, stride)) {
    pixels.shared.reset(bytes);
    pixels.data = static_cast<const unsigned char*>(g_bytes_get_data(bytes, nullptr));
    pixels.stride = stride;
    return pixels;
  }
  pixels.stride = static_cast<std::size_t>(width) * 4;
  // The download writes every byte, so the buffer is not cleared first.
  pixels.copy = std::make_unique_for_overwrite<unsigned char[]>(pixels.stride *
                                                                static_cast<std::size_t>(height));
  gdk_texture_download(texture, pixels.copy.get(), pixels.stride);
  pixels.data = pixels.copy.get();
  return pixels;
#endif
}

}  // namespace tavo::fw
