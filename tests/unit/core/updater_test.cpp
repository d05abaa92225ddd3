// The updater's pure pieces: the release description, the version named by a
// signature's trusted comment, minisign signatures made by the minisign tool
// itself, and the unpack of a folder archive made with libarchive.

#include "framework/core/update/updater.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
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
namespace folder = tavo::fw::folder;

// Fixed keys in place of platform_keys(), so the table gives the same results on any processor.
const std::vector<std::string> kKeys = {"linux-x86_64", "linux-x86_64-folder"};

struct VersionWord {
  const char* name;
  const char* comment;
  const char* version;
  bool names;
};

class TrustedComment : public testing::TestWithParam<VersionWord> {};

// The names are compared as whole words: the comment must hold "version:" plus the version between
// white space or the ends of the text.
TEST_P(TrustedComment, NamesExactlyTheOfferedVersion) {
  EXPECT_EQ(minisign::names_version(GetParam().comment, GetParam().version), GetParam().names);
}

// "version:1.4.20" begins with the wanted word and "myversion:1.4.2" ends with it, so both a
// prefix search and a plain substring search would wrongly accept one of them.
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
  // The current version is dereferenced unchecked, so every row must give a valid semantic version
  // there.
  auto r = parse_release(c.body, *SemVer::parse(c.current), kKeys);
  std::string outcome = c.outcome;
  // The result has three outcomes: an error, success without a release, and success with one. For
  // "update 2.0.0", substr(7) cuts off the seven characters of "update " and leaves "2.0.0".
  if (outcome.starts_with("update ")) {
    ASSERT_TRUE(r) << r.error().text;
    // The first check is for the Result, this one for the optional release inside it.
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->version, outcome.substr(7));
    EXPECT_EQ((*r)->url, "https://u/a");
    EXPECT_EQ((*r)->signature, "S");
  } else if (outcome == "none") {
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_FALSE(*r);
  } else {
    ASSERT_FALSE(r);
    // Only the start is compared, so a message may go on with details that the table does not pin
    // down.
    EXPECT_TRUE(r.error().text.starts_with(outcome)) << r.error().text;
  }
}

// Builds the "platforms" member by joining adjacent string literals, so the key must be a literal
// and not a variable. The closing brace of the whole description is left to the row. The url and
// signature are the values that the test above expects.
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
  // Absent notes stay an empty optional, so a caller can tell them from notes that are present but
  // blank.
  EXPECT_FALSE((*r)->notes);
}

TEST(ReleaseDescription, ThePlatformKeyNamesThisProcessor) {
  auto keys = tavo::fw::platform_keys();
  // The order matters too: the plain key comes first and the folder key second, as in kKeys.
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_TRUE(keys[0].starts_with("linux-"));
  EXPECT_EQ(keys[1], keys[0] + "-folder");
}

