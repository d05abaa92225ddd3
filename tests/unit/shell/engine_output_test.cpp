/*
 * Checks how the engine's output is decoded, searched for marker lines and kept as a bounded tail,
 * and how the exit page words the engine's end. An OutputWatcher hands notify lines to one
 * callback and an office announcement to another, whose answer decides whether the watcher becomes
 * ready. Readiness changes the rules: before it the tail keeps the earliest output, after it the
 * latest, and announcements are no longer looked for. The fixture records what both callbacks
 * receive, so tests can compare that with the tail; decoding, trimming and the exit page are
 * checked by direct calls.
 */
#include "shell/engine_output.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "framework/core/process/process.hpp"
#include "url/utf8.hpp"

namespace tavo {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// U+FFFD, the replacement character, which takes three bytes in UTF-8, so decoding can make output
// longer.
const std::string kFffd = "\xEF\xBF\xBD";
const std::string kOffice(kOfficeMarker);
const std::string kNotify(kNotifyMarker);

struct DecodeCase {
  std::string name;
  std::string bytes;
  std::string text;
};

class DecodeUtf8 : public ::testing::TestWithParam<DecodeCase> {};

// A cut-off but so far valid start, such as E2 86, gives one replacement character. Bytes that
// cannot belong together give one each: in ED A0 80 the A0 may not follow ED, so ED is replaced
// alone and the two left over are stray continuations, three in all.
TEST_P(DecodeUtf8, ReplacesEachMaximalInvalidSequence) {
  EXPECT_EQ(decode_utf8(GetParam().bytes), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeUtf8,
    ::testing::Values(DecodeCase{"Valid", "a\xC3\xA9\xE2\x86\x92\xF0\x9F\x98\x80",
                                 "a\xC3\xA9\xE2\x86\x92\xF0\x9F\x98\x80"},
                      DecodeCase{"NulKept", std::string("a\0b", 3), std::string("a\0b", 3)},
                      DecodeCase{"StrayContinuation",
                                 "a\x80"
                                 "b",
                                 "a" + kFffd + "b"},
                      DecodeCase{"InvalidLeadBytes", "\xC0\xAF\xFF", kFffd + kFffd + kFffd},
                      DecodeCase{"TruncatedThenAscii",
                                 "\xE2\x86"
                                 "x",
                                 kFffd + "x"},
                      DecodeCase{"TruncatedAtEnd", "x\xF0\x9F\x98", "x" + kFffd},
                      DecodeCase{"Surrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd},
                      DecodeCase{"AboveUnicode", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
                      DecodeCase{"OverlongThreeBytes", "\xE0\x80\xAF", kFffd + kFffd + kFffd}),
    [](const auto& test) { return test.param.name; });

TEST(SkipAscii, FindsTheFirstHighByteWhereverItFallsInTheWordsAndTheTail) {
  // Every length across the 32-byte and 8-byte steps and the last word, a
  // high byte at every place (or none), scanned from several starts.
  for (std::size_t length = 0; length <= 80; ++length) {
    // `high` equal to `length` stands for text with no high byte, for which the expected answer is
    // the end of the text.
    for (std::size_t high = 0; high <= length; ++high) {
      std::string text(length, 'a');
      if (high < length) text[high] = '\xC3';
      // Starts run up to 9, just past one 8-byte word, and never beyond the high byte, so the
      // expected answer does not depend on the start.
      for (std::size_t from = 0; from <= std::min(high, std::size_t{9}); ++from)
        ASSERT_EQ(tavo::url::utf8::skip_ascii(text, from), high)
            << "length " << length << ", high byte at " << high << ", from " << from;
      // A lone lead byte is invalid wherever it falls.
      ASSERT_EQ(tavo::url::utf8::valid(text), high == length) << length << " " << high;
    }
  }
}

TEST(TrimWhiteSpace, TrimsUnicodeWhiteSpaceAtBothEndsOnly) {
  EXPECT_EQ(tavo::url::utf8::trim_white_space(" \t\r\n http://a/ b \n"), "http://a/ b");
  // U+00A0 and U+3000 go from the front and U+2028 from the end.
  EXPECT_EQ(tavo::url::utf8::trim_white_space("\xC2\xA0\xE3\x80\x80x\xE2\x80\xA8"), "x");
  // The arrow begins with the same byte, E2, as U+2028, so the trimming has to look at the whole
  // character and not at its first byte.
  EXPECT_EQ(tavo::url::utf8::trim_white_space("\xE2\x86\x92"), "\xE2\x86\x92");
  EXPECT_EQ(tavo::url::utf8::trim_white_space(" \n "), "");
}

// A watcher whose hand-off accepts what looks like an http URL, recording
// every notice and every announcement it was offered.
class Watcher : public ::testing::Test {
 protected:
  // Both callbacks receive views, so the fixture copies the text into strings of its own before
  // they return. The second one's result is the verdict on the announcement: false leaves the
  // watcher waiting for another.
  Watcher()
      : watcher_({[this](std::span<const std::string_view> run) {
                    notices_.insert(notices_.end(), run.begin(), run.end());
                  },
                  [this](std::string_view url) {
                    offered_.emplace_back(url);
                    return url.starts_with("http://");
                  }}) {}

  OutputWatcher watcher_;
  std::vector<std::string> notices_;
  std::vector<std::string> offered_;
};

TEST_F(Watcher, ForwardsNotifyLinesBeforeAndAfterTheOfficeIsShown) {
  watcher_.on_output(kNotify + "{\"run\":1}\r\n");
  // A marker counts only at the start of a line, so this gives no notice.
  watcher_.on_output("noise " + kNotify + "{\"not\":\"at the start\"}\n");
  watcher_.on_output(std::string(kNotifyMarker.substr(0, 15)) + "\n");  // One byte short.
  watcher_.on_output(kOffice + "http://127.0.0.1:4100/\n");
  ASSERT_TRUE(watcher_.ready());
  // One chunk can carry several notices, and its end also ends a line: run 3 has no line break,
  // yet the next chunk starts a notice of its own, which is empty.
  watcher_.on_output("a\n" + kNotify + "{\"run\":2}\r\nb\n" + kNotify + "{\"run\":3}");
  watcher_.on_output(kNotify);
  EXPECT_THAT(notices_, ElementsAre("{\"run\":1}", "{\"run\":2}", "{\"run\":3}", ""));
}

TEST_F(Watcher, IgnoresAnAnnouncementThatIsNotAUrlAndTakesALaterOne) {
  watcher_.on_output("booting\n");
  watcher_.on_output(kOffice + "starting soon\n");
  EXPECT_FALSE(watcher_.ready());
  // The spaces, the tab and the line ending around the URL are trimmed before it is offered.
  // "listening" shares the chunk with the marker, so it stays out of the tail too.
  watcher_.on_output("listening\n" + kOffice + " \thttp://127.0.0.1:4100/ \r\n");
  EXPECT_TRUE(watcher_.ready());
  EXPECT_THAT(offered_, ElementsAre("starting soon", "http://127.0.0.1:4100/"));
  // Chunks with a marker never enter the tail, accepted or not.
  EXPECT_EQ(watcher_.tail(), "booting\n");
}

TEST_F(Watcher, AfterTheOfficeIsShownAMarkerIsOrdinaryOutput) {
  watcher_.on_output(kOffice + "http://127.0.0.1:4100/\n");
  // Once ready, the watcher does not offer a second URL; the line goes into the tail like other
  // output.
  watcher_.on_output(kOffice + "http://127.0.0.1:9999/\n");
  EXPECT_THAT(offered_, ElementsAre("http://127.0.0.1:4100/"));
  EXPECT_EQ(watcher_.tail(), kOffice + "http://127.0.0.1:9999/\n");
}

// 10 000 bytes in chunks of 150, each chunk distinct.
std::vector<std::string> ten_thousand_bytes() {
  std::vector<std::string> chunks;
  // Each chunk is 149 characters and a line break. The loop stops at the first total of at least
  // 10000, which is 67 chunks or 10050 bytes.
  for (int i = 0; chunks.size() * 150 < 10000; ++i) {
    std::string chunk = "line " + std::to_string(i) + " ";
    chunk.resize(149, '.');
    chunks.push_back(chunk + "\n");
  }
  return chunks;
}

TEST_F(Watcher, BeforeTheOfficeIsShownTheTailKeepsTheStartUpOutput) {
  std::string expected;
  for (const auto& chunk : ten_thousand_bytes()) {
    // The size is compared before the chunk is added, so a chunk is kept whole or not at all: at
    // 3900 bytes the 27th still goes in, and at 4050 nothing more does.
    if (expected.size() < kTailLimit) expected += chunk;
    watcher_.on_output(chunk);
  }
  EXPECT_EQ(watcher_.tail(), expected);
  EXPECT_EQ(watcher_.tail().size(), 4050u);  // 27 chunks: the first to cross 4000 is kept.
  EXPECT_TRUE(watcher_.tail().starts_with("line 0 "));
}

TEST_F(Watcher, AfterTheOfficeIsShownTheTailKeepsTheLastOutput) {
  watcher_.on_output("booting\n");
  watcher_.on_output(kOffice + "http://127.0.0.1:4100/\n");
  std::string all = "booting\n";
  for (const auto& chunk : ten_thousand_bytes()) {
    watcher_.on_output(chunk);
    all += chunk;
    // Checked after each chunk, because the tail is cut back as output arrives and must not pass
    // the limit in between.
    ASSERT_LE(watcher_.tail().size(), kTailLimit);
  }
  EXPECT_GE(watcher_.tail().size(), kTailKeep);
  // The tail is an unbroken end of the output, with the chunk that held the announcement left out.
  EXPECT_TRUE(all.ends_with(watcher_.tail()));
}

TEST_F(Watcher, CutsTheTailAtACharacterBoundary) {
  watcher_.on_output(kOffice + "http://127.0.0.1:4100/\n");
  // 4003 bytes: the cut at byte 1003 falls after the first byte of an arrow.
  std::string arrows;
  // 1334 arrows of three bytes and the "x" make 4003. Keeping 3000 would cut at byte 1003, inside
  // the arrow at 1002 to 1004, so the cut moves forward to 1005 and 2998 bytes remain.
  for (int i = 0; i < 1334; ++i) arrows += "\xE2\x86\x92";
  watcher_.on_output(arrows + "x");
  EXPECT_EQ(watcher_.tail().size(), 2998u);
  EXPECT_TRUE(watcher_.tail().starts_with("\xE2\x86\x92"));
  EXPECT_EQ(decode_utf8(watcher_.tail()), watcher_.tail());
}

TEST(WatcherRuns, ARunOfLinesEndsAsTheSameOutputDecodedWholeWould) {
  // Runs longer than the tail are decoded only where they are used; the
  // tail and the notices must still be those of the whole run decoded.
  // Invalid bytes, split characters and notify lines fall at every distance
  // from where the tail is cut.
  const std::string pieces[] = {
      "a",        "\n",       "\xC3\xA9",           "\xE2\x86\x92",
      "\xFF",     "\xE2\x86", "\xF0\x9F\x98",       "\xF0\x9F\x98\x80",
      "\x80\x80", "\r\n",     kNotify + "n\xFF!\n", kNotify + "\xE2\x86\x92 ok\n"};
  // The fixed seed gives the same runs each time, so a failure can be repeated.
  std::mt19937 rng(11);
  std::vector<std::string> fast_notices, whole_notices;
  OutputWatcher fast({[&](std::span<const std::string_view> run) {
                        fast_notices.insert(fast_notices.end(), run.begin(), run.end());
                      },
                      [](std::string_view) { return true; }});
  OutputWatcher whole({[&](std::span<const std::string_view> run) {
                         whole_notices.insert(whole_notices.end(), run.begin(), run.end());
                       },
                       [](std::string_view) { return true; }});
  // Both watchers must be ready first, since only then does the tail keep the end of the output
  // and get cut.
  fast.on_lines(kOffice + "http://127.0.0.1:4100/\n");
  whole.on_output(kOffice + "http://127.0.0.1:4100/\n");
  // In the runs built next, kTailKeep - k bytes follow the piece, so the last kTailKeep bytes
  // begin k bytes before the piece's end: k = 0 cuts just behind it and k = its size just in
  // front. The 2000 leading bytes take the run past the limit, which forces a cut.
  std::vector<std::string> runs;
  // Each piece with the tail's cut falling inside it, at each of its bytes.
  for (const auto& piece : pieces)
    for (std::size_t k = 0; k <= piece.size(); ++k)
      runs.push_back(std::string(2000, 'a') + piece + std::string(kTailKeep - k, 'b'));
  for (int round = 0; round < 300; ++round) {
    std::string run;
    // Lengths start at 2900, so some runs fit within the limit and others go well past it.
    const std::size_t length = 2900 + rng() % 6000;
    while (run.size() < length) run += pieces[rng() % std::size(pieces)];
    runs.push_back(run);
  }
  // The watchers are not reset between runs, so what one run leaves in the tail is carried into
  // the next.
  for (const auto& run : runs) {
    fast.on_lines(run);
    whole.on_output(run);
    ASSERT_EQ(fast.tail(), whole.tail()) << run.substr(run.size() - kTailKeep - 8, 16);
  }
  EXPECT_EQ(fast_notices, whole_notices);
  // Guards against the comparison above passing because hardly any notices were produced.
  EXPECT_GT(fast_notices.size(), 300u);
}

TEST_F(Watcher, DecodesOutputBeforeKeepingIt) {
  watcher_.on_output("bad \xFF byte\n");
  EXPECT_EQ(watcher_.tail(), "bad " + kFffd + " byte\n");
}

TEST(ExitPage, SaysWhetherTheOfficeEverCameUpAndHowTheEngineEnded) {
  // The first argument, whether the office was ever shown, picks the title; the exit code or the
  // signal picks the wording of the detail.
  ExitPage never = exit_page(false, 1, std::nullopt, "Error: port in use\n", std::nullopt);
  EXPECT_EQ(never.title, "The office could not start.");
  EXPECT_EQ(never.detail, "The engine ended with code 1.");
  EXPECT_EQ(never.output, "Error: port in use\n");

  ExitPage later = exit_page(true, std::nullopt, 9, "last words", "~/.tavo/office-crash.log");
  // With a log path the detail gains a second line naming it; the output is passed on unchanged.
  EXPECT_EQ(later.title, "The office stopped. Quit and open the app again.");
  EXPECT_EQ(later.detail,
            "The engine was stopped by signal 9 (killed).\nDetails: ~/.tavo/office-crash.log");
  EXPECT_EQ(later.output, "last words");

  // No log is named when the engine wrote none.
  EXPECT_EQ(exit_page(true, 0, std::nullopt, "", std::nullopt).detail,
            "The engine ended with code 0.");
}

TEST(ExitPage, SaysHowTheEngineEndedInWords) {
  EXPECT_EQ(ended_how(3, std::nullopt), "ended with code 3");
  EXPECT_EQ(ended_how(std::nullopt, 15), "was stopped by signal 15 (terminated)");
  EXPECT_EQ(ended_how(std::nullopt, 11), "was stopped by signal 11 (memory fault)");
  // A signal without a known description is given by number alone, and with neither code nor
  // signal only "ended" is left.
  EXPECT_EQ(ended_how(std::nullopt, 40), "was stopped by signal 40");
  EXPECT_EQ(ended_how(std::nullopt, std::nullopt), "ended");
}

TEST(ExitPage, LeavesTheMarkerLinesOutOfTheOutput) {
  const std::string notify = std::string(kNotifyMarker) + "{\"kind\":\"done\"}\n";
  const std::string office = std::string(kOfficeMarker) + "http://127.0.0.1:5/\r\n";
  // A marker line goes together with its whole line ending, here a carriage return and a line
  // feed, so no blank line stays behind. A marker in mid-line is kept as ordinary text.
  EXPECT_EQ(without_marker_lines("first\n" + notify + "second " + std::string(kNotifyMarker) +
                                 "kept\n" + office + notify + "last"),
            "first\nsecond " + std::string(kNotifyMarker) + "kept\nlast");
  EXPECT_EQ(without_marker_lines(notify), "");
}

}  // namespace
}  // namespace tavo
