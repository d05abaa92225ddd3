#pragma once
// The device's place as the office is told it, and the pure steps that lead
// there: checking a fix, reading the reverse geocoder's answer, building the
// fix from a placemark, and writing the script that hands it to the page.

#include <optional>
#include <string>
#include <string_view>

namespace tavo::location {

// One fix, as delivered to the office.
struct DeviceLocation {
  std::string name;                   // the town; never empty
  std::optional<std::string> detail;  // "county, state, country", the parts present
  double latitude = 0;                // degrees, two decimals
  double longitude = 0;

  bool operator==(const DeviceLocation&) const = default;
};

// The place names that reverse geocoding gives for a point. A field that the
// geocoder did not give is absent.
struct Placemark {
  std::optional<std::string> locality;
  std::optional<std::string> sub_administrative_area;
  std::optional<std::string> administrative_area;
  std::optional<std::string> country;
};

// Whether a fix's coordinate is one: no NaN, |latitude| <= 90 and
// |longitude| <= 180, bounds included.
bool valid_coordinate(double latitude, double longitude);

// `degrees` rounded to two decimal places, halves away from zero.
double round_to_hundredths(double degrees);

// The fix that a placemark gives for the device's raw coordinates, or nothing
// when the placemark has no locality that is more than white space.
std::optional<DeviceLocation> make_fix(const Placemark& placemark, double latitude,
                                       double longitude);

// The request body for the office server: {"device":{...}} as compact JSON,
// keys in ascending order, "detail" only when present.
std::string request_body(const DeviceLocation& fix);

// The script that makes the office page POST the body to its own server and
// then raise "tavo-device-location" on its window.
std::string delivery_script(const DeviceLocation& fix);

// The script that tells the office page why no location comes: it raises
// "tavo-device-location-unavailable" on its window, with {"reason": why} as
// the event's detail ("unavailable": no location service; "refused": the
// service does not let the program know the location).
std::string missing_script(std::string_view why);

// --- reverse geocoding (the Nominatim reverse API) -------------------------

// The reverse-lookup address for a point below `base_url` (no trailing slash
// needed). The coordinates go out rounded to two decimals: the geocoder is
// told no more than the office is.
std::string reverse_url(std::string_view base_url, double latitude, double longitude);

// Reads a reverse-lookup answer: the "address" object's city, town, village
// or hamlet (the first present) as the locality, its county, state and
// country as the other fields. Nothing when the text is not a JSON object
// with an "address" object (an answer such as {"error": "Unable to geocode"}).
std::optional<Placemark> parse_reverse(std::string_view json_text);

}  // namespace tavo::location