// Signatures made by the minisign tool with the test key.
class Signatures : public testing::Test {
 protected:
  // mkdtemp replaces the six X's in place, so the template has to be a writable array. A fatal
  // failure in SetUp keeps the test body from running.
  void SetUp() override {
    char templ[] = "/tmp/tavo-sig-XXXXXX";
    ASSERT_TRUE(mkdtemp(templ));
    dir_ = templ;
    file_ = dir_ / "payload";
    // The payload is 300003 bytes. The temporary stream closes at the end of the statement, so all
    // of it is written before minisign reads the file.
    std::ofstream(file_) << std::string(300000, 'x') << "end";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A file that cannot be opened gives an empty string, so a missing file shows up as a parse
  // failure in the caller.
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Signs the payload as it is now and returns the text of the signature file. The extra options
  // go to the shell unquoted, so "-l -t version:1.2.3" arrives as three arguments. Each call uses
  // the same output path, which is why the text is read back at once.
  std::string sign(const std::string& extra) {
    std::string cmd = "minisign -S -s " TAVO_TESTDATA_DIR "/update/test.key -m " + file_.string() +
                      " -x " + (dir_ / "sig").string() + " " + extra + " >/dev/null";
    // EXPECT and not ASSERT, because gtest's fatal assertions can only be used in functions that
    // return void.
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
  // The -l option asks for the legacy form, which signs the file itself; without it minisign signs
  // a hash of the file.
  for (const char* form : {"-t version:1.2.3", "-l -t version:1.2.3"}) {
    auto sig = minisign::Signature::parse_file(sign(form));
    ASSERT_TRUE(sig) << sig.error().text;
    // The expected flag comes from the options: true for the first form, false for the one with
    // "-l".
    EXPECT_EQ(sig->prehashed, std::string(form).find("-l") == std::string::npos);
    EXPECT_EQ(sig->trusted_comment, "version:1.2.3");
    EXPECT_TRUE(minisign::verify_file(key(), *sig, file_)) << form;
    // One more byte and neither form holds.
    std::ofstream(file_, std::ios::app) << "!";
    // The key and signature are the same as in the check that passed; only the file has grown, to
    // 300004 bytes.
    auto changed = minisign::verify_file(key(), *sig, file_);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().text, "The update's signature does not match the download.");
    // Opening without app truncates the file, so the second form starts from the same payload as
    // the first.
    std::ofstream(file_) << std::string(300000, 'x') << "end";
  }
}

TEST(UpdateKey, AMissingOrMalformedKeyFailsWithAClearText) {
  auto none = minisign::PublicKey::parse_base64_file("");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "This build has no update key, so it cannot check for updates.");
  // Malformed keys share one text, which differs from the one for a missing key. The streamed
  // value tells which input was accepted by mistake.
  for (const char* bad : {"not base64!", "aGVsbG8=", "dW50cnVzdGVkIGNvbW1lbnQ6IHgKUldRPQo="}) {
    auto k = minisign::PublicKey::parse_base64_file(bad);
    ASSERT_FALSE(k) << bad;
    EXPECT_EQ(k.error().text, "The update key is not a minisign public key.");
  }
  // And an updater is never made without one, whatever else it is given.
  tavo::fw::UpdaterSettings s;
  // The key is left at its default while the version and an address are given. create itself has
  // to refuse, with the same text as the key parser, so no Updater exists that would fail only at
  // its first check.
  s.current_version = "1.0.0";
  auto u = tavo::fw::Updater::create(s, {"https://example.test/office/latest.json"});
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().text, "This build has no update key, so it cannot check for updates.");
}

// The folder unpack, fed archives made here with libarchive.
struct Entry {
  // zeros and sparse both unpack to a regular file of `size` bytes. They differ in what the
  // archive carries: zeros stores every byte, sparse only its first 4096.
  enum Kind { file, dir, link, zeros, sparse };
  std::string name;
  Kind kind = file;
  std::string text;        // a file's bytes or a link's target
  std::uint64_t size = 0;  // zeros: bytes of zeros; sparse: its length, one block of data first
  mode_t mode = 0644;
};

// size stays 0 here: write_archive takes a plain file's length from its text, and reads size only
// for zeros and sparse.
Entry file(std::string name, std::string text = "x") {
  return {std::move(name), Entry::file, std::move(text)};
}
Entry dir(std::string name) { return {std::move(name), Entry::dir, "", 0, 0755}; }
Entry link(std::string name, std::string to) {
  return {std::move(name), Entry::link, std::move(to), 0, 0777};
}
Entry zeros(std::string name, std::uint64_t n) { return {std::move(name), Entry::zeros, "", n}; }
Entry sparse(std::string name, std::uint64_t n) { return {std::move(name), Entry::sparse, "", n}; }
// The fixture puts this program first in every archive, because an unpack must find the product's
// program. Its name has to match the one in kProduct, and it carries the executable bits.
const Entry kProgram{"tavo-office", Entry::file, "#!/bin/sh\nexit 0\n", 0, 0755};
const folder::Product kProduct{"TAVO Office", "tavo-office"};

// "a/p/a/p/.../../../etc/passwd": inside the folder by its text, but with
// a/p a link to "..", the kernel climbs out of the folder to /etc/passwd.
std::string chain_to_passwd() {
  std::string to;
  // Sixteen rounds go 32 levels down by the text, and the sixteen "../" below take back only 16,
  // so a check of the text sees a path inside the folder. For the kernel each a/p leads back to
  // the folder itself, so all sixteen "../" climb from there. That is more than the folder's depth
  // under /tmp, and ".." at the root stays at the root.
  for (int i = 0; i < 16; ++i) to += "a/p/";
  for (int i = 0; i < 16; ++i) to += "../";
  return to + "etc/passwd";
}

