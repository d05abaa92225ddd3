#include "framework/core/image/jpeg.hpp"

// jpeglib.h needs size_t and FILE declared before it.
// clang-format off
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include <algorithm>
#include <bit>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace tavo::fw {
namespace {

// jpeg_set_defaults samples the colour at half the resolution both ways, so
// the rows of blocks (the library's "MCU rows") are 16 pixel rows high.
constexpr int kBlockRows = 16;
// A band is at least this many rows of blocks: a thread is not worth less.
constexpr int kLeastBand = 4;

constexpr unsigned char kMarker = 0xFF, kSof0 = 0xC0, kSos = 0xDA, kEoi = 0xD9, kRst0 = 0xD0;

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

void jpeg_fail(j_common_ptr info) {
  // The library's default ends the process; a picture that cannot be made
  // is only a failed command.
  std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1);
}

struct Free {
  void operator()(unsigned char* p) const { std::free(p); }
};

// One band's whole file, as the library writes it.
struct Band {
  std::unique_ptr<unsigned char, Free> data;
  unsigned long size = 0;
  bool ok = false;
};

// Only plain values live in this frame, so the long jump skips no destructor.
bool compress(const unsigned char* pixels, int width, int height, std::size_t stride, int quality,
              unsigned char** out, unsigned long* out_size) {
  jpeg_compress_struct info;
  JpegError error;
  info.err = jpeg_std_error(&error.mgr);
  error.mgr.error_exit = jpeg_fail;
  if (setjmp(error.jump)) {
    jpeg_destroy_compress(&info);
    return false;
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, out, out_size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 4;
  info.in_color_space = std::endian::native == std::endian::little ? JCS_EXT_BGRA : JCS_EXT_ARGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  info.restart_in_rows = 1;
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(pixels + stride * info.next_scanline);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
}

void encode_band(Band& band, const unsigned char* pixels, int width, int height, std::size_t stride,
                 int quality) {
  unsigned char* out = nullptr;
  band.ok = compress(pixels, width, height, stride, quality, &out, &band.size);
  band.data.reset(out);
}

// Where a file's segments before its scan end and where its scan's coded data
// ends (before the closing marker); none for a file not as the library writes.
struct Layout {
  std::size_t scan_begin;
  std::size_t scan_end;
  std::size_t sof_height;  // the offset of the frame's two bytes of height
};

std::optional<Layout> layout(std::string_view file) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(file[i]); };
  std::optional<std::size_t> sof;
  std::size_t i = 2;  // after the start-of-image marker
  while (i + 4 <= file.size() && byte(i) == kMarker) {
    const unsigned char kind = byte(i + 1);
    const std::size_t length = (std::size_t{byte(i + 2)} << 8) | byte(i + 3);
    if (kind == kSof0) sof = i + 5;
    i += 2 + length;
    if (kind == kSos) {
      if (!sof || i + 2 > file.size() || byte(file.size() - 2) != kMarker ||
          byte(file.size() - 1) != kEoi)
        return std::nullopt;
      return Layout{i, file.size() - 2, *sof};
    }
  }
  return std::nullopt;
}

// Appends a band's coded data, its restart markers numbered on from `first`,
// the number of restart intervals before it. Coded data holds a 0xFF byte only
// as the first of a marker or followed by a stuffed zero.
void append_renumbered(std::string& out, std::string_view coded, unsigned first) {
  const std::size_t at = out.size();
  out.append(coded);
  for (std::size_t i = at; i + 1 < out.size();) {
    auto* found = static_cast<char*>(std::memchr(out.data() + i, kMarker, out.size() - 1 - i));
    if (!found) break;
    i = static_cast<std::size_t>(found - out.data());
    const auto kind = static_cast<unsigned char>(out[i + 1]);
    if ((kind & 0xF8) == kRst0)
      out[i + 1] = static_cast<char>(kRst0 + ((kind - kRst0 + first) & 7));
    i += 2;
  }
}

}  // namespace

Result<std::string> encode_jpeg(const unsigned char* pixels, int width, int height,
                                std::size_t stride, int quality, unsigned threads) {
  if (width <= 0 || height <= 0 || width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION)
    return fail("The picture has no size a JPEG file can have.");
  const int rows = (height + kBlockRows - 1) / kBlockRows;
  const int most = static_cast<int>(std::min(threads, 64u));
  const int count = std::max(1, std::min(most, rows / kLeastBand));
  // Band k holds the rows of blocks [first[k], first[k + 1]).
  std::vector<int> first(static_cast<std::size_t>(count) + 1);
  for (int k = 0; k <= count; ++k) first[static_cast<std::size_t>(k)] = rows * k / count;
  std::vector<Band> bands(static_cast<std::size_t>(count));
  auto encode = [&](std::size_t k) {
    const int top = first[k] * kBlockRows;
    const int bottom = std::min(height, first[k + 1] * kBlockRows);
    encode_band(bands[k], pixels + stride * static_cast<std::size_t>(top), width, bottom - top,
                stride, quality);
  };
  {
    std::vector<std::jthread> helpers;
    helpers.reserve(bands.size());
    for (std::size_t k = 1; k < bands.size(); ++k) {
      try {
        helpers.emplace_back(encode, k);
      } catch (const std::exception&) {
        encode(k);  // no thread to be had: this one encodes the band
      }
    }
    encode(0);
  }  // the helpers are joined here

  std::string file;
  for (std::size_t k = 0; k < bands.size(); ++k) {
    const Band& band = bands[k];
    if (!band.ok || !band.data) return fail("The picture could not be encoded as JPEG.");
    std::string_view whole(reinterpret_cast<const char*>(band.data.get()), band.size);
    auto parts = layout(whole);
    if (!parts) return fail("The picture could not be encoded as JPEG.");
    if (k == 0) {
      // The first band's segments describe the whole picture but its height.
      file.reserve(whole.size() * bands.size() + 64);
      file.append(whole.substr(0, parts->scan_begin));
      file[parts->sof_height] = static_cast<char>((height >> 8) & 0xFF);
      file[parts->sof_height + 1] = static_cast<char>(height & 0xFF);
    } else {
      // The restart that ends the band before.
      const auto before = static_cast<unsigned>(first[k] - 1);
      file += static_cast<char>(kMarker);
      file += static_cast<char>(kRst0 + (before & 7));
    }
    append_renumbered(file, whole.substr(parts->scan_begin, parts->scan_end - parts->scan_begin),
                      static_cast<unsigned>(first[k]));
  }
  file += static_cast<char>(kMarker);
  file += static_cast<char>(kEoi);
  return file;
}

}  // namespace tavo::fw
