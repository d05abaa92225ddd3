#include "framework/core/net/fetch.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <stop_token>

namespace tavo::fw::fetch {

namespace {

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

bool init_curl() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

// What a write callback needs; it stops the transfer by returning less than
// it was given, which curl reports as a write error that we then explain.
struct Sink {
  std::uint64_t max = 0;
  std::uint64_t got = 0;
  bool too_big = false;
  std::string* memory = nullptr;
  int fd = -1;
  int write_errno = 0;
  CURL* easy = nullptr;
  const ChunkFn* on_chunk = nullptr;
  const DataFn* on_data = nullptr;
  // Why `perform` ended the transfer itself, if it did.
  bool cancelled = false;
  bool too_slow = false;
  std::uint64_t min_rate = 0;
  std::chrono::seconds window{0};
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* sink = static_cast<Sink*>(user);
  std::size_t n = size * count;
  if (sink->got + n > sink->max) {
    sink->too_big = true;
    return 0;
  }
  if (sink->memory) {
    try {
      sink->memory->append(data, n);
    } catch (...) {
      return 0;
    }
  } else {
    for (std::size_t done = 0; done < n;) {
      ssize_t w = ::write(sink->fd, data + done, n - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        sink->write_errno = errno;
        return 0;
      }
      done += static_cast<std::size_t>(w);
    }
  }
  sink->got += n;
  if (sink->on_data && *sink->on_data) (*sink->on_data)(data, n);
  if (sink->on_chunk && *sink->on_chunk) {
    curl_off_t length = -1;
    curl_easy_getinfo(sink->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    std::optional<std::uint64_t> total;
    if (length >= 0) total = static_cast<std::uint64_t>(length);
    try {
      (*sink->on_chunk)(n, total);
    } catch (...) {
      return 0;
    }
  }
  return n;
}

// The options of one transfer. The first that the library refuses (one it is
// too old to know, or a protocol list that names what it was built without)
// is kept, and the transfer is never made: without the option it would run
// under the library's defaults, which may allow what the option forbids.
class Setter {
 public:
  explicit Setter(CURL* c) : c_(c) {}
  template <typename T>
  Setter& operator()(CURLoption option, T value) {
    if (!refused_ && curl_easy_setopt(c_, option, value) != CURLE_OK) refused_ = option;
    return *this;
  }
  Result<void> result() const {
    if (!refused_) return {};
    const curl_easyoption* known = curl_easy_option_by_id(*refused_);
    return fail(std::string("The network library refused the setting ") +
                (known ? known->name : std::to_string(*refused_)) +
                " that every transfer depends on.");
  }

