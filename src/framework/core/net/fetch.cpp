#include "framework/core/net/fetch.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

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
  set(CURLOPT_LOW_SPEED_LIMIT, 1L);
  set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(o.limits.stall.count()));
  set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(o.limits.max_bytes));
  set(CURLOPT_ACCEPT_ENCODING, nullptr);
  if (!o.user_agent.empty()) set(CURLOPT_USERAGENT, o.user_agent.c_str());
  set(CURLOPT_WRITEFUNCTION, write_body);
  set(CURLOPT_WRITEDATA, &sink);
  TAVO_CHECK(set.result());
  sink.max = o.limits.max_bytes;
  return easy;
}

Error explain(CURLcode code, const Sink& sink, const char* errbuf) {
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
  CURLcode code = curl_easy_perform(easy->get());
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
  CURLcode code = curl_easy_perform(easy->get());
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
