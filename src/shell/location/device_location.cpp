/*
 * Turns a raw coordinate and a reverse geocoder's answer into the place the office is told, and
 * writes the scripts that tell it. The feed checks the coordinate with valid_coordinate;
 * reverse_url writes the lookup, parse_reverse reads the reply into a Placemark, make_fix joins
 * that with the raw coordinate, and delivery_script wraps the result for the page. reverse_url and
 * make_fix round through the same function, so the lookup and the fix carry equal numbers. No
 * state is kept between calls, and missing place data comes back as an empty optional.
 */
#include "shell/location/device_location.hpp"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <vector>

#include "framework/core/text/json_text.hpp"
#include "framework/core/text/script.hpp"
#include "url/utf8.hpp"

namespace tavo::location {

namespace {

// The trimmed text of a field, or nothing when it is absent or only white
// space.
std::optional<std::string> usable(const std::optional<std::string>& field) {
  if (!field) return std::nullopt;
  std::string_view trimmed = url::utf8::trim_white_space(*field);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string shortest(double value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (ec != std::errc()) return "0";
  return std::string(buffer, end);
}

// A member of another type counts as absent; get<std::string>() would throw on a number or null.
std::optional<std::string> string_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

bool valid_coordinate(double latitude, double longitude) {
  if (std::isnan(latitude) || std::isnan(longitude)) return false;
  return std::fabs(latitude) <= 90 && std::fabs(longitude) <= 180;
}

// For example, 52.5162 becomes 5251.62, then 5252, then 52.52.
double round_to_hundredths(double degrees) { return std::round(degrees * 100) / 100; }

// Does not check the coordinate's range, so callers run valid_coordinate first.
std::optional<DeviceLocation> make_fix(const Placemark& placemark, double latitude,
                                       double longitude) {
  auto name = usable(placemark.locality);
  if (!name) return std::nullopt;
  // The parts are kept as they come: a county named like its town still
  // appears in the detail.
  std::string detail;
  // From the narrowest area to the widest; without a county the detail reads "Bavaria, Germany",
  // with no stray comma.
  for (const auto* field :
       {&placemark.sub_administrative_area, &placemark.administrative_area, &placemark.country}) {
    auto part = usable(*field);
    if (!part) continue;
    if (!detail.empty()) detail += ", ";
    detail += *part;
  }
  DeviceLocation fix{.name = std::move(*name),
                     .detail = std::nullopt,
                     .latitude = round_to_hundredths(latitude),
                     .longitude = round_to_hundredths(longitude)};
  // Left absent when no part was usable, so request_body omits the key.
  if (!detail.empty()) fix.detail = std::move(detail);
  return fix;
}

std::string request_body(const DeviceLocation& fix) {
  // nlohmann's default object keeps its keys in ascending order and writes
  // doubles in their shortest round-trip form (38.0 for a whole value).
  nlohmann::json device = nlohmann::json::object();
  if (fix.detail) device["detail"] = *fix.detail;
  device["latitude"] = fix.latitude;
  device["longitude"] = fix.longitude;
  if (!fix.name.empty()) device["name"] = fix.name;
  return fw::to_json_text(nlohmann::json{{"device", std::move(device)}});
}

// The event follows any HTTP answer, error statuses included, since fetch rejects only when the
// request itself fails.
std::string delivery_script(const DeviceLocation& fix) {
  return "void fetch('/api/location', { method: 'POST', headers: { 'content-type': "
         "'application/json' }, body: " +
         fw::json_literal(request_body(fix)) +
         " }).then(function() { window.dispatchEvent(new CustomEvent('tavo-device-location')); "
         "}).catch(function() {});";
}

std::string missing_script(std::string_view why) {
  return "window.dispatchEvent(new CustomEvent('tavo-device-location-unavailable', { detail: " +
         fw::to_json_text(nlohmann::json{{"reason", why}}) + " }));";
}

std::string reverse_url(std::string_view base_url, double latitude, double longitude) {
  std::string url(base_url);
  while (!url.empty() && url.back() == '/') url.pop_back();
  // Zoom 10 asks for the town level, which is all the office shows.
  url += "/reverse?format=jsonv2&zoom=10&addressdetails=1&lat=";
  // Adding 0.0 turns negative zero into plain zero: -0.001 rounds to -0.0, which would otherwise
  // be written as "-0".
  url += shortest(round_to_hundredths(latitude) + 0.0);
  url += "&lon=";
  url += shortest(round_to_hundredths(longitude) + 0.0);
  return url;
}

std::optional<Placemark> parse_reverse(std::string_view json_text) {
  // Malformed text gives a discarded value instead of an exception, and the is_object test turns
  // that away too.
  auto answer = nlohmann::json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (!answer.is_object()) return std::nullopt;
  auto address = answer.find("address");
  if (address == answer.end() || !address->is_object()) return std::nullopt;
  Placemark place;
  for (const char* key : {"city", "town", "village", "hamlet"}) {
    // Assigns and tests at once; when no key matches, locality stays empty and make_fix gives no
    // fix.
    if ((place.locality = string_member(*address, key))) break;
  }
  place.sub_administrative_area = string_member(*address, "county");
  place.administrative_area = string_member(*address, "state");
  place.country = string_member(*address, "country");
  return place;
}

}  // namespace tavo::location