// Writes the entries as a zstd-compressed tar, in the order given, since several cases depend on
// which entry comes first. It returns void so that it can use fatal assertions.
void write_archive(const fs::path& path, const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_zstd(a);
  // This format writes plain tar headers and adds pax extensions only where an entry needs them,
  // as a sparse map does.
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  // One 64 KiB block of zeros, reused for every write, so large files need little memory.
  const std::string block(1 << 16, '\0');
  for (const auto& e : entries) {
    archive_entry* h = archive_entry_new();
    archive_entry_set_pathname(h, e.name.c_str());
    archive_entry_set_perm(h, e.mode);
    // The number of bytes that will follow the header, which for a sparse file is less than the
    // size the header declares.
    std::uint64_t data = e.text.size();
    switch (e.kind) {
      case Entry::dir:
        archive_entry_set_filetype(h, AE_IFDIR);
        break;
      case Entry::link:
        archive_entry_set_filetype(h, AE_IFLNK);
        archive_entry_set_symlink(h, e.text.c_str());
        break;
      case Entry::file:
        archive_entry_set_filetype(h, AE_IFREG);
        archive_entry_set_size(h, static_cast<la_int64_t>(data));
        break;
      case Entry::zeros:
      case Entry::sparse:
        archive_entry_set_filetype(h, AE_IFREG);
        archive_entry_set_size(h, static_cast<la_int64_t>(e.size));
        data = e.size;
        if (e.kind == Entry::sparse) {
          // Declares one data region of 4096 bytes at offset 0 and leaves the rest up to e.size as
          // a hole. A 64 MiB file thus costs the archive only about 4 KiB.
          archive_entry_sparse_add_entry(h, 0, 4096);
          data = 4096;
        }
        break;
    }
    // The header carries the type, size and link target, so all of them must be set before this
    // call, and the data may only follow it.
    ASSERT_EQ(archive_write_header(a, h), ARCHIVE_OK) << archive_error_string(a);
    if (e.kind == Entry::file) archive_write_data(a, e.text.data(), e.text.size());
    if (e.kind == Entry::zeros || e.kind == Entry::sparse)
      for (std::uint64_t done = 0; done < data;) {
        // The last piece is cut to what is left. For 1 MiB less 17 bytes, which is 1048559,
        // fifteen full blocks are followed by one of 65519.
        auto n = std::min<std::uint64_t>(block.size(), data - done);
        archive_write_data(a, block.data(), n);
        done += n;
      }
    archive_entry_free(h);
  }
  // Closing writes out what the compressor still holds and the end of the archive, so the file is
  // complete only after this.
  ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_free(a);
}

// Gives each test its own temporary directory for the archive and, beside it, the output folder.
// Tests go through unpack, which writes the archive and hands it to folder::unpack; the default
// limits and kProduct apply unless a test passes others.
class UnpackTest : public testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/tavo-unpack-XXXXXX";
    ASSERT_TRUE(mkdtemp(templ));
    dir_ = templ;
    // Only the path is set. The folder does not exist yet, so creating it is the unpacker's work.
    out_ = dir_ / "folder";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Unpacks the program and `entries`, in that order.
  tavo::fw::Result<void> unpack(std::vector<Entry> entries, folder::Limits limits = {},
                                const folder::Product& product = kProduct) {
    // The list is taken by value, so the caller's own entries stay without the program. Any cap
    // must allow for this extra entry and its 17 bytes.
    entries.insert(entries.begin(), kProgram);
    write_archive(dir_ / "a.tar.zst", entries);
    return folder::unpack(dir_ / "a.tar.zst", out_, product, limits);
  }

  fs::path dir_, out_;
};

struct Unpacked {
  const char* name;
  std::vector<Entry> entries;
  const char* error;  // the start of the refusal, or nullptr when the archive unpacks
};

class UnpackLinks : public UnpackTest, public testing::WithParamInterface<Unpacked> {};

TEST_P(UnpackLinks, AreKeptOnlyWhenTheKernelResolvesThemInsideTheFolder) {
  const auto& c = GetParam();
  auto r = unpack(c.entries);
  if (!c.error) {
    ASSERT_TRUE(r) << r.error().text;
    for (const auto& e : c.entries) {
      if (e.kind == Entry::link) {
        // read_symlink returns the stored target without following it, so dangling links can be
        // checked too, and a target that was rewritten on the way would fail.
        EXPECT_EQ(fs::read_symlink(out_ / e.name), e.text) << e.name;
      }
    }
    return;
  }
  ASSERT_FALSE(r) << "unpacked";
  EXPECT_TRUE(r.error().text.starts_with(c.error)) << r.error().text;
}

// The shared start of these refusals. The test compares no further, so what follows the colon is
// not pinned down.
const char* const kLeaves = "The update archive holds a link that leads outside its folder: ";

