#include "shell/location/nominatim.hpp"

#include <memory>
#include <stop_token>
#include <thread>

#include "framework/core/net/fetch.hpp"

namespace tavo::location {

namespace {

using namespace std::chrono_literals;

// The public service allows one request a second from an application.
constexpr auto kMinimumSpacing = 1s;
// A reverse lookup is small; anything larger is not an answer.
constexpr std::uint64_t kMaxAnswer = 256 * 1024;

// One GET through the program's HTTP client; the answer's text when the
// server answered 200. The build's endpoint may be plain HTTP (a local
// server); a redirect never leaves HTTPS.
std::optional<std::string> fetch(const std::string& url, const std::string& user_agent,
                                 std::stop_token stop) {
  fw::fetch::Options options;
  // A lookup under way ends when the application quits.
  options.stop = std::move(stop);
  options.user_agent = user_agent;
  options.allow_plain_http = url.starts_with("http://");
  options.limits.max_bytes = kMaxAnswer;
  options.limits.connect_timeout = 10s;
  options.limits.deadline = 20s;
  auto answer = fw::fetch::get(url, options);
  if (!answer || answer->status != 200) return std::nullopt;
  return std::move(answer->body);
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
  // The pool's thread blocks in the transfer, which starts once the spacing
  // has passed on a timer of the loop; the result goes back to the main
  // thread, where the rest of the feed runs.
  auto lookup = [self = shared_from_this(), weak = app.weak(), url, user_agent,
                 stop = app.runtime().stop_token(), done = std::move(done)]() mutable {
    std::optional<Placemark> place;
    try {
      if (auto text = fetch(url, user_agent, stop)) place = parse_reverse(*text);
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
  };
  if (wait <= wait.zero()) {
    (void)app.runtime().blocking(std::move(lookup));
  } else {
    app.post_after(std::chrono::ceil<std::chrono::milliseconds>(wait),
                   [weak = app.weak(), lookup = std::move(lookup)]() mutable {
                     if (auto live = weak.lock()) (void)live->runtime().blocking(std::move(lookup));
                   });
  }
  return true;
}

}  // namespace tavo::location
