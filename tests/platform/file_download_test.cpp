// A download's outcome against a loopback server: the target appears whole or
// not at all, and a stalled or cancelled transfer ends with its reason.
#include "platform/file_download.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/free_port.h"
#include "tests/support/loopback_server.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::DownloadEnd;

const std::string kBody(300000, 'b');

// Serves the cases below; /drip sends a byte every 0.5 s until stopped.
class Site {
 public:
  Site() {
    server_.Http().Get("/whole", [](const httplib::Request&, httplib::Response& r) {
      r.set_content(kBody, "application/octet-stream");
    });
    server_.Http().Get("/empty", [](const httplib::Request&, httplib::Response& r) {
      r.set_content("", "application/octet-stream");
    });
    server_.Http().Get("/error", [](const httplib::Request&, httplib::Response& r) {
      r.status = 500;
      r.set_content("server error page", "text/plain");
    });
    // /nowhere has no handler, so a client that follows the redirect ends at a 404 rather than the
    // 302.
    server_.Http().Get("/moved", [](const httplib::Request&, httplib::Response& r) {
      r.set_redirect("/nowhere", 302);
    });
    server_.Http().Get("/broken", [](const httplib::Request&, httplib::Response& r) {
      // Announces 100000 bytes but delivers 500, so the client can tell from the length that the
      // body is incomplete.
      r.set_content_provider(100000, "application/octet-stream",
                             [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset > 0) return false;  // the connection ends mid-body
                               return sink.write(std::string(500, 'p').data(), 500);
                             });
    });
    server_.Http().Get("/drip", [this](const httplib::Request&, httplib::Response& r) {
      r.set_content_provider(1000, "application/octet-stream",
                             [this](std::size_t, std::size_t, httplib::DataSink& sink) {
                               // The half second is slept in steps of 100 ms, so a stop is noticed
                               // within one step. At this pace the announced 1000 bytes would take
                               // over eight minutes.
                               for (int i = 0; i < 5 && !stopping_.load(); ++i) std::this_thread::sleep_for(100ms);
                               return !stopping_.load() && sink.write("d", 1);
                             });
    });
    // Started last, when every route is in place.
    server_.Start();
  }
  // Runs before the members are destroyed, so a drip handler still at work ends instead of holding
  // up the server's shutdown.
  ~Site() { stopping_.store(true); }
  std::string Url(const std::string& path) const { return server_.Url(path); }

 private:
  // Declared before the server and so destroyed after it, because handlers read the flag until the
  // server is gone.
  std::atomic<bool> stopping_{false};
  test_support::LoopbackServer server_;
};

std::string ReadFile(const fs::path& path) { return test_support::ReadFile(path.string()); }

// The folder's names other than `keep`: no temporary file may stay behind.
std::vector<std::string> Others(const fs::path& folder, const std::string& keep) {
  // An empty keep matches no entry, so the whole folder is listed.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename() != keep) names.push_back(entry.path().filename().string());
  }
  return names;
}

// The default stall time is longer than the 20 s wait, so only a test that passes its own value
// depends on the stall rule. The outcome is read after the wait, when the transfer has ended.
platform::DownloadOutcome Download(const std::string& url, const std::string& target, long stallSeconds = 30) {
  platform::DownloadRequest request{url, target, "Brantock/1.0"};
  request.stallSeconds = stallSeconds;
  platform::FileDownload download(std::move(request));
  EXPECT_TRUE(download.WaitFor(20s));
  return download.Outcome();
}

struct BodyCase {
  const char* name;
  const char* path;
  long status;
  std::string body;
};

class FileDownloadBody : public testing::TestWithParam<BodyCase> {};