// A link is judged by where the kernel would end up, with missing names counted as directories:
// "missing/../../etc/passwd" goes down one level and up two, so it leaves. In
// "a/p/missing/../../x" the a/p is the folder itself, so the path leaves although its text stays
// inside. The order of entries must not matter for links: a chain is refused when it comes before
// the link it uses, and a link is kept when its target comes later. Writing a file through a link
// is refused even if it would land inside.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnpackLinks,
    testing::Values(
        // Refused
        Unpacked{"chain_through_a_link_to_its_parent",
                 {dir("a"), link("a/p", ".."), link("esc", chain_to_passwd())},
                 kLeaves},
        Unpacked{"chain_made_before_the_link_it_goes_through",
                 {link("esc", chain_to_passwd()), dir("a"), link("a/p", "..")},
                 kLeaves},
        Unpacked{"entry_written_through_a_link_to_its_parent",
                 {dir("a"), link("a/p", ".."), file("a/p/x")},
                 "The update archive holds an entry outside a directory it made: a/p/x."},
        Unpacked{"absolute", {link("passwd", "/etc/passwd")}, kLeaves},
        Unpacked{"to_the_folders_parent", {link("up", "..")}, kLeaves},
        Unpacked{"to_a_link_that_leaves",
                 {dir("d"), link("d/out", "../../outside"), link("via", "d/out")},
                 kLeaves},
        Unpacked{
            "to_a_link_to_an_absolute_path", {link("abs", "/tmp"), link("via", "abs/x")}, kLeaves},
        Unpacked{"dangling_and_leaving_past_a_missing_name",
                 {link("later", "missing/../../etc/passwd")},
                 kLeaves},
        Unpacked{"dangling_through_a_link_that_leaves",
                 {dir("a"), link("a/p", ".."), link("later", "a/p/missing/../../x")},
                 kLeaves},
        Unpacked{"in_a_circle",
                 {link("one", "two"), link("two", "one")},
                 "The update archive holds a chain of links too long to follow: one."},
        // Kept
        Unpacked{"to_its_own_parent_inside", {dir("a"), link("a/p", "..")}, nullptr},
        Unpacked{"to_a_directory_and_through_it",
                 {dir("resources"), dir("resources/engine"), file("resources/engine/cli.js"),
                  link("lib", "resources"), link("cli.js", "lib/engine/cli.js")},
                 nullptr},
        Unpacked{"to_targets_that_come_later",
                 {link("cli.js", "lib/engine/cli.js"), link("lib", "resources"), dir("resources"),
                  dir("resources/engine"), file("resources/engine/cli.js")},
                 nullptr},
        Unpacked{
            "to_the_folder_itself", {link("self", "."), link("again", "self/self/.")}, nullptr},
        Unpacked{"dangling_inside", {link("later", "not-yet/../still-not/file")}, nullptr}),
    [](const auto& c) { return std::string(c.param.name); });

TEST_F(UnpackTest, AGoodFolderUnpacksWholeWithItsLinksAndTwentyThousandFiles) {
  std::vector<Entry> entries{dir("resources"), dir("resources/engine"),
                             file("resources/engine/cli.js", "engine"), link("lib", "resources"),
                             link("cli.js", "lib/engine/cli.js")};
  // Twenty directories of a thousand files, each holding its own running number, so a mixed-up or
  // cut-off file can be told from its text.
  for (int d = 0; d < 20; ++d) {
    std::string sub = "resources/data-" + std::to_string(d);
    entries.push_back(dir(sub));
    for (int f = 0; f < 1000; ++f)
      entries.push_back(file(sub + "/" + std::to_string(f), std::to_string(d * 1000 + f)));
  }
  // With the program, three directories or files, two links and the twenty data directories, this
  // is 20026 entries, which the default limits must allow.
  auto r = unpack(entries);
  ASSERT_TRUE(r) << r.error().text;
  // This read crosses two links: cli.js leads to lib/engine/cli.js, and lib leads to resources.
  std::ifstream through(out_ / "cli.js");
  std::string text;
  through >> text;
  EXPECT_EQ(text, "engine");
  // The last entry of the archive, with 19 * 1000 + 999 as its text. If it could not be opened,
  // text would still hold "engine" and the comparison would fail.
  std::ifstream last(out_ / "resources/data-19/999");
  last >> text;
  EXPECT_EQ(text, "19999");
  // No entry in the archive describes the folder itself, so this mode comes from the unpacker.
  EXPECT_EQ(fs::status(out_).permissions(), fs::perms(0755));
}

class UnpackCaps : public UnpackTest, public testing::WithParamInterface<Unpacked> {};

// Small caps, so that each case shows its limit with a few bytes: 1 MiB,
// the program's bytes included, and six entries.
constexpr folder::Limits kSmall{.max_bytes = 1 << 20, .max_entries = 6};
// 17 bytes. It is taken from kProgram, which is defined earlier in the same file and so is already
// initialized, and the rows at the cap follow if the program's text changes.
const std::uint64_t kProgramBytes = kProgram.text.size();

