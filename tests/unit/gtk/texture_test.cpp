// The pixels read from a texture for its picture: the texture's own bytes
// when they are already in the layout the encoder reads, a download that
// gives that layout otherwise, and the same pixels either way.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "framework/gtk/web/texture_gtk.hpp"

namespace {

using tavo::fw::texture_pixels;

constexpr int kWidth = 37, kHeight = 23;

// Opaque pixels as native-endian ARGB words, rows `stride` bytes apart, the
// gap between rows filled with a byte no pixel has.
std::vector<unsigned char> argb_rows(std::size_t stride) {
  std::vector<unsigned char> bytes(stride * kHeight, 0xA5);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      std::uint32_t word = 0xFF000000u | static_cast<std::uint32_t>(x * 7) << 16 |
                           static_cast<std::uint32_t>(y * 11) << 8 |
                           static_cast<std::uint32_t>((x + y) * 3);
      std::memcpy(&bytes[y * stride + static_cast<std::size_t>(x) * 4], &word, 4);
    }
  return bytes;
}

// The same pixels as R, G, B, A bytes.
std::vector<unsigned char> rgba_rows(const std::vector<unsigned char>& argb, std::size_t stride) {
  std::vector<unsigned char> bytes(static_cast<std::size_t>(kWidth) * 4 * kHeight);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      std::uint32_t word;
      std::memcpy(&word, &argb[y * stride + static_cast<std::size_t>(x) * 4], 4);
      unsigned char* out = &bytes[(static_cast<std::size_t>(y) * kWidth + x) * 4];
      out[0] = static_cast<unsigned char>(word >> 16);
      out[1] = static_cast<unsigned char>(word >> 8);
      out[2] = static_cast<unsigned char>(word);
      out[3] = static_cast<unsigned char>(word >> 24);
    }
  return bytes;
}

GdkTexture* texture_of(const std::vector<unsigned char>& bytes, GdkMemoryFormat format,
                       std::size_t stride, GBytes** kept = nullptr) {
  GBytes* data = g_bytes_new(bytes.data(), bytes.size());
  GdkTexture* texture = gdk_memory_texture_new(kWidth, kHeight, format, data, stride);
  if (kept)
    *kept = data;
  else
    g_bytes_unref(data);
  return texture;
}

// Row by row, the first `kWidth` pixels of each row are `expected`'s.
void expect_pixels(const tavo::fw::TexturePixels& pixels,
                   const std::vector<unsigned char>& expected, std::size_t expected_stride) {
  ASSERT_NE(pixels.data, nullptr);
  for (int y = 0; y < kHeight; ++y)
    ASSERT_EQ(std::memcmp(pixels.data + y * pixels.stride, expected.data() + y * expected_stride,
                          static_cast<std::size_t>(kWidth) * 4),
              0)
        << "row " << y;
}

TEST(Texture, PixelsAlreadyInTheEncodersLayoutAreReadWhereTheTextureHoldsThem) {
  // Only GTK 4.8's memory textures are read in place; from 4.10 on every
  // texture is downloaded, which the other test covers.
  if (GTK_CHECK_VERSION(4, 10, 0) || gtk_get_major_version() != 4 || gtk_get_minor_version() != 8)
    GTEST_SKIP() << "GTK " << gtk_get_major_version() << "." << gtk_get_minor_version()
                 << " has no texture that is read in place";
  // Rows wider than the picture, as a renderer's buffers often are.
  const std::size_t stride = kWidth * 4 + 12;
  auto argb = argb_rows(stride);
  GBytes* bytes = nullptr;
  auto texture =
      tavo::fw::GObjectPtr<GdkTexture>::adopt(texture_of(argb, GDK_MEMORY_DEFAULT, stride, &bytes));
  tavo::fw::GBytesPtr kept(bytes);
  auto pixels = texture_pixels(texture.get());
  // No copy: the texture's own bytes, with their own row length.
  EXPECT_EQ(pixels.data, g_bytes_get_data(bytes, nullptr));
  EXPECT_EQ(pixels.stride, stride);
  EXPECT_FALSE(pixels.copy);
  expect_pixels(pixels, argb, stride);
  // They outlive the texture.
  texture.reset();
  kept.reset();
  expect_pixels(pixels, argb, stride);
}

TEST(Texture, PixelsInAnotherLayoutAreDownloadedIntoTheEncodersLayout) {
  const std::size_t stride = kWidth * 4;
  auto argb = argb_rows(stride);
  auto rgba = rgba_rows(argb, stride);
  for (GdkMemoryFormat format : {GDK_MEMORY_R8G8B8A8_PREMULTIPLIED, GDK_MEMORY_R8G8B8A8}) {
    SCOPED_TRACE(format);
    auto texture = tavo::fw::GObjectPtr<GdkTexture>::adopt(texture_of(rgba, format, kWidth * 4));
    auto pixels = texture_pixels(texture.get());
    EXPECT_TRUE(pixels.copy);
    EXPECT_FALSE(pixels.shared);
    EXPECT_EQ(pixels.stride, stride);
    expect_pixels(pixels, argb, stride);
  }
}

}  // namespace