// Downloads twice: over an existing file, whose mode must survive, and then to a name that is
// free.
TEST_P(FileDownloadBody, ReplacesTheTargetWholeAndKeepsItsMode) {
  const BodyCase& c = GetParam();
  const Site site;
  const test_support::TempFolder folder;
  const fs::path target = folder.Root() / "t.bin";
  std::ofstream(target) << "old";
  // Mode 0640 differs from the 0600 and 0644 that the umask test expects of new files, so finding
  // it again means it was carried over.
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  const platform::DownloadOutcome outcome = Download(site.Url(c.path), target.string());
  EXPECT_EQ(outcome.end, DownloadEnd::Whole) << outcome.reason;
  EXPECT_EQ(outcome.status, c.status);
  EXPECT_EQ(outcome.bytes, c.body.size());
  EXPECT_EQ(ReadFile(target), c.body);
  EXPECT_EQ(fs::status(target).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_TRUE(Others(folder.Root(), "t.bin").empty());

  fs::remove(target);
  EXPECT_EQ(Download(site.Url(c.path), target.string()).end, DownloadEnd::Whole) << "a new file";
  EXPECT_EQ(ReadFile(target), c.body);
}

// GoogleTest finds this through the argument's namespace, so it must stay beside the type. A case
// then prints as its name and not as raw bytes.
void PrintTo(const BodyCase& c, std::ostream* out) { *out << c.name; }
INSTANTIATE_TEST_SUITE_P(Bodies, FileDownloadBody,
                         testing::Values(BodyCase{"Whole", "/whole", 200, kBody},
                                         BodyCase{"Empty", "/empty", 200, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// A new file is made as the program makes every other: the umask decides.
TEST(FileDownload, ANewFileHonoursTheUmask) {
  const Site site;
  const test_support::TempFolder folder;
  struct Case {
    mode_t umask;
    fs::perms made;
  };
  // New files start from 0666: a umask of 077 leaves 0600, and 022 leaves 0644.
  for (const Case c : {Case{077, fs::perms::owner_read | fs::perms::owner_write},
                       Case{022, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                     fs::perms::others_read}}) {
    // to_string writes the mask in decimal, giving umask63.bin and umask18.bin, so each case
    // creates a new file.
    const fs::path target = folder.Root() / ("umask" + std::to_string(c.umask) + ".bin");
    // The umask belongs to the whole process and so reaches the download's thread too. It is put
    // back before the checks, so that a failing one cannot leave it changed.
    const mode_t before = ::umask(c.umask);
    const platform::DownloadOutcome outcome = Download(site.Url("/whole"), target.string());
    ::umask(before);
    EXPECT_EQ(outcome.end, DownloadEnd::Whole) << outcome.reason;
    EXPECT_EQ(fs::status(target).permissions(), c.made) << "umask " << c.umask;
  }
}

// A link's target is what gets replaced; the link stays.
TEST(FileDownload, ReplacesTheFileALinkNames) {
  const Site site;
  const test_support::TempFolder folder;
  std::ofstream(folder.Root() / "real.bin") << "old";
  // The link's relative target is resolved from the link's own folder. Renaming a finished file
  // over the link's path would replace the link itself, so the download has to work on the file it
  // names.
  fs::create_symlink("real.bin", folder.Root() / "link.bin");
  EXPECT_EQ(Download(site.Url("/whole"), (folder.Root() / "link.bin").string()).end, DownloadEnd::Whole);
  EXPECT_TRUE(fs::is_symlink(folder.Root() / "link.bin"));
  EXPECT_EQ(ReadFile(folder.Root() / "real.bin"), kBody);
}

struct FailureCase {
  const char* name;
  const char* path;      // on the site; empty: a port nothing listens on
  const char* target;    // in the test's folder unless absolute
  DownloadEnd end;
  const char* reason;    // a part of the outcome's reason
};

class FileDownloadFailure : public testing::TestWithParam<FailureCase> {};

// A failure says why and leaves what was there before: no half file, no
// temporary file.
TEST_P(FileDownloadFailure, SaysWhyAndLeavesTheTargetAsItWas) {
  const FailureCase& c = GetParam();
  const Site site;
  const test_support::TempFolder folder;
  // Absolute targets such as /dev/full and /tmp lie outside the test's folder, so they get no old
  // content and no check for leftovers.
  const bool inFolder = c.target[0] != '/';
  const fs::path target = inFolder ? folder.Root() / c.target : fs::path(c.target);
  // For nowhere/t.bin the parent is missing and stays so, which is the condition those cases need.
  if (inFolder && fs::exists(target.parent_path())) std::ofstream(target) << "old";
  const std::string url = *c.path != '\0'
                              ? site.Url(c.path)
                              : "http://127.0.0.1:" + std::to_string(test_support::FreePort()) + "/x";

  const auto start = std::chrono::steady_clock::now();
  // A stall time of one second keeps the drip case short; the 10 s bound below applies to every
  // case.
  const platform::DownloadOutcome outcome = Download(url, target.string(), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(outcome.end, c.end) << outcome.reason;
  EXPECT_NE(outcome.reason.find(c.reason), std::string::npos) << outcome.reason;
  if (inFolder && fs::exists(target.parent_path())) {
    EXPECT_EQ(ReadFile(target), "old");
    EXPECT_EQ(Others(target.parent_path(), target.filename().string()), std::vector<std::string>{});
  }
  if (inFolder && !fs::exists(target.parent_path())) {
    // With the parent missing, the test's folder must still be wholly empty.
    EXPECT_EQ(Others(folder.Root(), ""), std::vector<std::string>{}) << "no folder is made";
  }
}

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }
// "onnect" matches the word with a capital or a small c, and the empty reason of BodyBrokenOff
// accepts any text. A 404 aimed at a missing folder must report the 404, so the server's status
// takes precedence over trouble with the target. The drip sends about 2 bytes a second, far below
// the 1024 needed. Writes to /dev/full fail with no space left, and the message names that path
// and not a temporary file.
INSTANTIATE_TEST_SUITE_P(
    Failures, FileDownloadFailure,
    testing::Values(
        FailureCase{"NoServer", "", "t.bin", DownloadEnd::NoAnswer, "onnect"},
        FailureCase{"ServerError", "/error", "t.bin", DownloadEnd::HttpError, "HTTP 500"},
        FailureCase{"NotFound", "/nowhere", "t.bin", DownloadEnd::HttpError, "HTTP 404"},
        FailureCase{"RedirectedToNotFound", "/moved", "t.bin", DownloadEnd::HttpError, "HTTP 404"},
        FailureCase{"NotFoundIntoAMissingFolder", "/nowhere", "nowhere/t.bin", DownloadEnd::HttpError, "HTTP 404"},
        FailureCase{"BodyBrokenOff", "/broken", "t.bin", DownloadEnd::ReadFailed, ""},
        FailureCase{"Stalled", "/drip", "t.bin", DownloadEnd::ReadFailed,
                    "the transfer stalled: fewer than 1024 bytes a second for 1 s"},
        FailureCase{"MissingFolder", "/whole", "nowhere/t.bin", DownloadEnd::WriteFailed,
                    "No such file or directory"},
        FailureCase{"ShortWriteOnAFullDevice", "/whole", "/dev/full", DownloadEnd::WriteFailed,
                    "cannot write /dev/full: No space left on device"},
        FailureCase{"AFolder", "/whole", "/tmp", DownloadEnd::WriteFailed, "Is a directory"}),
    [](const auto& info) { return std::string(info.param.name); });

// A pipe nobody reads does not hold the transfer up.
TEST(FileDownload, APipeWithoutReaderFailsAtOnce) {
  const Site site;
  const test_support::TempFolder folder;
  const fs::path fifo = folder.Root() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const platform::DownloadOutcome outcome = Download(site.Url("/whole"), fifo.string());
  EXPECT_EQ(outcome.end, DownloadEnd::WriteFailed);
  EXPECT_NE(outcome.reason.find("cannot create"), std::string::npos) << outcome.reason;
}

// A transfer with no end of its own ends at once when cancelled, leaving
// nothing; the caller's finished hook runs on the download's thread.
TEST(FileDownload, CancelEndsADripAtOnce) {
  const Site site;
  const test_support::TempFolder folder;
  const fs::path target = folder.Root() / "t.bin";
  // Atomic because the hook counts on the download's thread while the test reads it here.
  std::atomic<int> finished{0};
  auto download = std::make_unique<platform::FileDownload>(
      platform::DownloadRequest{site.Url("/drip"), target.string(), "Brantock/1.0"}, [&] { ++finished; });
  // By 1.2 s about two bytes have been sent, so the cancel meets a transfer already under way.
  EXPECT_FALSE(download->WaitFor(1200ms)) << "still dripping";
  const auto start = std::chrono::steady_clock::now();
  download->Cancel();
  ASSERT_TRUE(download->WaitFor(1s));
  // The next byte may be up to half a second away, so the cancel has to be noticed without waiting
  // for data.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_EQ(download->Outcome().end, DownloadEnd::Cancelled);
  // Destroyed before the counter is read, so the hook must have run, exactly once, by the time the
  // destructor is done.
  download.reset();
  EXPECT_EQ(finished.load(), 1);
  EXPECT_TRUE(Others(folder.Root(), "").empty()) << "the temporary file is gone";
}

}  // namespace
