// One update, as the shell's updater makes it: the check, then the download,
// its verification and the install over the folder given. Prints the bytes and
// the seconds of the download-verify-install and the process's peak resident size.
// Usage: tavo-bench-update CA_FILE ENDPOINT FOLDER PUBKEY_BASE64

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "framework/core/update/updater.hpp"

namespace {

long peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s CA_FILE ENDPOINT FOLDER PUBKEY_BASE64\n", argv[0]);
    return 2;
  }
  tavo::fw::UpdaterSettings s;
  s.ca_file = argv[1];
  s.installed = argv[3];
  s.public_key = argv[4];
  s.current_version = "1.0.0";
  // The release folder holds the program as the shell's own does.
  s.product_name = "TAVO Office";
  s.program = "tavo-office";
  auto updater = tavo::fw::Updater::create(s, {argv[2]});
  if (!updater) {
    std::fprintf(stderr, "%s\n", updater.error().text.c_str());
    return 1;
  }
  auto found = updater->check();
  if (!found || !*found) {
    std::fprintf(stderr, "no update: %s\n", found ? "none offered" : found.error().text.c_str());
    return 1;
  }
  // The check is not timed: the baseline has none.
  auto start = std::chrono::steady_clock::now();
  std::uint64_t got = 0;
  auto done = updater->download_and_install(
      **found, [&](std::size_t n, std::optional<std::uint64_t>) { got += n; }, [] {});
  if (!done) {
    std::fprintf(stderr, "%s\n", done.error().text.c_str());
    return 1;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%llu %.4f %ld\n", static_cast<unsigned long long>(got), seconds, peak_kib());
  return 0;
}
