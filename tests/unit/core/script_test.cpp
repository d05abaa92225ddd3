/*
 * Checks that json_literal turns text into a quoted string that serves both as JSON and as
 * JavaScript source, and that guarded_call builds a call that runs only when its function exists.
 * Each LiteralCase goes through two tests: one compares the literal byte for byte, the other
 * pastes it into a node program and compares what the engine read back. The second is skipped
 * where node cannot be executed, so the exact comparison has to stand on its own there.
 */
#include "framework/core/text/script.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "framework/core/process/process.hpp"

namespace tavo::fw {
namespace {

using namespace std::chrono_literals;

struct LiteralCase {
  std::string name;
  std::string text;
  std::string literal;
  // What JavaScript reads back: the text itself unless it was invalid UTF-8.
  std::string read_back;
};

class JsonLiteral : public ::testing::TestWithParam<LiteralCase> {};

TEST_P(JsonLiteral, EscapesForJsonAndJavaScript) {
  EXPECT_EQ(json_literal(GetParam().text), GetParam().literal);
}

// The whole stdout of a short node program, as bytes.
std::optional<std::string> run_node(const std::string& program) {
  auto spawned = process::spawn(process::Command{"/usr/bin/node", {"-e", program}, {}, {}});
  if (!spawned) return std::nullopt;
  spawned->child.close_stdin();
  std::string out;
  // The 20 seconds apply to each event, not to the whole run. The loop ends when a receive comes
  // back empty, and a nonzero exit code discards the output gathered so far.
  while (auto event = spawned->events->recv_for(20s)) {
    if (event->kind == process::Event::Kind::stdout_line) out += event->bytes;
    if (event->kind == process::Event::Kind::terminated && event->code != 0) return std::nullopt;
  }
  return out;
}

std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // The bytes must be unsigned: a negative char would give a negative index after the shift. 0xEF
  // becomes 14 and 15, so "ef".
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

TEST_P(JsonLiteral, JavaScriptReadsBackTheText) {
  if (::access("/usr/bin/node", X_OK) != 0) GTEST_SKIP() << "no JavaScript engine here";
  // The literal goes into the program as source text, exactly as the shell
  // puts it into page scripts.
  auto out = run_node("process.stdout.write(Buffer.from(" + json_literal(GetParam().text) +
                      ", 'utf8').toString('hex'))");
  ASSERT_TRUE(out);
  // Comparing hex keeps NUL and control bytes intact on the way through stdout and readable in a
  // failure message.
  EXPECT_EQ(*out, hex(GetParam().read_back));
}

// U+FFFD in UTF-8, the replacement character that stands in for invalid input.
const std::string kFffd = "\xEF\xBF\xBD";

// Some strings are split because a \x escape takes every hex digit that follows: "\xFF" next to
// "b" would otherwise read as one escape. An incomplete but well-begun sequence (E2 82) becomes
// one replacement character, while the encoded surrogate ED A0 80 becomes three, as ED may not be
// followed by A0 and the other two bytes cannot start a character. U+2028 and U+2029 are escaped
// because older JavaScript engines end a line at them inside a string.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonLiteral,
    ::testing::Values(
        LiteralCase{"Plain", "town", "\"town\"", "town"}, LiteralCase{"Empty", "", "\"\"", ""},
        LiteralCase{"Quotes", "say \"hi\" 'there'", R"("say \"hi\" 'there'")",
                    "say \"hi\" 'there'"},
        LiteralCase{"Backslashes", R"(C:\dir\n)", R"("C:\\dir\\n")", R"(C:\dir\n)"},
        LiteralCase{"LineBreaksAndTabs", "a\nb\r\tc", R"("a\nb\r\tc")", "a\nb\r\tc"},
        LiteralCase{"ControlCharacters", "\x01\x1f\x7f", "\"\\u0001\\u001f\x7f\"", "\x01\x1f\x7f"},
        LiteralCase{"Nul", std::string("a\0b", 3), R"("a\u0000b")", std::string("a\0b", 3)},
        LiteralCase{"Markup", "</script><b>&amp;", "\"</script><b>&amp;\"", "</script><b>&amp;"},
        LiteralCase{"NonAsciiKept", "Z\xC3\xBCrich \xE2\x86\x92 \xF0\x9F\x98\x80",
                    "\"Z\xC3\xBCrich \xE2\x86\x92 \xF0\x9F\x98\x80\"",
                    "Z\xC3\xBCrich \xE2\x86\x92 \xF0\x9F\x98\x80"},
        LiteralCase{"LineAndParagraphSeparators",
                    "a\xE2\x80\xA8"
                    "b\xE2\x80\xA9",
                    R"("a\u2028b\u2029")",
                    "a\xE2\x80\xA8"
                    "b\xE2\x80\xA9"},
        LiteralCase{"InvalidByte",
                    "a\xFF"
                    "b",
                    "\"a" + kFffd + "b\"", "a" + kFffd + "b"},
        LiteralCase{"TruncatedSequence",
                    "\xE2\x82"
                    "A",
                    "\"" + kFffd + "A\"", kFffd + "A"},
        LiteralCase{"EncodedSurrogate", "\xED\xA0\x80", "\"" + kFffd + kFffd + kFffd + "\"",
                    kFffd + kFffd + kFffd}),
    [](const auto& test) { return test.param.name; });

// A missing property of window is undefined, so && stops before the call. The argument is inserted
// as it stands, so the caller must pass finished JSON, be it a string or an object.
TEST(GuardedCall, GuardsTheCallByTheFunctionsOwnName) {
  EXPECT_EQ(guarded_call("window.tavoMenu", json_literal("town")),
            "window.tavoMenu && window.tavoMenu(\"town\")");
  EXPECT_EQ(guarded_call("window.tavoOpen", R"({"desk":"a"})"),
            R"(window.tavoOpen && window.tavoOpen({"desk":"a"}))");
}

}  // namespace
}  // namespace tavo::fw
