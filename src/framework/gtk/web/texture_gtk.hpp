#pragma once
// The pixels of a GDK texture, read for encoding.

#include <gdk/gdk.h>

#include <cstddef>
#include <memory>

#include "framework/gtk/gobject.hpp"

namespace tavo::fw {

// A texture's pixels in GDK's default layout (native-endian premultiplied
// ARGB words, what `gdk_texture_download` writes), `stride` bytes from one row
// to the next. They are the texture's own bytes when it already holds them in
// that layout, and a download otherwise; either way they stay valid as long
// as this value lives.
struct TexturePixels {
  const unsigned char* data = nullptr;
  std::size_t stride = 0;
  GBytesPtr shared;                       // the texture's own bytes
  std::unique_ptr<unsigned char[]> copy;  // or the download
};

// Never fails; an empty texture gives no bytes.
TexturePixels texture_pixels(GdkTexture* texture);

}  // namespace tavo::fw
