// The parts of background mode that need no second process: reading the PID
// file, the stage variable, where the files go and how the PID file is
// written.
#include "platform/daemon.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

namespace ferrowyn {
namespace {

namespace fs = std::filesystem;

// The pairs pin a prefix reader: leading white space is skipped, one sign is taken, then digits up
// to the first other character. So "12abc" gives 12 and "0x10" gives 0, while "- 5" fails because
// no digit follows the sign directly.
TEST(BackgroundMode, PIDFileContent) {
  struct Case {
    std::string content;
    // nullopt means no number could be read, or it overflowed int64_t; it stays distinct from a
    // file that really says 0.
    std::optional<int64_t> pid;
  };
  const std::vector<Case> cases = {
      {"1234", 1234},
      {" \t1234 \n", 1234},
      {"1234\r\n", 1234},
      {"12abc", 12},
      {"+7", 7},
      {"-5", -5},  // passes the format check; refused when signalled
      {"0", 0},
      {"9223372036854775807", INT64_MAX},
      {"0x10", 0},
      {"", std::nullopt},
      {" \n", std::nullopt},
      {"abc", std::nullopt},
      {"+-5", std::nullopt},
      {"- 5", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parsePIDFileContent(c.content), c.pid) << ::testing::PrintToString(c.content);
}

// Old entries for the variable are dropped wherever they stand, the other entries keep their
// order, and one new entry goes last. In the third row three old entries go, leaving A=1 followed
// by the new value 2.
TEST(BackgroundMode, StageVariableOfTheNextGeneration) {
  using Env = std::vector<std::string>;
  struct Case {
    Env inherited;
    Env next;  // withStage(inherited, "2")
  };
  const std::vector<Case> cases = {
      {{}, {"FERROWYN_DAEMON=2"}},
      {{"PATH=/bin", "FERROWYN_DAEMON=1"}, {"PATH=/bin", "FERROWYN_DAEMON=2"}},
      {{"FERROWYN_DAEMON=x", "A=1", "FERROWYN_DAEMON=", "FERROWYN_DAEMON=2"}, {"A=1", "FERROWYN_DAEMON=2"}},
      {{"FERROWYN_DAEMONS=1", "MY_FERROWYN_DAEMON=1"},
       {"FERROWYN_DAEMONS=1", "MY_FERROWYN_DAEMON=1", "FERROWYN_DAEMON=2"}},
  };
  for (const auto& c : cases) {
    const Env next = withStage(c.inherited, kBackgroundStage);
    EXPECT_EQ(next, c.next) << ::testing::PrintToString(c.inherited);
    EXPECT_EQ(stageOf(next), "2");
  }

  // The process that gets an environment reads the first entry.
  EXPECT_EQ(stageOf({"FERROWYN_DAEMON=x", "FERROWYN_DAEMON=2"}), "x");
  // A present but empty value is "", not nullopt, so callers can tell it from an absent variable.
  EXPECT_EQ(stageOf({"FERROWYN_DAEMON="}), "");
  // The name must match from the start of the entry right up to its "=": a longer name, or the
  // same text inside another variable's value, does not count.
  EXPECT_EQ(stageOf({"FERROWYN_DAEMONS=2", "A=FERROWYN_DAEMON=2"}), std::nullopt);
}

// Sets environment variables for one scope and puts the old values back.
class ScopedEnv {
 public:
  // A null value removes the variable.
  void set(const std::string& name, const char* value) {
    // Only the first call for a name saves the old value, so setting it twice in one scope still
    // restores the original. It also means the destructor's calls add nothing to the map it is
    // iterating.
    if (!saved_.contains(name)) {
      const char* old = getenv(name.c_str());
      // The text is copied because the pointer from getenv may not survive the next change to the
      // environment.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
#ifdef _WIN32
    // The C runtime's copy of the environment, which the code reads; an
    // empty value removes the variable there.
    _putenv_s(name.c_str(), value ? value : "");
#else
    // Here an empty value still sets the variable, which lets the table below test "" and nullptr
    // separately.
    if (value)
      setenv(name.c_str(), value, 1);
    else
      unsetenv(name.c_str());
#endif
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) set(name, value ? value->c_str() : nullptr);
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

#ifdef _WIN32

// Empty and absent are the same on Windows, where an empty value removes
// the variable.
TEST(BackgroundMode, FilePathsFollowTheEnvironment) {
  struct Case {
    const char *temp, *tmp, *pidFile;
    std::string logPath, pidPath;
  };
  // TEMP wins over TMP, and C:\Temp is the last resort. Doubled separators and "." parts are
  // folded away, but the default PID path stays under /tmp.
  const std::vector<Case> cases = {
      {"C:\\a", "C:\\b", nullptr, "C:\\a\\ferrowyn-client.log", "/tmp/ferrowyn-client.pid"},
      {nullptr, "D:\\b\\", "Z:\\x\\y.pid", "D:\\b\\ferrowyn-client.log", "Z:\\x\\y.pid"},
      {"C:\\a\\\\b\\.\\", nullptr, nullptr, "C:\\a\\b\\ferrowyn-client.log", "/tmp/ferrowyn-client.pid"},
      {nullptr, nullptr, nullptr, "C:\\Temp\\ferrowyn-client.log", "/tmp/ferrowyn-client.pid"},
  };
  for (const auto& c : cases) {
    // Made anew for each row, so the old environment is back before the next row starts.
    ScopedEnv env;
    env.set("TEMP", c.temp);
    env.set("TMP", c.tmp);
    env.set("FERROWYN_PID_FILE", c.pidFile);
    EXPECT_EQ(platform::daemonLogPath(), c.logPath);
    EXPECT_EQ(pidFilePath(), c.pidPath);
  }
}

#else

TEST(BackgroundMode, FilePathsFollowTheEnvironment) {
  struct Case {
    const char *temp, *tmp, *tmpdir, *pidFile;
    std::string logPath, pidPath;
  };
  // The log directory is the first non-empty one of TEMP, TMP and TMPDIR, else /tmp. In the second
  // row TEMP is "" and so /b is taken; an empty PID file variable likewise falls back to the
  // default path.
  const std::vector<Case> cases = {
      {"/a", "/b", "/c", nullptr, "/a/ferrowyn-client.log", "/tmp/ferrowyn-client.pid"},
      {"", "/b", "/c", "", "/b/ferrowyn-client.log", "/tmp/ferrowyn-client.pid"},
      {nullptr, "", "/c/", "/x/y.pid", "/c/ferrowyn-client.log", "/x/y.pid"},
      {"/a//b/./", nullptr, nullptr, nullptr, "/a/b/ferrowyn-client.log", "/tmp/ferrowyn-client.pid"},
      {nullptr, nullptr, nullptr, nullptr, "/tmp/ferrowyn-client.log", "/tmp/ferrowyn-client.pid"},
  };
  for (const auto& c : cases) {
    // Each row sets all four variables, null ones included, so values from the machine running the
    // test cannot leak in.
    ScopedEnv env;
    env.set("TEMP", c.temp);
    env.set("TMP", c.tmp);
    env.set("TMPDIR", c.tmpdir);
    env.set("FERROWYN_PID_FILE", c.pidFile);
    EXPECT_EQ(platform::daemonLogPath(), c.logPath);
    EXPECT_EQ(pidFilePath(), c.pidPath);
  }
}

// A file that cannot be opened reads as "".
std::string readWhole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(BackgroundMode, PIDFileIsReplacedNeverWrittenThroughALink) {
  enum class Before { nothing, longerFile, linkToFile, danglingLink };
  for (const Before before : {Before::nothing, Before::longerFile, Before::linkToFile, Before::danglingLink}) {
    SCOPED_TRACE(static_cast<int>(before));
    std::string dirTemplate = (fs::temp_directory_path() / "ferrowyn-pidfile-XXXXXX").string();
    // mkdtemp replaces the X's in place, so the path below must be built from the string after
    // this call.
    ASSERT_NE(mkdtemp(dirTemplate.data()), nullptr);
    const fs::path dir = dirTemplate;
    const fs::path pidFile = dir / "ferrowyn-client.pid";
    const fs::path victim = dir / "victim";
    switch (before) {
      case Before::nothing:
        break;
      case Before::longerFile:
        // Longer than the new content on purpose: overwriting without truncation would leave
        // "423456789". The temporary stream closes at the end of the statement, so the text is on
        // disk before the replacement.
        std::ofstream(pidFile) << "123456789";
        break;
      case Before::linkToFile:
        std::ofstream(victim) << "keep";
        fs::create_symlink(victim, pidFile);
        break;
      case Before::danglingLink:
        fs::create_symlink(victim, pidFile);
        break;
    }

    // An Error is true when it holds a failure, so false here means success.
    EXPECT_FALSE(platform::replaceFile(pidFile.string(), "42"));

    EXPECT_FALSE(fs::is_symlink(pidFile));
    EXPECT_EQ(readWhole(pidFile), "42");
    struct stat st {};
    ASSERT_EQ(stat(pidFile.c_str(), &st), 0);
    // The mask also covers the setuid, setgid and sticky bits, so the mode must be exactly 0644.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    if (before == Before::linkToFile) {
      EXPECT_EQ(readWhole(victim), "keep");
    }
    if (before == Before::danglingLink) {
      // Writing through the dangling link would have created its target.
      EXPECT_FALSE(fs::exists(victim));
    }
    // No temporary file is left beside it.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
    // Only the linkToFile case has the victim beside the PID file; in the danglingLink case the
    // victim never existed.
    EXPECT_EQ(entries, before == Before::linkToFile ? 2u : 1u);
    fs::remove_all(dir);
  }

  // A missing directory is reported with the system's own error text.
  const Error err = platform::replaceFile("/nonexistent-ferrowyn-dir/ferrowyn-client.pid", "42");
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("No such file or directory"), std::string::npos) << err.text();
}

#endif

}  // namespace
}  // namespace ferrowyn
