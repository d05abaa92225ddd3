/*
 * Checks how a device's place becomes the request body, lookup address and script of the location
 * feature. Placemarks and raw coordinates go through make_fix, and a resulting fix through
 * request_body; valid_coordinate and parse_reverse get case tables of their own, and reverse_url
 * is compared as text. The last tests run delivery_script in a Node process whose window and fetch
 * are replaced by recorders, then compare the recorded body with request_body, so script and body
 * must agree to the character. The case tables share no state, and each case is its own test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "framework/core/process/process.hpp"
#include "node_output.hpp"
#include "shell/location/device_location.hpp"

namespace tavo::location {
namespace {

using namespace std::chrono_literals;

// From a placemark and the device's raw coordinates to the body the office
// server receives, or to nothing at all.
struct FixCase {
  // Becomes the last part of the test's name, as in
  // Location/FixBody.GivesTheBodyTheOfficeReceives/OnlyALocalityHasNoDetail. GoogleTest therefore
  // needs it to be unique within the suite and made of letters, digits and underscores only.
  std::string name;
  Placemark placemark;
  double latitude;
  double longitude;
  std::optional<std::string> body;
};

class FixBody : public ::testing::TestWithParam<FixCase> {};

TEST_P(FixBody, GivesTheBodyTheOfficeReceives) {
  const FixCase& c = GetParam();
  auto fix = make_fix(c.placemark, c.latitude, c.longitude);
  // Stops the case when only one side has a value, so that a fix below implies an expected body
  // and *c.body can be read.
  ASSERT_EQ(fix.has_value(), c.body.has_value());
  if (fix) {
    // Compares text, not parsed JSON, so the expected strings also pin the key order (detail,
    // latitude, longitude, name), the lack of spaces and the number format, such as 48.0 and not
    // 48.
    EXPECT_EQ(request_body(*fix), *c.body);
  }
}

// A county equal to the locality still goes into the detail, as San Francisco shows, while blank
// parts drop out together with their comma. A blank locality gives nothing even when the other
// parts are filled. The rounding case uses 0.125 because binary floating point holds it exactly: a
// hundred times it is 12.5, a true half, which gives 0.13 here where rounding to even would give
// 0.12.
INSTANTIATE_TEST_SUITE_P(
    Location, FixBody,
    ::testing::Values(
        FixCase{"CityWithCountyStateAndCountry",
                {"San Francisco", "San Francisco", "CA", "United States"},
                37.774929,
                -122.419416,
                R"({"device":{"detail":"San Francisco, CA, United States","latitude":37.77,)"
                R"("longitude":-122.42,"name":"San Francisco"}})"},
        FixCase{"OnlyALocalityHasNoDetail",
                {"Lyon", std::nullopt, std::nullopt, std::nullopt},
                45.76,
                4.84,
                R"({"device":{"latitude":45.76,"longitude":4.84,"name":"Lyon"}})"},
        FixCase{"LocalityOfSpacesGivesNothing",
                {"   ", "County", "State", "Country"},
                1,
                2,
                std::nullopt},
        FixCase{"NoLocalityGivesNothing",
                {std::nullopt, "County", "State", "Country"},
                1,
                2,
                std::nullopt},
        FixCase{"BlankSubAdministrativeAreaIsSkipped",
                {"Bath", "  ", "England", "United Kingdom"},
                51.38,
                -2.36,
                R"({"device":{"detail":"England, United Kingdom","latitude":51.38,)"
                R"("longitude":-2.36,"name":"Bath"}})"},
        FixCase{"AllDetailPartsBlankMeansNoDetail",
                {"Bath", "", " ", "\t"},
                51.38,
                -2.36,
                R"({"device":{"latitude":51.38,"longitude":-2.36,"name":"Bath"}})"},
        FixCase{
            "UnicodeWhiteSpaceIsTrimmedAtBothEnds",
            {"\u3000\u00A0Kyoto\u2003", "\u2028Sakyo \u00A0", "\n Kyoto Prefecture", "Japan\u205F"},
            35.0,
            135.77,
            R"({"device":{"detail":"Sakyo, Kyoto Prefecture, Japan","latitude":35.0,)"
            R"("longitude":135.77,"name":"Kyoto"}})"},
        FixCase{"WhiteSpaceInsideStays",
                {"  Le  Mans ", std::nullopt, std::nullopt, std::nullopt},
                48.0,
                0.2,
                R"({"device":{"latitude":48.0,"longitude":0.2,"name":"Le  Mans"}})"},
        FixCase{"HalvesRoundAwayFromZero",
                {"Null Island", std::nullopt, std::nullopt, std::nullopt},
                0.125,
                -0.125,
                R"({"device":{"latitude":0.13,"longitude":-0.13,"name":"Null Island"}})"},
        FixCase{"WholeDegreesKeepOneDecimal",
                {"Edge", std::nullopt, std::nullopt, std::nullopt},
                90,
                -180,
                R"({"device":{"latitude":90.0,"longitude":-180.0,"name":"Edge"}})"}),
    [](const auto& test) { return test.param.name; });

struct CoordinateCase {
  std::string name;
  double latitude;
  double longitude;
  bool valid;
};

class Coordinate : public ::testing::TestWithParam<CoordinateCase> {};

TEST_P(Coordinate, BoundsAreInclusiveAndNaNIsRefused) {
  EXPECT_EQ(valid_coordinate(GetParam().latitude, GetParam().longitude), GetParam().valid);
}

// NaN compares false with every number, so a check that refuses only values below the minimum or
// above the maximum would let it through. The cases below try it in both positions.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The accepted cases sit exactly on the limits, 90 with -180 and -90 with 180. Each refused case
// spoils just one of its two values, so a check that ignored either coordinate would fail.
INSTANTIATE_TEST_SUITE_P(
    Location, Coordinate,
    ::testing::Values(CoordinateCase{"NorthPoleOnTheAntimeridian", 90, -180, true},
                      CoordinateCase{"SouthPoleEast", -90, 180, true},
                      CoordinateCase{"JustPastNinety", 90.0001, 0, false},
                      CoordinateCase{"JustPastMinusOneEighty", 0, -180.0001, false},
                      CoordinateCase{"NaNLongitude", 10, kNaN, false},
                      CoordinateCase{"NaNLatitude", kNaN, 10, false},
                      CoordinateCase{"Infinity", std::numeric_limits<double>::infinity(), 0,
                                     false}),
    [](const auto& test) { return test.param.name; });

// What the Nominatim reverse API answers, read into a placemark.
struct ReverseCase {
  std::string name;
  std::string answer;
  // Empty when the answer holds no address object. An address without a town is different: it
  // still gives a placemark, with an empty locality, and it is make_fix that turns such a
  // placemark into nothing.
  std::optional<Placemark> placemark;
};

// Two absent parts count as equal, but an absent part differs from an empty string, so a field
// that is missing from the answer must stay absent.
bool same(const Placemark& a, const Placemark& b) {
  return a.locality == b.locality && a.sub_administrative_area == b.sub_administrative_area &&
         a.administrative_area == b.administrative_area && a.country == b.country;
}

class Reverse : public ::testing::TestWithParam<ReverseCase> {};

TEST_P(Reverse, MapsTheAddressFields) {
  auto place = parse_reverse(GetParam().answer);
  ASSERT_EQ(place.has_value(), GetParam().placemark.has_value());
  if (place) {
    EXPECT_TRUE(same(*place, *GetParam().placemark));
  }
}

// The locality is the first usable field in order of preference: C wins over T and V, and a city
// of 7 is passed over for the town T. Fields with no part in a placemark, such as place_id, change
// nothing.
INSTANTIATE_TEST_SUITE_P(
    Location, Reverse,
    ::testing::Values(
        ReverseCase{"CityCountyStateCountry",
                    R"({"place_id":1,"address":{"city":"San Francisco","county":"San Francisco",)"
                    R"("state":"California","country":"United States","country_code":"us"}})",
                    Placemark{"San Francisco", "San Francisco", "California", "United States"}},
        ReverseCase{"CityBeforeTownBeforeVillage",
                    R"({"address":{"village":"V","town":"T","city":"C"}})",
                    Placemark{"C", std::nullopt, std::nullopt, std::nullopt}},
        ReverseCase{"TownWithoutCity", R"({"address":{"village":"V","town":"T","state":"S"}})",
                    Placemark{"T", std::nullopt, "S", std::nullopt}},
        ReverseCase{"HamletLast", R"({"address":{"hamlet":"H","country":"Norway"}})",
                    Placemark{"H", std::nullopt, std::nullopt, "Norway"}},
        ReverseCase{"NoTownAtAll", R"({"address":{"county":"K","country":"Chad"}})",
                    Placemark{std::nullopt, "K", std::nullopt, "Chad"}},
        ReverseCase{"ANonTextFieldCountsAsAbsent", R"({"address":{"city":7,"town":"T"}})",
                    Placemark{"T", std::nullopt, std::nullopt, std::nullopt}},
        ReverseCase{"AnErrorAnswer", R"({"error":"Unable to geocode"})", std::nullopt},
        ReverseCase{"NotJson", "<html>busy</html>", std::nullopt},
        ReverseCase{"AddressNotAnObject", R"({"address":"Main Street"})", std::nullopt}),
    [](const auto& test) { return test.param.name; });

TEST(Location, ReverseLookupSendsOnlyRoundedCoordinates) {
  // The base address may end in a slash or not, and one slash precedes "reverse" either way. Whole
  // degrees are written differently from the request body: 90 here, 90.0 there.
  EXPECT_EQ(reverse_url("https://geo.example/", 37.774929, -122.419416),
            "https://geo.example/reverse?format=jsonv2&zoom=10&addressdetails=1"
            "&lat=37.77&lon=-122.42");
  // No negative zero, and whole values stay short.
  EXPECT_EQ(reverse_url("https://geo.example", -0.001, 90),
            "https://geo.example/reverse?format=jsonv2&zoom=10&addressdetails=1&lat=0&lon=90");
}

// Runs the delivery script in Node against a stand-in page and returns what
// the page saw: the request's path, method, content type and body, and the
// event raised after the answer. `answer` is what the page's fetch does:
// "status" answers with an HTTP error status, "refuse" fails as a network
// error does. The event is recorded with whether the answer had come by then.
std::optional<nlohmann::json> run_in_page(const std::string& script,
                                          const std::string& answer = "status") {
  const std::string program = R"(
    const seen = { answered: false };
    globalThis.window = { dispatchEvent(e) { seen.event = e.type; seen.after = seen.answered; } };
    globalThis.CustomEvent = class { constructor(type) { this.type = type; } };
    globalThis.fetch = (path, init) => {
      Object.assign(seen, { path, method: init.method, type: init.headers['content-type'],
                            body: init.body });
      return new Promise((resolve, reject) => setTimeout(() => {
        seen.answered = true;
        if (process.env.ANSWER === 'refuse') reject(new TypeError('Load failed'));
        else resolve({ status: 500, ok: false });
      }, 5));
    };
    // A rejection the script leaves unhandled ends Node with a failure.
    eval(process.env.SCRIPT);
    seen.sync_event = 'event' in seen;
    setTimeout(() => process.stdout.write(JSON.stringify(seen)), 30);
  )";
  // The script travels in an environment variable instead of being pasted into the program, so its
  // quotes and backslashes reach eval unchanged.
  return test_support::node_output(program, {}, {{"SCRIPT", script}, {"ANSWER", answer}});
}

// The page is told of the new place only once its server has taken it; a
// request that fails tells it nothing and leaves no error behind in the page.
TEST(Location, TheDeliveryPostsTheBodyThenRaisesTheEventOnceAnswered) {
  DeviceLocation fix{"Lyon", std::nullopt, 45.76, 4.84};
  struct Case {
    const char* answer;
    bool event;
  };
  for (auto [answer, event] : {Case{"status", true}, Case{"refuse", false}}) {
    SCOPED_TRACE(answer);
    auto seen = run_in_page(delivery_script(fix), answer);
    // Also catches a rejection the script left unhandled in the "refuse" case, since node_output
    // gives nothing when Node exits with a failure.
    ASSERT_TRUE(seen && seen->is_object()) << "the script failed in the page";
    EXPECT_EQ((*seen)["path"], "/api/location");
    EXPECT_EQ((*seen)["method"], "POST");
    EXPECT_EQ((*seen)["type"], "application/json");
    EXPECT_EQ((*seen)["body"], request_body(fix));
    EXPECT_EQ((*seen)["sync_event"], false);
    // Has to come before any (*seen)["event"]: on a non-const object operator[] adds a missing key
    // with a null value, and contains would then be true.
    EXPECT_EQ(seen->contains("event"), event);
    if (event) {
      EXPECT_EQ((*seen)["event"], "tavo-device-location");
      EXPECT_EQ((*seen)["after"], true);
    }
  }
}

TEST(Location, NamesWithQuotesAndBackslashesStillGiveAValidScript) {
  // Mixes characters that could end or break a JavaScript string literal: both kinds of quote, a
  // backslash, a newline and the line separator U+2028. The name is a raw string, so its backslash
  // is literal; the detail uses ordinary escapes.
  DeviceLocation fix{R"(O'Brien "Town" \ </script>)", "Line\u2028Two\\\"\n, 'Q'", -33.87, 151.21};
  auto seen = run_in_page(delivery_script(fix));
  ASSERT_TRUE(seen && seen->is_object()) << "the script did not run";
  EXPECT_EQ((*seen)["path"], "/api/location");
  EXPECT_EQ((*seen)["method"], "POST");
  EXPECT_EQ((*seen)["type"], "application/json");
  // The page sends the JSON text itself, which reads back as the fix.
  ASSERT_TRUE((*seen)["body"].is_string());
  EXPECT_EQ((*seen)["body"].get<std::string>(), request_body(fix));
  // Takes a copy, because operator[] refers into the parsed temporary, which is gone at the end of
  // this statement.
  auto device = nlohmann::json::parse((*seen)["body"].get<std::string>())["device"];
  EXPECT_EQ(device["name"], fix.name);
  EXPECT_EQ(device["detail"], *fix.detail);
  // Any HTTP answer, whatever its status, raises the event.
  EXPECT_EQ((*seen)["event"], "tavo-device-location");
}

}  // namespace
}  // namespace tavo::location
