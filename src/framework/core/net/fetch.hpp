#pragma once
// The program's one HTTP client, through libcurl: the updater's transfers
// and the geocoder's lookups. Certificates and host names are always
// verified; redirects are followed only to HTTPS, at most five times. Every
// transfer has a connect timeout, a minimum rate and an overall deadline, and
// every body a size cap, so a stalled, trickling or endless server ends the
// transfer with an error instead of holding it. A transfer also ends at once
// when its stop token is requested (the program is quitting), wherever it is
// waiting. A setting that the library refuses fails the transfer before
// anything is sent.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "framework/core/error.hpp"

namespace tavo::fw::fetch {

struct Limits {
  std::uint64_t max_bytes = 1 << 20;
  std::chrono::seconds deadline{60};
  std::chrono::seconds connect_timeout{20};
  // A transfer that receives fewer than `min_rate` bytes a second, on
  // average over a whole window of `stall`, has stalled and ends. The window
  // starts with the transfer, so a server that accepts and never answers is
  // ended by it too.
  std::chrono::seconds stall{30};
  std::uint64_t min_rate = 1;
};

struct Options {
  // The certificate authorities to trust, as a PEM file; empty for the
  // system's store.
  std::string ca_file;
  std::string user_agent;
  // Whether the first address may be plain HTTP (redirects never may).
  bool allow_plain_http = false;
  Limits limits;
  // A request to stop ends the transfer at once with an error.
  std::stop_token stop;
};

struct Response {
  long status = 0;
  std::string body;
};

// GETs `url` into memory. Any status is returned; transport failures and a
// body over the cap are errors.
Result<Response> get(const std::string& url, const Options& options,
                     const std::string& accept = "application/json");

// Called for every piece of the body written: its length and the total length
// when the server announced one.
using ChunkFn = std::function<void(std::size_t, std::optional<std::uint64_t>)>;

// Sees every piece of the body as it is written.
using DataFn = std::function<void(const char*, std::size_t)>;

// GETs `url` into the file `path` (created, truncated), streaming it to disk.
// A status outside 200 to 299 is an error.
Result<void> download(const std::string& url, const std::filesystem::path& path,
                      const Options& options, const ChunkFn& on_chunk, const DataFn& on_data = {});

}  // namespace tavo::fw::fetch
