// The office's permission rules: which page may call which command, from the
// configuration's capabilities and the shell's commands.

#include <gtest/gtest.h>

#include "config/permissions.hpp"
#include "framework/core/ipc/ipc.hpp"
#include "shell/commands.hpp"

namespace {

// One call as the permission check sees it: the label of the calling webview, the origin of its
// page and the command, with the expected answer. The last field has a default, so a row names it
// only when the announced origin differs.
struct Access {
  // Becomes part of the test's name, so it must be unique in the table and use only letters,
  // digits and underscores.
  const char* name;
  const char* webview;
  const char* origin;
  const char* command;
  bool allowed;
  // The announced office origin; most rows call from it.
  const char* trusted = "http://127.0.0.1:5173";
};

// The table's cases register under "Cases/OfficeRules", so the plain tests below can share the
// suite name without clashing with this fixture.
class OfficeRules : public testing::TestWithParam<Access> {};

TEST_P(OfficeRules, DecideWhoMayCallWhat) {
  const auto& a = GetParam();
  // Uses the real configuration and command lists, so a change to either can turn a row over.
  EXPECT_EQ(
      tavo::fw::permitted(tavo::config::capabilities(tavo::command_names()),
                          tavo::fw::core_commands(), a.webview, a.origin, a.command, a.trusted),
      a.allowed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OfficeRules,
    testing::Values(
        Access{"office_page", "main", "http://127.0.0.1:5173", "browser_show", true},
        Access{"office_page_any_port", "main", "http://127.0.0.1:1", "update_state", true,
               "http://127.0.0.1:1"},
        Access{"other_port_of_the_loopback", "main", "http://127.0.0.1:5174", "browser_cookies",
               false},
        Access{"before_the_announcement", "main", "http://127.0.0.1:5173", "browser_show", false,
               ""},
        Access{"splash_before_the_announcement", "main", "tavo://localhost", "browser_show", true,
               ""},
        Access{"trusted_but_outside_the_rule", "main", "http://localhost:5173", "browser_show",
               false, "http://localhost:5173"},
        Access{"trusted_with_a_path_is_no_origin", "main", "http://127.0.0.1:5173", "browser_show",
               false, "http://127.0.0.1:5173/"},
        Access{"splash_page", "main", "tavo://localhost", "browser_show", true},
        Access{"localhost_name", "main", "http://localhost:5173", "browser_show", false},
        Access{"https", "main", "https://127.0.0.1:5173", "browser_show", false},
        Access{"other_loopback", "main", "http://127.0.0.2:5173", "browser_show", false},
        Access{"opaque_origin", "main", "null", "update_state", false},
        Access{"no_origin", "main", "", "update_state", false},
        Access{"origin_with_userinfo", "main", "http://x@127.0.0.1:5173", "update_state", false},
        Access{"uppercase_spelling", "main", "HTTP://127.0.0.1:5173", "update_state", false},
        Access{"browser_tab", "pv-0123abcd-1", "http://127.0.0.1:5173", "update_state", false},
        Access{"popup", "popup-0", "http://127.0.0.1:5173", "update_state", false},
        Access{"plugin_command", "main", "http://127.0.0.1:5173", "plugin:notification|notify",
               false},
        Access{"office_may_drag", "main", "http://127.0.0.1:5173", "core:window|start_dragging",
               true},
        Access{"office_may_set_badge", "main", "http://127.0.0.1:5173",
               "core:window|set_badge_count", true},
        Access{"office_may_toggle_maximise", "main", "http://127.0.0.1:5173",
               "core:window|toggle_maximize", true},
        Access{"office_may_not_read_title", "main", "http://127.0.0.1:5173", "core:window|title",
               false},
        Access{"splash_may_read_title", "main", "tavo://localhost", "core:window|title", true},
        Access{"wrong_case", "main", "http://127.0.0.1:5173", "Update_state", false}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(OfficeRules, NamesOnlyTheShellsCommandsAndTheFrameworksOwn) {
  auto caps = tavo::config::capabilities(tavo::command_names());
  // This lookup takes no webview and no origin: it tells whether a name is a command at all, not
  // who may call it.
  EXPECT_TRUE(tavo::fw::known_command(caps, tavo::fw::core_commands(), "browser_close_tab"));
  EXPECT_TRUE(tavo::fw::known_command(caps, tavo::fw::core_commands(), "core:window|title"));
  EXPECT_FALSE(tavo::fw::known_command(caps, tavo::fw::core_commands(), "Browser_close_tab"));
  // A permission's name is the command's with underscores turned into hyphens and the verb put in
  // front.
  EXPECT_EQ(tavo::fw::allow_permission("browser_close_tab"), "allow-browser-close-tab");
  EXPECT_EQ(tavo::fw::deny_permission("update_state"), "deny-update-state");
}

// A framework name outside the table is nobody's command: neither
// "core:default" nor a permission spelt after its name reaches it, while the
// default set still reaches the table's own queries.
TEST(OfficeRules, FrameworkNamesOutsideTheTableAreRefused) {
  // Open to any webview label and to local pages, so the refusals below can come only from the
  // command and its permissions, not from the caller.
  std::vector<tavo::fw::Capability> caps = {
      {.identifier = "all",
       .webviews = {"*"},
       .local = true,
       .remote_urls = {},
       .permissions = {"core:default", "core:window:allow-close", "allow-core:window|close"}}};
  const auto core = tavo::fw::core_commands();
  EXPECT_FALSE(tavo::fw::known_command(caps, core, "core:window|close"));
  EXPECT_FALSE(
      tavo::fw::permitted(caps, core, "main", "tavo://localhost", "core:window|close", ""));
  EXPECT_TRUE(tavo::fw::permitted(caps, core, "main", "tavo://localhost", "core:window|title", ""));
  // This command is in the table, as the office page may call it under the shipped rules, but the
  // default set does not include it; it needs a grant of its own.
  EXPECT_FALSE(tavo::fw::permitted(caps, core, "main", "tavo://localhost",
                                   "core:window|start_dragging", ""));
}

TEST(OfficeRules, ADenyWins) {
  auto caps = tavo::config::capabilities(tavo::command_names());
  // The entry is added to the shipped permissions, so the grant for the same command stays in
  // place and the deny has to override it. The index needs a list of at least two capabilities.
  caps[1].permissions.push_back("deny-update-state");
  EXPECT_FALSE(tavo::fw::permitted(caps, tavo::fw::core_commands(), "main", "http://127.0.0.1:9",
                                   "update_state", "http://127.0.0.1:9"));
  // The same caller keeps its other commands, which shows that the deny reaches only the one it
  // names.
  EXPECT_TRUE(tavo::fw::permitted(caps, tavo::fw::core_commands(), "main", "http://127.0.0.1:9",
                                  "update_check", "http://127.0.0.1:9"));
}

}  // namespace