 private:
  CURL* c_;
  std::optional<CURLoption> refused_;
};

Result<Easy> make_easy(const std::string& url, const Options& o, Sink& sink, char* errbuf) {
  if (!init_curl()) return fail("The network library could not start.");
  Easy easy(curl_easy_init());
  if (!easy) return fail("The network library could not start.");
  CURL* c = easy.get();
  sink.easy = c;
  Setter set(c);
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_ERRORBUFFER, errbuf);
  set(CURLOPT_NOSIGNAL, 1L);
  // Only HTTPS, also after a redirect; the first address may be plain HTTP
  // where the caller allows it (a download whose signature is checked).
  set(CURLOPT_PROTOCOLS_STR, o.allow_plain_http ? "http,https" : "https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, 5L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!o.ca_file.empty()) {
    set(CURLOPT_CAINFO, o.ca_file.c_str());
    set(CURLOPT_CAPATH, nullptr);
  }
  // No proxy settings from the environment: the transport is exactly the one
  // this build chose.
  set(CURLOPT_PROXY, "");
  set(CURLOPT_CONNECTTIMEOUT, static_cast<long>(o.limits.connect_timeout.count()));
  set(CURLOPT_TIMEOUT, static_cast<long>(o.limits.deadline.count()));
  set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(o.limits.max_bytes));
  set(CURLOPT_ACCEPT_ENCODING, nullptr);
  if (!o.user_agent.empty()) set(CURLOPT_USERAGENT, o.user_agent.c_str());
  set(CURLOPT_WRITEFUNCTION, write_body);
  set(CURLOPT_WRITEDATA, &sink);
  TAVO_CHECK(set.result());
  sink.max = o.limits.max_bytes;
  sink.min_rate = o.limits.min_rate;
  sink.window = o.limits.stall;
  return easy;
}

struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
using Multi = std::unique_ptr<CURLM, MultiDeleter>;

// Runs the transfer on a multi handle of its own, so that the wait for the
// network can be woken: a request of `stop` wakes the poll at once, from
// whichever thread requests it, and the transfer ends there. The same loop
// keeps the minimum rate, window by window, which curl's own low-speed limit
// could do only with the deadline's error.
CURLcode perform(CURL* easy, const std::stop_token& stop, Sink& sink) {
  Multi multi(curl_multi_init());
  if (!multi || curl_multi_add_handle(multi.get(), easy) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_OK;
  {
    // Made after the multi handle and gone before it, so a late request
    // never wakes a handle that has been cleaned up.
    std::stop_callback wake(stop, [m = multi.get()] { curl_multi_wakeup(m); });
    using Clock = std::chrono::steady_clock;
    auto window_start = Clock::now();
    std::uint64_t window_bytes = 0;
    for (bool done = false; !done;) {
      if (stop.stop_requested()) {
        sink.cancelled = true;
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      int running = 0;
      if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        result = message->data.result;
        done = true;
      }
      if (done || running == 0) break;
      if (const auto now = Clock::now();
          sink.window.count() > 0 && now - window_start >= sink.window) {
        const auto seconds = std::chrono::duration<double>(now - window_start).count();
        if (static_cast<double>(sink.got - window_bytes) <
            static_cast<double>(sink.min_rate) * seconds) {
          sink.too_slow = true;
          result = CURLE_OPERATION_TIMEDOUT;
          break;
        }
        window_start = now;
        window_bytes = sink.got;
      }
      // A second at most, so that the rate is looked at even while nothing
      // moves; a stop request or the network cuts it short.
      if (curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
    }
  }
  curl_multi_remove_handle(multi.get(), easy);
  return result;
}

Error explain(CURLcode code, const Sink& sink, const char* errbuf) {
  if (sink.cancelled) return Error{"The transfer was cancelled because the program is quitting."};
  if (sink.too_slow)
    return Error{"The update server sent less than " + std::to_string(sink.min_rate) +
                 (sink.min_rate == 1 ? " byte" : " bytes") + " a second for " +
                 std::to_string(sink.window.count()) +
                 (sink.window.count() == 1 ? " second." : " seconds.")};
  if (sink.too_big || code == CURLE_FILESIZE_EXCEEDED)
    return Error{"The update server sent more than this build accepts."};
  if (sink.write_errno != 0)
    return Error{std::string("The update could not be saved: ") + std::strerror(sink.write_errno) +
                 "."};
  if (code == CURLE_OPERATION_TIMEDOUT) return Error{"The update server took too long to answer."};
  if (code == CURLE_UNSUPPORTED_PROTOCOL)
    return Error{"The update server sent the update to an address that is not HTTPS."};
  if (code == CURLE_TOO_MANY_REDIRECTS) return Error{"The update server redirected too often."};
  std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(code);
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '.')) detail.pop_back();
  return Error{"The update server could not be reached: " + detail + "."};
}

}  // namespace

Result<Response> get(const std::string& url, const Options& options, const std::string& accept) {
  Response r;
  Sink sink;
  sink.memory = &r.body;
  char errbuf[CURL_ERROR_SIZE] = {};
  TAVO_TRY(easy, make_easy(url, options, sink, errbuf));
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, ("Accept: " + accept).c_str()), curl_slist_free_all);
  if (!headers) return fail("The network library could not start.");
  TAVO_CHECK(Setter(easy->get())(CURLOPT_HTTPHEADER, headers.get()).result());
  CURLcode code = perform(easy->get(), options.stop, sink);
  if (code != CURLE_OK) return std::unexpected(explain(code, sink, errbuf));
  curl_easy_getinfo(easy->get(), CURLINFO_RESPONSE_CODE, &r.status);
  return r;
}

Result<void> download(const std::string& url, const std::filesystem::path& path,
                      const Options& options, const ChunkFn& on_chunk, const DataFn& on_data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    return fail(std::string("The update could not be saved: ") + std::strerror(errno) + ".");
  Sink sink;
  sink.fd = fd;
  sink.on_chunk = &on_chunk;
  sink.on_data = &on_data;
  char errbuf[CURL_ERROR_SIZE] = {};
  auto easy = make_easy(url, options, sink, errbuf);
  if (!easy) {
    ::close(fd);
    return std::unexpected(easy.error());
  }
  // Larger pieces mean fewer published phases and fewer writes, and a chunk
  // is published only from a successful answer.
  if (auto set =
          Setter(easy->get())(CURLOPT_BUFFERSIZE, 256L * 1024)(CURLOPT_FAILONERROR, 1L).result();
      !set) {
    ::close(fd);
    return set;
  }
  CURLcode code = perform(easy->get(), options.stop, sink);
  long status = 0;
  curl_easy_getinfo(easy->get(), CURLINFO_RESPONSE_CODE, &status);
  int closed = ::close(fd);
  if (code == CURLE_HTTP_RETURNED_ERROR)
    return fail("The update server answered the download with status " + std::to_string(status) +
                ".");
  if (code != CURLE_OK) return std::unexpected(explain(code, sink, errbuf));
  if (status < 200 || status > 299)
    return fail("The update server answered the download with status " + std::to_string(status) +
                ".");
  if (closed != 0)
    return fail(std::string("The update could not be saved: ") + std::strerror(errno) + ".");
  return {};
}

}  // namespace tavo::fw::fetch
