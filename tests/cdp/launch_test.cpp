// What needs no browser: the command line, finding the executable, the
// escaping of the registered script and the reading of target lists.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "cdp/browser_launch.h"
#include "cdp/connection_setup.h"
#include "cdp/page_session.h"

namespace cdp {
namespace {

namespace fs = std::filesystem;

TEST(BrowserArgumentsTest, FixedSwitchesAroundThePortProfileAndHeadless) {
  const std::vector<std::string> windowed = BrowserArguments("/b/chromium", "/p q", 9222, false, false);
  EXPECT_EQ(windowed, (std::vector<std::string>{
                          "/b/chromium", "--remote-debugging-port=9222", "--user-data-dir=/p q",
                          "--disable-backgrounding-occluded-windows", "--disable-renderer-backgrounding",
                          "--no-first-run", "--password-store=basic", "--disable-background-networking",
                          "--disable-component-update", "--disable-sync", "--new-window", "about:blank"}));
  const std::vector<std::string> headless = BrowserArguments("/b/chromium", "/p", 80, true, true);
  EXPECT_EQ(headless[1], "--remote-debugging-port=80");
  EXPECT_EQ(headless[2], "--headless");
  EXPECT_EQ(headless[3], "--user-data-dir=/p");
  EXPECT_NE(std::find(headless.begin(), headless.end(), "--no-sandbox"), headless.end());
  EXPECT_EQ(headless.back(), "about:blank");
}

class FindBrowserTest : public testing::Test {
 protected:
  FindBrowserTest() {
    dir = fs::temp_directory_path() / ("quorvane-find-" + std::to_string(::getpid()));
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    const char* path = std::getenv("PATH");
    savedPath = path != nullptr ? path : "";
    ::setenv("PATH", ((dir / "a").string() + ":" + (dir / "b").string()).c_str(), 1);
  }
  ~FindBrowserTest() override {
    ::setenv("PATH", savedPath.c_str(), 1);
    fs::remove_all(dir);
  }
  std::string Make(const fs::path& path, bool executable) {
    std::ofstream(path) << "#!/bin/sh\n";
    ::chmod(path.c_str(), executable ? 0755 : 0644);
    return path.string();
  }
  fs::path dir;
  std::string savedPath;
};

TEST_F(FindBrowserTest, ConfiguredPathFirstThenThePathInOrder) {
  std::string error;
  EXPECT_EQ(FindBrowserExecutable("", error), "");
  EXPECT_EQ(error,
            "Chromium 系のブラウザーが見つかりませんでした。\n\nPATH に chromium、chromium-browser、google-chrome の"
            "いずれもありません。Chromium（または Google Chrome）をインストールするか、config.ini の [Browser] "
            "ChromeExe にブラウザーの実行ファイルのパス（例: /usr/bin/chromium）を指定してください。");

  Make(dir / "a" / "chromium", false);  // not executable: skipped
  const std::string chrome = Make(dir / "a" / "google-chrome", true);
  EXPECT_EQ(FindBrowserExecutable("", error), chrome);
  const std::string browser = Make(dir / "b" / "chromium-browser", true);
  EXPECT_EQ(FindBrowserExecutable("", error), browser) << "chromium-browser comes before google-chrome";
  EXPECT_TRUE(error.empty());

  const std::string configured = Make(dir / "my browser", true);
  EXPECT_EQ(FindBrowserExecutable(configured, error), configured);
  const std::string missing = (dir / "missing").string();
  EXPECT_EQ(FindBrowserExecutable(missing, error), "");
  EXPECT_EQ(error, "ChromeExe に指定されたファイルが存在しません。\n\n" + missing +
                       "\n\nconfig.ini の [Browser] ChromeExe を確認してください。");
}

// The browser's temporary folder lies where its socket paths fit: the
// runtime folder while there is room below it, else a short folder of the
// user's in /tmp.
TEST(BrowserTempParentTest, TheRuntimeFolderWhileTheSocketPathsFitBelowIt) {
  const std::string fallback = "/tmp/quorvane-" + std::to_string(::getuid());
  // 107 bytes of sun_path, less "/quorvane-browser-XXXXXX" and the browser's tail.
  const std::size_t room = 107 - 24 - kBrowserSocketTailBytes;
  const struct {
    const char* what;
    std::string runtime;
    std::string parent;
  } cases[] = {
      {"a usual runtime folder", "/run/user/1000", "/run/user/1000"},
      {"unset", "", fallback},
      {"as long as fits", "/" + std::string(room - 1, 'r'), "/" + std::string(room - 1, 'r')},
      {"a byte longer", "/" + std::string(room, 'r'), fallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(BrowserTempParent(c.runtime), c.parent);
    const std::string socket = BrowserTempParent(c.runtime) + "/quorvane-browser-XXXXXX" +
                               "/org.chromium.Chromium.XXXXXX/SingletonSocket";
    EXPECT_LE(socket.size(), 107u) << socket;
  }
}

TEST(BrowserFatalMessageTest, TheLastFatalLinesMessage) {
  const struct {
    const char* what;
    std::string output;
    std::string message;
  } cases[] = {
      {"a fatal line among others",
       "/usr/bin/chromium: 9: [: 25274503168: unexpected operator\n"
       "[17834:17834:1215/121144.509896:FATAL:chrome/browser/process_singleton_posix.cc:315] Socket path too long: "
       "/a/b/SingletonSocket.\n"
       "[1215/121144.619706:ERROR:third_party/crashpad/crashpad/util/file/file_io_posix.cc:145] open x: No such file\n"
       "[17887:17887:0100/000000.349817:ERROR:content/zygote/zygote_linux.cc:662] write: Broken pipe (32)\n",
       "Socket path too long: /a/b/SingletonSocket."},
      {"the last of two", "[1:2:3:FATAL:a.cc:1] first\n[1:2:3:FATAL:b.cc:2] second", "second"},
      {"errors only", "[1:2:3:ERROR:a.cc:1] not fatal\n", ""},
      {"nothing", "", ""},
      {"a fatal mark without its bracket", "text :FATAL: text\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(BrowserFatalMessage(c.output), c.message);
  }
}

TEST(ScriptSourceParamsTest, EscapesAsAJsonStringWithoutCarriageReturns) {
  EXPECT_EQ(ScriptSourceParams("a\"b\\c\r\nd\te\x01" "f 日本"),
            R"({"source":"a\"b\\c\nd\te\u0001f 日本"})");
  EXPECT_EQ(ScriptSourceParams(""), R"({"source":""})");
}

TEST(ParseTargetsTest, ChoosesTheFirstPageOrTheFirstMatchingOne) {
  const std::string list =
      R"({"id":1,"result":{"targetInfos":[)"
      R"({"type":"iframe","targetId":"I","url":"http://x/"},)"
      R"({"type":"page","url":"http://nobody/"},)"
      R"({"type":"page","targetId":"P1","url":"http://a/"},)"
      R"(7,)"
      R"({"type":"page","targetId":"P2","url":"http://b/wanted"}]}})";
  EXPECT_EQ(ParseTargets(list, ""), "P1");
  EXPECT_EQ(ParseTargets(list, "wanted"), "P2");
  EXPECT_EQ(ParseTargets(list, "elsewhere"), "P1");
  EXPECT_EQ(ParseTargets(R"({"result":{"targetInfos":[]}})", ""), "");

  struct Case {
    const char* message;
    const char* error;
  };
  for (const Case& c : {Case{"", "getTargets: JSON parse error"}, Case{"{", "getTargets: JSON parse error"},
                        Case{"[]", "getTargets: targetInfos missing"},
                        Case{R"({"method":"Target.targetCreated","params":{}})", "getTargets: targetInfos missing"},
                        Case{R"({"result":{"targetInfos":{}}})", "getTargets: targetInfos missing"}}) {
    try {
      ParseTargets(c.message, "");
      ADD_FAILURE() << c.message;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.error) << c.message;
    }
  }
}

}  // namespace
}  // namespace cdp
