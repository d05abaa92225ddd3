#include "shell/location/nominatim.hpp"

#include <curl/curl.h>

#include <memory>
#include <thread>

namespace tavo::location {

namespace {

using namespace std::chrono_literals;

// The public service allows one request a second from an application.
constexpr auto kMinimumSpacing = 1s;
// A reverse lookup is small; anything larger is not an answer.
constexpr std::size_t kMaxAnswer = 256 * 1024;

struct Body {
  std::string text;
  bool too_large = false;
};

size_t collect(char* data, size_t size, size_t count, void* user) noexcept {
  auto* body = static_cast<Body*>(user);
  const size_t n = size * count;
  if (body->text.size() + n > kMaxAnswer) {
    body->too_large = true;
    return 0;  // ends the transfer with an error
  }
  body->text.append(data, n);
  return n;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// One GET; the answer's text when the server answered 200.
std::optional<std::string> fetch(const std::string& url, const std::string& user_agent) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return std::nullopt;
  Body body;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  if (curl_easy_perform(c) != CURLE_OK || body.too_large) return std::nullopt;
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return std::nullopt;
  return std::move(body.text);
}

}  // namespace

Geocoder::Geocoder(std::string base_url) : base_url_(std::move(base_url)) {}

bool Geocoder::is_geocoding() const {
  std::lock_guard lock(mutex_);
  return busy_;
}

bool Geocoder::reverse_geocode(fw::App app, double latitude, double longitude, Done done) {
  std::chrono::steady_clock::duration wait{};
  {
    std::lock_guard lock(mutex_);
    if (busy_) return false;
    busy_ = true;
    const auto now = std::chrono::steady_clock::now();
    if (last_start_ && now - *last_start_ < kMinimumSpacing)
      wait = kMinimumSpacing - (now - *last_start_);
    last_start_ = now + wait;
  }
  const std::string url = reverse_url(base_url_, latitude, longitude);
  const std::string user_agent = app.context().product_name + "/" + app.context().version + " (" +
                                 app.context().identifier + ")";
  // The pool's thread blocks in the transfer; the result goes back to the
  // main thread, where the rest of the feed runs.
  (void)app.runtime().blocking([self = shared_from_this(), weak = app.weak(), url, user_agent, wait,
                                done = std::move(done)]() mutable {
    if (wait > wait.zero()) std::this_thread::sleep_for(wait);
    std::optional<Placemark> place;
    try {
      if (auto text = fetch(url, user_agent)) place = parse_reverse(*text);
    } catch (...) {
      // A lookup that could not even be made is a failed one; the
      // geocoder must still become free for the next fix.
    }
    {
      std::lock_guard lock(self->mutex_);
      self->busy_ = false;
    }
    if (auto live = weak.lock())
      live->post([done = std::move(done), place = std::move(place)] { done(place); });
  });
  return true;
}

}  // namespace tavo::location
