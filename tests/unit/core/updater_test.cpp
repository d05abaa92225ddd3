// The updater's pure pieces: the release description, the version named by a
// signature's trusted comment, and minisign signatures made by the minisign
// tool itself.

#include "framework/core/update/updater.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "framework/core/update/minisign.hpp"
#include "framework/core/update/release.hpp"

namespace {

namespace fs = std::filesystem;
using tavo::fw::parse_release;
using tavo::fw::SemVer;
namespace minisign = tavo::fw::minisign;

const std::vector<std::string> kKeys = {"linux-x86_64", "linux-x86_64-folder"};

struct VersionWord {
  const char* name;
  const char* comment;
  const char* version;
  bool names;
};

class TrustedComment : public testing::TestWithParam<VersionWord> {};

TEST_P(TrustedComment, NamesExactlyTheOfferedVersion) {
  EXPECT_EQ(minisign::names_version(GetParam().comment, GetParam().version), GetParam().names);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrustedComment,
    testing::Values(VersionWord{"alone", "version:1.4.2", "1.4.2", true},
                    VersionWord{"among_words", "timestamp:1 version:1.4.2 file:a.tar", "1.4.2",
                                true},
                    VersionWord{"after_a_tab", "timestamp:1\tversion:1.4.2", "1.4.2", true},
                    VersionWord{"longer_patch", "version:1.4.20", "1.4.2", false},
                    VersionWord{"with_v", "version:v1.4.2", "1.4.2", false},
                    VersionWord{"pre_release", "version:1.4.2-rc1", "1.4.2", false},
                    VersionWord{"part_of_a_word", "myversion:1.4.2", "1.4.2", false},
                    VersionWord{"only_the_number", "1.4.2", "1.4.2", false},
                    VersionWord{"empty", "", "1.4.2", false}),
    [](const auto& c) { return std::string(c.param.name); });

struct Description {
  const char* name;
  const char* body;
  const char* current;
  // "update 2.0.0", "none", or the start of the error's text
  const char* outcome;
};

class ReleaseDescription : public testing::TestWithParam<Description> {};

TEST_P(ReleaseDescription, IsReadStrictly) {
  const auto& c = GetParam();
  auto r = parse_release(c.body, *SemVer::parse(c.current), kKeys);
  std::string outcome = c.outcome;
  if (outcome.starts_with("update ")) {
    ASSERT_TRUE(r) << r.error().text;
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->version, outcome.substr(7));
    EXPECT_EQ((*r)->url, "https://u/a");
    EXPECT_EQ((*r)->signature, "S");
  } else if (outcome == "none") {
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_FALSE(*r);
  } else {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text.starts_with(outcome)) << r.error().text;
  }
}

#define PLATFORM(key) \
  "\"platforms\": {\"" key "\": {\"url\": \"https://u/a\", \"signature\": \"S\"}}"

INSTANTIATE_TEST_SUITE_P(
    Cases, ReleaseDescription,
    testing::Values(
        Description{"newer", "{\"version\": \"2.0.0\", " PLATFORM("linux-x86_64") "}", "1.0.0",
                    "update 2.0.0"},
        Description{"folder_bundle_key",
                    "{\"version\": \"2.0.0\", " PLATFORM("linux-x86_64-folder") "}", "1.0.0",
                    "update 2.0.0"},
        Description{"top_level_without_platforms",
                    "{\"version\": \"2.0.0\", \"url\": \"https://u/a\", \"signature\": \"S\"}",
                    "1.0.0", "update 2.0.0"},
        Description{"release_above_its_pre_release",
                    "{\"version\": \"2.0.0\", " PLATFORM("linux-x86_64") "}", "2.0.0-rc.2",
                    "update 2.0.0"},
        Description{"same", "{\"version\": \"1.0.0\", " PLATFORM("linux-x86_64") "}", "1.0.0",
                    "none"},
        Description{"build_metadata_is_ignored",
                    "{\"version\": \"1.0.0+7\", " PLATFORM("linux-x86_64") "}", "1.0.0", "none"},
        Description{"downgrade", "{\"version\": \"0.9.9\", " PLATFORM("linux-x86_64") "}", "1.0.0",
                    "none"},
        Description{"pre_release_below_its_release",
                    "{\"version\": \"1.0.0-rc.1\", " PLATFORM("linux-x86_64") "}", "1.0.0", "none"},
        Description{"other_platform_only",
                    "{\"version\": \"2.0.0\", " PLATFORM("darwin-aarch64") "}", "1.0.0",
                    "The release offers nothing for this platform"},
        Description{"version_not_a_string",
                    "{\"version\": 2, \"url\": \"u\", \"signature\": \"s\"}", "1.0.0",
                    "The release description's \"version\" is not a string"},
        Description{"version_not_semantic",
                    "{\"version\": \"2.0\", \"url\": \"u\", \"signature\": \"s\"}", "1.0.0",
                    "The release description's \"version\" is not a semantic version"},
        Description{"notes_not_a_string",
                    "{\"version\": \"2.0.0\", \"notes\": 1, " PLATFORM("linux-x86_64") "}", "1.0.0",
                    "The release description's \"notes\" is not a string"},
        Description{"platforms_not_an_object", "{\"version\": \"2.0.0\", \"platforms\": []}",
                    "1.0.0", "The release description's \"platforms\" is not an object"},
        Description{"entry_without_signature",
                    "{\"version\": \"2.0.0\", \"platforms\": {\"linux-x86_64\": {\"url\": "
                    "\"https://u/a\"}}}",
                    "1.0.0",
                    "The release description's \"platforms.linux-x86_64.signature\" is missing"},
        Description{"not_json", "{\"version\": ", "1.0.0",
                    "The release description is not valid JSON"},
        Description{"not_an_object", "[1]", "1.0.0",
                    "The release description is not a JSON object"}),
    [](const auto& c) { return std::string(c.param.name); });

