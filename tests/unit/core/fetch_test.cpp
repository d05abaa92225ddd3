// A transfer whose settings the network library refuses is never made; one
// that a server holds (it never answers, or trickles) ends at a stop request
// or at the minimum rate. The library's options pass through a definition of
// curl_easy_setopt in this program, which the link puts in front of the
// library's own, so that a test can have the library refuse one option as an
// older or differently built library does.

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
#include <chrono>
#include <cstdarg>
#include <filesystem>
#include <future>
#include <ostream>
#include <stop_token>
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
// small JSON body, and counts the requests it was sent. A hanging server
// reads the request and never answers; a trickling one announces a body and
// sends one byte of it every 200 ms. Either holds the connection until the
// client goes or the server ends.
enum class Answer { at_once, never, trickle };

class LoopbackServer {
 public:
  explicit LoopbackServer(Answer answer = Answer::at_once) : answer_(answer) {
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
      if (answer_ == Answer::at_once) {
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
            "Connection: close\r\n\r\n{}";
        (void)::write(connection, answer.data(), answer.size());
      } else {
        hold(connection);
      }
      ::close(connection);
    }
  }

  void hold(int connection) {
    if (answer_ == Answer::trickle) {
      const std::string head =
          "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n";
      (void)::write(connection, head.data(), head.size());
    }
    while (!stopping_) {
      // The client's end shows as readable (end of file) once it has gone.
      pollfd gone{connection, POLLIN, 0};
      if (::poll(&gone, 1, 200) > 0) return;
      if (answer_ == Answer::trickle && ::send(connection, "x", 1, MSG_NOSIGNAL) != 1) return;
    }
  }

  Answer answer_;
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

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The two kinds of transfer, each as a call that gives its error text or
// nothing when it succeeded.
struct Transfer {
  const char* name;
  std::optional<std::string> (*run)(const std::string& url, const Options& options);
};

void PrintTo(const Transfer& transfer, std::ostream* out) { *out << transfer.name; }

std::optional<std::string> run_get(const std::string& url, const Options& options) {
  auto got = get(url, options);
  if (got) return std::nullopt;
  return got.error().text;
}

std::optional<std::string> run_download(const std::string& url, const Options& options) {
  const auto file = std::filesystem::path(::testing::TempDir()) / "held-download";
  auto got = download(url, file, options, {});
  std::filesystem::remove(file);
  if (got) return std::nullopt;
  return got.error().text;
}

class HeldTransfer : public ::testing::TestWithParam<Transfer> {
 protected:
  void SetUp() override { options_.allow_plain_http = true; }
  Options options_;
};

TEST_P(HeldTransfer, EndsAtOnceWhenItsStopIsRequested) {
  LoopbackServer server(Answer::never);
  std::stop_source stop;
  options_.stop = stop.get_token();
  auto running =
      std::async(std::launch::async, [&] { return GetParam().run(server.url(), options_); });
  // The request has reached the server, so the transfer is waiting for the
  // answer when the stop comes.
  for (auto until = Clock::now() + 5s; server.requests() == 0 && Clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server.requests(), 1);
  ASSERT_EQ(running.wait_for(300ms), std::future_status::timeout) << "the server was not held";
  const auto asked = Clock::now();
  stop.request_stop();
  ASSERT_EQ(running.wait_for(2s), std::future_status::ready) << "the stop did not end it";
  EXPECT_LT(Clock::now() - asked, 300ms);
  auto error = running.get();
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, "The transfer was cancelled because the program is quitting.");
}

TEST_P(HeldTransfer, RequestedStopSendsNothing) {
  LoopbackServer server;
  std::stop_source stop;
  stop.request_stop();
  options_.stop = stop.get_token();
  EXPECT_TRUE(GetParam().run(server.url(), options_));
  EXPECT_EQ(server.requests(), 0);
}

TEST_P(HeldTransfer, EndsBelowTheMinimumRate) {
  // Five bytes a second arrive, which is some progress, but not the ten a
  // second that the limit asks for over its window.
  LoopbackServer server(Answer::trickle);
  options_.limits.min_rate = 10;
  options_.limits.stall = 1s;
  const auto start = Clock::now();
  auto error = GetParam().run(server.url(), options_);
  ASSERT_TRUE(error) << "the trickle was accepted";
  EXPECT_EQ(*error, "The update server sent less than 10 bytes a second for 1 second.");
  // The window, not the minute of the deadline, ended it.
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST_P(HeldTransfer, ServerThatNeverAnswersEndsAtTheMinimumRate) {
  LoopbackServer server(Answer::never);
  options_.limits.stall = 1s;
  auto error = GetParam().run(server.url(), options_);
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, "The update server sent less than 1 byte a second for 1 second.");
}

INSTANTIATE_TEST_SUITE_P(Fetch, HeldTransfer,
                         ::testing::Values(Transfer{"get", run_get},
                                           Transfer{"download", run_download}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace tavo::fw::fetch
