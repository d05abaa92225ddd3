#include "shell/login_path.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace tavo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct ParseCase {
  std::string name;
  std::string output;
  std::optional<std::string> path;
};

class ParseLoginPath : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseLoginPath, TakesTheTextBetweenTheMarkers) {
  EXPECT_EQ(parse_login_path(GetParam().output), GetParam().path);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseLoginPath,
    ::testing::Values(
        ParseCase{"Plain", "__TAVO_PATH__/usr/bin:/bin__END__", "/usr/bin:/bin"},
        ParseCase{"Banners", "Welcome!\n$ __TAVO_PATH__/a:/b__END__\nlogout\n", "/a:/b"},
        ParseCase{"NotTrimmed", "__TAVO_PATH__ /a b \n__END__", " /a b \n"},
        ParseCase{"FirstPairWins", "__TAVO_PATH__/1__END____TAVO_PATH__/2__END__", "/1"},
        ParseCase{"EndBeforeStartIgnored", "__END__ __TAVO_PATH__/a__END__", "/a"},
        ParseCase{"Empty", "__TAVO_PATH____END__", std::nullopt},
        ParseCase{"NoStart", "/usr/bin__END__", std::nullopt},
        ParseCase{"NoEnd", "__TAVO_PATH__/usr/bin", std::nullopt},
        ParseCase{"NothingAtAll", "", std::nullopt}),
    [](const auto& test) { return test.param.name; });

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// A temporary directory with a fake login shell in it, named by SHELL for the
// length of the test, and a data directory that does not exist yet.
class LoginShell : public ::testing::Test {
 protected:
  LoginShell() {
    std::string pattern = (fs::temp_directory_path() / "tavo-login-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    data_dir_ = root_ / "data" / "org.example";
    if (const char* shell = ::getenv("SHELL")) saved_shell_ = shell;
  }
  ~LoginShell() override {
    // The shell's job ends before the directory it may write to goes.
    runtime_.reset();
    if (saved_shell_)
      ::setenv("SHELL", saved_shell_->c_str(), 1);
    else
      ::unsetenv("SHELL");
    fs::remove_all(root_);
  }

  // Writes a shell script that stands in for the login shell. It gets the
  // real arguments, so running "$2" with sh prints the markers.
  void use_shell(const std::string& body) {
    fs::path shell = root_ / "fake-shell";
    std::ofstream(shell) << "#!/bin/sh\n" << body;
    fs::permissions(shell, fs::perms::owner_all);
    ::setenv("SHELL", shell.c_str(), 1);
  }

  void put_cache(const std::string& content) {
    fs::create_directories(data_dir_);
    std::ofstream(cache()) << content;
  }

  fs::path cache() const { return data_dir_ / "login-path"; }

  std::unique_ptr<fw::Runtime> runtime_ = std::make_unique<fw::Runtime>();
  fs::path root_;
  fs::path data_dir_;
  std::optional<std::string> saved_shell_;
};

TEST_F(LoginShell, ReturnsThePathBetweenBannersAndCachesIt) {
  use_shell(
      "[ \"$1\" = -ilc ] || exit 1\n"
      "echo 'Last login: today'\n"
      "echo 'some warning' >&2\n"
      "PATH=/opt/tools/bin:/usr/bin /bin/sh -c \"$2\"\n"
      "echo '% logout'\n");
  EXPECT_EQ(login_path(*runtime_, data_dir_), "/opt/tools/bin:/usr/bin");
  EXPECT_EQ(read_file(cache()), "/opt/tools/bin:/usr/bin");
}

TEST_F(LoginShell, WorksWithoutADataDirectory) {
  use_shell("PATH=/x:/y /bin/sh -c \"$2\"\n");
  EXPECT_EQ(login_path(*runtime_, std::nullopt), "/x:/y");
  EXPECT_FALSE(fs::exists(data_dir_));
}

struct NoAnswerCase {
  std::string name;
  std::string shell_body;
};

class LoginShellWithoutAnswer : public LoginShell,
                                public ::testing::WithParamInterface<NoAnswerCase> {};

TEST_P(LoginShellWithoutAnswer, FallsBackToTheCacheAndLeavesIt) {
  put_cache("/cached/bin:/bin\n");
  use_shell(GetParam().shell_body);
  EXPECT_EQ(login_path(*runtime_, data_dir_), "/cached/bin:/bin\n");
  EXPECT_EQ(read_file(cache()), "/cached/bin:/bin\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, LoginShellWithoutAnswer,
                         ::testing::Values(NoAnswerCase{"EmptyPath", "PATH= /bin/sh -c \"$2\"\n"},
                                           NoAnswerCase{"NoMarkers", "echo 'no markers here'\n"},
                                           NoAnswerCase{"InvalidUtf8",
                                                        "printf '__TAVO_PATH__/a\\377b__END__'\n"},
                                           NoAnswerCase{"ShellFails", "exit 1\n"}),
                         [](const auto& test) { return test.param.name; });

TEST_F(LoginShell, BlankCacheIsNotUsed) {
  put_cache(" \n\t ");
  use_shell("exit 0\n");
  EXPECT_EQ(login_path(*runtime_, data_dir_), std::nullopt);
}

// One environment string may hold 128 KiB, "PATH=" and the final NUL
// included; the longest PATH that can still be passed is used and kept, one
// byte more is neither.
TEST_F(LoginShell, APathTooLongToPassIsNeitherUsedNorKept) {
  const std::string longest(128 * 1024 - 6, 'a'), too_long(128 * 1024 - 5, 'a');
  put_cache(too_long);
  use_shell("exit 0\n");
  EXPECT_EQ(login_path(*runtime_, data_dir_), std::nullopt);

  use_shell("printf '__TAVO_PATH__%s__END__' \"$(printf '%*s' " + std::to_string(too_long.size()) +
            " '' | tr ' ' a)\"\n");
  EXPECT_EQ(login_path(*runtime_, data_dir_), std::nullopt);
  EXPECT_EQ(read_file(cache()), too_long);  // left for a capture that can be passed

  use_shell("printf '__TAVO_PATH__%s__END__' \"$(printf '%*s' " + std::to_string(longest.size()) +
            " '' | tr ' ' a)\"\n");
  EXPECT_EQ(login_path(*runtime_, data_dir_), longest);
  EXPECT_EQ(read_file(cache()), longest);
}

TEST_F(LoginShell, ShellThatCannotStartGivesNothingAndTheCacheIsNotRead) {
  put_cache("/cached/bin");
  ::setenv("SHELL", (root_ / "no-such-shell").c_str(), 1);
  EXPECT_EQ(login_path(*runtime_, data_dir_), std::nullopt);
}

TEST_F(LoginShell, WithoutShellTheDefaultShellIsUsed) {
  if (fs::exists("/bin/zsh")) GTEST_SKIP() << "the default shell is installed here";
  // Without /bin/zsh the default cannot start, which shows in the cache not
  // being read; a fallback to any other shell would have answered.
  put_cache("/cached/bin");
  ::unsetenv("SHELL");
  EXPECT_EQ(login_path(*runtime_, data_dir_), std::nullopt);
}

TEST_F(LoginShell, LateAnswerServesTheNextLaunch) {
  put_cache("/old/bin");
  use_shell("sleep 8\nPATH=/new/bin /bin/sh -c \"$2\"\n");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(login_path(*runtime_, data_dir_), "/old/bin");
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 4900ms);
  EXPECT_LT(waited, 7s);

  const auto deadline = started + 15s;
  while (read_file(cache()) != "/new/bin" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(read_file(cache()), "/new/bin");
}

// What the program gives the login shell: LateAnswerServesTheNextLaunch
// shows the answer wait at work with these defaults, and the test below the
// lifetime, shortened so that it does not take a minute.
TEST(LoginShellTimes, TheShellHasFiveSecondsToAnswerAndAMinuteToLive) {
  EXPECT_EQ(LoginShellTimes{}.answer_wait, 5s);
  EXPECT_EQ(LoginShellTimes{}.lifetime, 60s);
}

TEST_F(LoginShell, ShellThatNeverExitsIsKilledAtTheEndOfItsLifetime) {
  put_cache("/old/bin");
  const fs::path pid_file = root_ / "pid";
  use_shell("echo $$ > '" + pid_file.string() + "'\nexec sleep 600\n");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(login_path(*runtime_, data_dir_, {.answer_wait = 500ms, .lifetime = 3s}), "/old/bin");
  auto pid_text = read_file(pid_file);
  ASSERT_TRUE(pid_text);
  const fs::path proc = "/proc/" + std::to_string(std::stoi(*pid_text));

  std::this_thread::sleep_until(started + 2s);
  EXPECT_TRUE(fs::exists(proc)) << "killed too early";
  while (fs::exists(proc) && std::chrono::steady_clock::now() < started + 8s)
    std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(proc)) << "not killed and reaped after its lifetime of 3 s";
  EXPECT_EQ(read_file(cache()), "/old/bin");
}

}  // namespace
}  // namespace tavo
