#pragma once
// JPEG files of screen pixels, encoded with libjpeg-turbo.

#include <cstddef>
#include <string>

#include "framework/core/error.hpp"

namespace tavo::fw {

// The JPEG file, at `quality` (1 to 100), of opaque 32-bit pixels laid out as
// native-endian ARGB words (GDK's default texture layout; the alpha byte is
// not read), `stride` bytes from one row to the next.
//
// Bands of rows are encoded side by side on up to `threads` threads (the
// calling one among them) and joined with restart markers: the file is the
// one a single encoder writes with a restart at every row of blocks, which
// every decoder reads. Fails with a sentence when the library fails.
Result<std::string> encode_jpeg(const unsigned char* pixels, int width, int height,
                                std::size_t stride, int quality, unsigned threads);

}  // namespace tavo::fw
