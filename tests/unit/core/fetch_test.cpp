// A transfer whose settings the network library refuses is never made. The
// library's options pass through a definition of curl_easy_setopt in this
// program, which the link puts in front of the library's own, so that a test
// can have the library refuse one option as an older or differently built
// library does.

#include "framework/core/net/fetch.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>

namespace {

// The option to refuse; -1 refuses none.
std::atomic<int> g_refused{-1};

}  // namespace

extern "C" CURLcode(curl_easy_setopt)(CURL* curl, CURLoption option, ...) {
  using Real = CURLcode (*)(CURL*, CURLoption, ...);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "curl_easy_setopt"));
  if (static_cast<int>(option) == g_refused.load()) return CURLE_UNKNOWN_OPTION;
  va_list args;
  va_start(args, option);
  CURLcode result;
  // The option's number says the type of its value.
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    result = real(curl, option, va_arg(args, long));
  } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
    result = real(curl, option, va_arg(args, curl_off_t));
  } else {
    result = real(curl, option, va_arg(args, void*));
  }
  va_end(args);
  return result;
}

namespace tavo::fw::fetch {
namespace {

// A plain HTTP server on the loopback that answers every request with a
// small JSON body, and counts the requests it was sent.
class LoopbackServer {
 public:
  LoopbackServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "the loopback server could not listen";
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/latest.json"; }
  int requests() const { return requests_; }

 private:
  void serve() {
    while (!stopping_) {
      pollfd ready{listener_, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(connection, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      ++requests_;
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
          "Connection: close\r\n\r\n{}";
      (void)::write(connection, answer.data(), answer.size());
      ::close(connection);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

struct Refusal {
  const char* name;
  CURLoption option;
};

void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }

class RefusedSetting : public ::testing::TestWithParam<Refusal> {
 protected:
  void SetUp() override {
    options_.allow_plain_http = true;
    // Given, so that the authorities' settings are made.
    options_.ca_file = "/etc/ssl/certs/ca-certificates.crt";
  }
  void TearDown() override { g_refused = -1; }

  LoopbackServer server_;
  Options options_;
};

TEST_P(RefusedSetting, FailsTheTransferBeforeAnythingIsSent) {
  // The same transfer goes through while the library takes every setting.
  auto fine = get(server_.url(), options_);
  ASSERT_TRUE(fine) << fine.error().text;
  ASSERT_EQ(fine->body, "{}");
  ASSERT_EQ(server_.requests(), 1);

  g_refused = GetParam().option;
  auto fetched = get(server_.url(), options_);
  ASSERT_FALSE(fetched) << "the transfer went ahead without " << GetParam().name;
  EXPECT_NE(fetched.error().text.find(GetParam().name), std::string::npos) << fetched.error().text;

  const auto file = std::filesystem::path(::testing::TempDir()) / "refused-download";
  auto downloaded = download(server_.url(), file, options_, {});
  EXPECT_FALSE(downloaded) << "the download went ahead without " << GetParam().name;
  std::filesystem::remove(file);
  EXPECT_EQ(server_.requests(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Fetch, RefusedSetting,
    ::testing::Values(Refusal{"PROTOCOLS_STR", CURLOPT_PROTOCOLS_STR},
                      Refusal{"REDIR_PROTOCOLS_STR", CURLOPT_REDIR_PROTOCOLS_STR},
                      Refusal{"SSL_VERIFYPEER", CURLOPT_SSL_VERIFYPEER},
                      Refusal{"SSL_VERIFYHOST", CURLOPT_SSL_VERIFYHOST},
                      Refusal{"CAINFO", CURLOPT_CAINFO}, Refusal{"MAXREDIRS", CURLOPT_MAXREDIRS},
                      Refusal{"PROXY", CURLOPT_PROXY}, Refusal{"TIMEOUT", CURLOPT_TIMEOUT},
                      Refusal{"MAXFILESIZE_LARGE", CURLOPT_MAXFILESIZE_LARGE}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace tavo::fw::fetch