TEST(ReleaseDescription, NotesAreOptional) {
  auto r = parse_release("{\"version\": \"2.0.0\", \"notes\": \"N\", " PLATFORM("linux-x86_64") "}",
                         *SemVer::parse("1.0.0"), kKeys);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->notes, "N");
  r = parse_release("{\"version\": \"2.0.0\", " PLATFORM("linux-x86_64") "}",
                    *SemVer::parse("1.0.0"), kKeys);
  ASSERT_TRUE(r && *r);
  EXPECT_FALSE((*r)->notes);
}

TEST(ReleaseDescription, ThePlatformKeyNamesThisProcessor) {
  auto keys = tavo::fw::platform_keys();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_TRUE(keys[0].starts_with("linux-"));
  EXPECT_EQ(keys[1], keys[0] + "-folder");
}

// Signatures made by the minisign tool with the test key.
class Signatures : public testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/tavo-sig-XXXXXX";
    ASSERT_TRUE(mkdtemp(templ));
    dir_ = templ;
    file_ = dir_ / "payload";
    std::ofstream(file_) << std::string(300000, 'x') << "end";
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string sign(const std::string& extra) {
    std::string cmd = "minisign -S -s " TAVO_TESTDATA_DIR "/update/test.key -m " + file_.string() +
                      " -x " + (dir_ / "sig").string() + " " + extra + " >/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << "is minisign installed?";
    return read(dir_ / "sig");
  }
  minisign::PublicKey key() {
    auto k = minisign::PublicKey::parse_file(read(TAVO_TESTDATA_DIR "/update/test.pub"));
    EXPECT_TRUE(k);
    return *k;
  }

  fs::path dir_, file_;
};

TEST_F(Signatures, PrehashedAndLegacySignaturesOfTheFileVerify) {
  for (const char* form : {"-t version:1.2.3", "-l -t version:1.2.3"}) {
    auto sig = minisign::Signature::parse_file(sign(form));
    ASSERT_TRUE(sig) << sig.error().text;
    EXPECT_EQ(sig->prehashed, std::string(form).find("-l") == std::string::npos);
    EXPECT_EQ(sig->trusted_comment, "version:1.2.3");
    EXPECT_TRUE(minisign::verify_file(key(), *sig, file_)) << form;
    // One more byte and neither form holds.
    std::ofstream(file_, std::ios::app) << "!";
    auto changed = minisign::verify_file(key(), *sig, file_);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().text, "The update's signature does not match the download.");
    std::ofstream(file_) << std::string(300000, 'x') << "end";
  }
}

TEST(UpdateKey, AMissingOrMalformedKeyFailsWithAClearText) {
  auto none = minisign::PublicKey::parse_base64_file("");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "This build has no update key, so it cannot check for updates.");
  for (const char* bad : {"not base64!", "aGVsbG8=", "dW50cnVzdGVkIGNvbW1lbnQ6IHgKUldRPQo="}) {
    auto k = minisign::PublicKey::parse_base64_file(bad);
    ASSERT_FALSE(k) << bad;
    EXPECT_EQ(k.error().text, "The update key is not a minisign public key.");
  }
  // And an updater is never made without one, whatever else it is given.
  tavo::fw::UpdaterSettings s;
  s.current_version = "1.0.0";
  auto u = tavo::fw::Updater::create(s, {"https://example.test/office/latest.json"});
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().text, "This build has no update key, so it cannot check for updates.");
}

}  // namespace
