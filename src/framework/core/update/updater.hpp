#pragma once
// The updater plug-in: finds, verifies and installs new versions of the
// application folder.
//
// A check fetches the release description from the one endpoint over HTTPS
// and compares the offered version with the running one. Download-and-install
// streams the folder archive to a private directory beside the installed
// folder, verifies its minisign signature against the key this build carries
// (and, when required, that the signature's trusted comment names the offered
// version) before a single byte is unpacked, unpacks it and swaps it in with
// one rename. No setting turns the verification off: a build without a key
// fails every check.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "framework/core/error.hpp"
#include "framework/core/net/fetch.hpp"
#include "framework/core/update/folder_install.hpp"
#include "framework/core/update/release.hpp"

namespace tavo::fw {

struct UpdaterSettings {
  std::string public_key;  // Base64 of a minisign public-key file
  bool require_signed_version = true;
  std::string current_version;
  std::string user_agent;           // what the update server is told the client is
  std::string product_name;         // the product's name in the texts to the user
  std::string program;              // the program's file name, which warnings start with
  std::filesystem::path installed;  // the application folder to replace
  std::string ca_file;              // empty: the system's certificate store
  std::uint64_t max_download = 512ull << 20;
  // What the verified download may unpack to, in bytes and in entries.
  folder::Limits unpack_limits;
  std::chrono::seconds check_deadline{60};
  // A release description that brings less than a byte a second over a
  // window of `check_window` has stalled, and the check ends.
  std::chrono::seconds check_window{30};
  std::chrono::seconds download_deadline{3600};
  // A download slower than this, in bytes a second over a window of
  // `download_window`, has stalled: a trickling server ends it long before
  // the deadline.
  std::uint64_t download_min_rate = 1024;
  std::chrono::seconds download_window{30};
  // Requested when the application quits: a check or a download under way
  // ends at once.
  std::stop_token stop;
  // Told of each step of an install (for whoever watches them); may be empty.
  folder::StepFn on_step;
};

class Updater {
 public:
  // Fails when the endpoint list is not exactly one HTTPS address, or when the
  // public key or the running version cannot be read.
  static Result<Updater> create(UpdaterSettings settings, std::vector<std::string> endpoints);

  // Nothing when no newer version is offered (also on status 204).
  Result<std::optional<Release>> check();

  // Downloads, verifies and installs `release`. `on_chunk` hears of every
  // piece received; `on_finished` once the whole download is on the disk.
  Result<void> download_and_install(const Release& release, const fetch::ChunkFn& on_chunk,
                                    const std::function<void()>& on_finished);

 private:
  Updater(UpdaterSettings settings, std::string endpoint);
  fetch::Options options(std::chrono::seconds deadline, std::uint64_t max) const;

  UpdaterSettings settings_;
  std::string endpoint_;
};

// The application folder of this process: the directory of its executable,
// found once, before any update can move it.
Result<std::filesystem::path> installed_folder();

}  // namespace tavo::fw
