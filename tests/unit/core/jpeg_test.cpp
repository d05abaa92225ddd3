// Page pictures as JPEG files: the bands encoded side by side join into the
// file one encoder writes, and every decoder reads it whole.

#include "framework/core/image/jpeg.hpp"

#include <gtest/gtest.h>

// jpeglib.h needs size_t and FILE declared before it.
// clang-format off
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Opaque pixels in GDK's default layout (native-endian ARGB words): smooth
// colour, sharp stripes and scattered dots, like a page with text and images.
std::vector<std::uint32_t> page(int width, int height) {
  std::vector<std::uint32_t> px(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  std::uint32_t seed = 12345;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      seed = seed * 1664525 + 1013904223;
      std::uint32_t r = static_cast<std::uint32_t>(x * 255 / std::max(1, width - 1));
      std::uint32_t g = (x / 24 + y / 16) % 2 ? 200 : 60;
      std::uint32_t b = static_cast<std::uint32_t>(y * 255 / std::max(1, height - 1));
      if (seed >> 26 == 0) g = seed >> 24;
      px[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
         static_cast<std::size_t>(x)] = 0xFF000000u | r << 16 | g << 8 | b;
    }
  return px;
}

struct Decoded {
  int width = 0, height = 0;
  long warnings = 0;
  std::vector<unsigned char> rgb;
};

Decoded decode(const std::string& file) {
  jpeg_decompress_struct info;
  jpeg_error_mgr error;
  info.err = jpeg_std_error(&error);
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(file.data()), file.size());
  jpeg_read_header(&info, TRUE);
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  Decoded out{static_cast<int>(info.output_width), static_cast<int>(info.output_height), 0, {}};
  out.rgb.resize(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height) * 3);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = out.rgb.data() + static_cast<std::size_t>(info.output_scanline) *
                                        static_cast<std::size_t>(out.width) * 3;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  out.warnings = error.num_warnings;
  jpeg_destroy_decompress(&info);
  return out;
}

TEST(Jpeg, BandsEncodedSideBySideMakeTheFileOfOneEncoderThatDecodesWhole) {
  // Heights on and off the 16-row blocks, bands of unequal size, pictures too
  // small to be shared out, and a row stride wider than the picture.
  struct Case {
    int width, height, pad;
  };
  for (const Case c : {Case{1360, 860, 0}, Case{640, 480, 0}, Case{333, 129, 3}, Case{64, 64, 0},
                       Case{17, 33, 0}, Case{1, 1, 0}}) {
    const int row = c.width + c.pad;
    auto px = page(row, c.height);
    const auto* bytes = reinterpret_cast<const unsigned char*>(px.data());
    const std::size_t stride = static_cast<std::size_t>(row) * 4;
    auto one = tavo::fw::encode_jpeg(bytes, c.width, c.height, stride, 75, 1);
    ASSERT_TRUE(one) << c.width << "x" << c.height;
    for (unsigned threads : {2u, 3u, 4u, 7u}) {
      auto shared = tavo::fw::encode_jpeg(bytes, c.width, c.height, stride, 75, threads);
      ASSERT_TRUE(shared);
      EXPECT_TRUE(*shared == *one)
          << c.width << "x" << c.height << " on " << threads << " threads: " << shared->size()
          << " bytes, not " << one->size();
    }
    Decoded d = decode(*one);
    EXPECT_EQ(d.width, c.width);
    EXPECT_EQ(d.height, c.height);
    EXPECT_EQ(d.warnings, 0) << c.width << "x" << c.height;
    // The colours come back as close as quality 75 keeps them.
    long long error = 0;
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x) {
        std::uint32_t p = px[static_cast<std::size_t>(y) * static_cast<std::size_t>(row) +
                             static_cast<std::size_t>(x)];
        const unsigned char* q =
            &d.rgb[(static_cast<std::size_t>(y) * static_cast<std::size_t>(c.width) +
                    static_cast<std::size_t>(x)) *
                   3];
        error += std::abs(static_cast<int>(p >> 16 & 0xFF) - q[0]) +
                 std::abs(static_cast<int>(p >> 8 & 0xFF) - q[1]) +
                 std::abs(static_cast<int>(p & 0xFF) - q[2]);
      }
    EXPECT_LT(static_cast<double>(error) / (3.0 * c.width * c.height), 16.0)
        << c.width << "x" << c.height;
  }
}

TEST(Jpeg, APictureWithoutASizeAJpegCanHaveIsRefused) {
  unsigned char pixel[4] = {};
  for (auto [w, h] : {std::pair{0, 10}, std::pair{10, 0}, std::pair{-1, 5}, std::pair{70000, 1}})
    EXPECT_FALSE(tavo::fw::encode_jpeg(pixel, w, h, 4, 75, 2)) << w << "x" << h;
}

}  // namespace