TEST_P(UnpackCaps, RefuseAnArchiveThatUnpacksToMore) {
  const auto& c = GetParam();
  auto r = unpack(c.entries, kSmall);
  if (!c.error) {
    ASSERT_TRUE(r) << r.error().text;
    for (const auto& e : c.entries) {
      if (e.kind == Entry::zeros || e.kind == Entry::sparse) {
        // file_size gives the length with holes included, so the sparse file of 512 KiB must
        // report 524288 bytes although the archive carried 4096.
        EXPECT_EQ(fs::file_size(out_ / e.name), e.size) << e.name;
      }
    }
    return;
  }
  ASSERT_FALSE(r) << "unpacked";
  // The whole text is compared here, unlike in UnpackLinks, because the limit it names is part of
  // what is tested.
  EXPECT_EQ(r.error().text, c.error);
  // Nothing past the cap reached the disk.
  std::uintmax_t bytes = 0;
  // The iterator throws if out_ is missing, so this also relies on a refused unpack leaving the
  // folder behind. Sizes count holes, so a sparse file cannot hide its length.
  for (const auto& e : fs::recursive_directory_iterator(out_))
    if (e.is_regular_file()) bytes += e.file_size();
  EXPECT_LE(bytes, kSmall.max_bytes);
}

// The "1 MiB" here is kSmall.max_bytes, so the two must change together.
const char* const kTooBig = "The update unpacks to more than 1 MiB, more than an update may.";

// The program counts in every row. 1048576 less its 17 bytes leaves 1048559 for "big", and one
// more byte is refused. Two files of 400 KiB fit and the third brings the sum to 1200 KiB, so the
// cap is on the total and not on each file. The 64 MiB sparse file is counted at full length.
// Directories and links count as entries: the program and five others make six, and d/4 is the
// seventh.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnpackCaps,
    testing::Values(
        Unpacked{"exactly_the_cap", {zeros("big", (1 << 20) - kProgramBytes)}, nullptr},
        Unpacked{"one_byte_more", {zeros("big", (1 << 20) - kProgramBytes + 1)}, kTooBig},
        Unpacked{"files_that_add_up_to_more",
                 {zeros("one", 400 << 10), zeros("two", 400 << 10), zeros("three", 400 << 10)},
                 kTooBig},
        Unpacked{"a_sparse_file_whose_holes_are_more", {sparse("holes", 64 << 20)}, kTooBig},
        Unpacked{"a_sparse_file_within_the_cap", {sparse("holes", 512 << 10)}, nullptr},
        Unpacked{"exactly_the_entries",
                 {dir("d"), file("d/1"), file("d/2"), file("d/3"), link("l", "d")},
                 nullptr},
        Unpacked{"one_entry_more",
                 {dir("d"), file("d/1"), file("d/2"), file("d/3"), link("l", "d"), file("d/4")},
                 "The update holds more than 6 entries, more than an update may."}),
    [](const auto& c) { return std::string(c.param.name); });

// The program and the name in the refusal are the product's own, and the
// program is a file at the folder's top, never a path into it.
TEST_F(UnpackTest, TheFolderMustHoldTheProductsOwnProgram) {
  // The archive holds only tavo-office, a good program for kProduct but not for this product.
  auto other = unpack({}, {}, folder::Product{"Other App", "other-app"});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text, "The update does not hold the Other App program.");
  // Clears what the first refusal may have left, so the second unpack also starts without a
  // folder.
  fs::remove_all(out_);
  // The archive does hold an executable at exactly the path the product names, so this refusal is
  // about where the program lies and not about a missing file.
  auto nested = unpack({dir("bin"), Entry{"bin/other-app", Entry::file, "#!/bin/sh\n", 0, 0755}},
                       {}, folder::Product{"Other App", "bin/other-app"});
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().text, "The update does not hold the Other App program.");
}

TEST_F(UnpackTest, TheDefaultCapsNameTheirLimits) {
  // One byte over 2 GiB. The ull suffix is needed because 2048 << 20 is 2147483648, too large for
  // an int. A sparse entry keeps the archive itself tiny.
  auto r = unpack({sparse("big", (2048ull << 20) + 1)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "The update unpacks to more than 2 GiB, more than an update may.");
  // Not even a partial file may be left for an entry that breaks the cap.
  EXPECT_FALSE(fs::exists(out_ / "big"));
}

}  // namespace
