#pragma once
// Runs a small JavaScript program under Node.js, as the tests use it to read
// back what a page would make of the shell's scripts and addresses.

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/core/process/process.hpp"

namespace tavo::test_support {

// The JSON text the program writes to its standard output, or nothing when it
// cannot start, fails, or writes no JSON.
inline std::optional<nlohmann::json> node_output(
    const std::string& program, std::vector<std::string> args = {},
    std::vector<std::pair<std::string, std::string>> env = {}) {
  using namespace std::chrono_literals;
  std::vector<std::string> argv{"-e", program};
  for (auto& a : args) argv.push_back(std::move(a));
  auto spawned = fw::process::spawn(
      fw::process::Command{"/usr/bin/node", std::move(argv), {}, std::move(env)});
  if (!spawned) return std::nullopt;
  spawned->child.close_stdin();
  std::string out;
  while (auto event = spawned->events->recv_for(20s)) {
    if (event->kind == fw::process::Event::Kind::stdout_line) out += event->bytes;
    if (event->kind == fw::process::Event::Kind::terminated && event->code != 0)
      return std::nullopt;
  }
  auto parsed = nlohmann::json::parse(out, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

}  // namespace tavo::test_support
