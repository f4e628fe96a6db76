// A power cut at any call of a workload: the disk keeps what was synced and
// any choice of what was written since (none, all, or a seeded mix), rebuilt
// from a log of every change. The container must open, hold every finished
// step (a finished step is durable, with or without a flush after it), the
// step under way whole or not at all, and take new files afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "container/storage/journal.h"
#include "container/storage/page_file.h"
#include "fault_file_system.h"
#include "peer_process.h"
#include "workload.h"

namespace object_test {
namespace {

namespace fs = std::filesystem;

struct Case {
  const char* name;
  std::int64_t partFileSize;
  const char16_t* password;
  bool flushEachStep;
};

class PowerCutTest : public ::testing::TestWithParam<Case> {
 protected:
  std::unique_ptr<sfs::TSingleFileSystem> OpenContainer(const fs::path& path, std::uint16_t mode,
                                                        sfs::TFileSystem& files = sfs::PosixFileSystem()) const {
    return std::make_unique<sfs::TSingleFileSystem>(platform::Utf8ToUtf16(path.string()), mode, false,
                                                    GetParam().password, u"", u"", sfs::sfsNone, 4096, 8,
                                                    GetParam().partFileSize, files);
  }

  // Whether a reader in another process, opening the container at path,
  // finds one of the states.
  bool ReaderSeesOneOf(const fs::path& path, const std::vector<State>& states) const {
    Peer reader([&](Peer& parent) {
      auto c = OpenContainer(path, sfs::fmOpenRead);
      parent.Tell(std::find(states.begin(), states.end(), Listing(*c)) != states.end() ? 'y' : 'n');
    });
    const char seen = reader.Next();
    return reader.Join() == 0 && seen == 'y';
  }
};

// Which writes since the last sync a power cut keeps: none, all, or mixes.
std::vector<std::function<bool(std::size_t)>> Choices() {
  return {[](std::size_t) { return false; }, [](std::size_t) { return true; },
          [](std::size_t i) { return std::hash<std::size_t>{}(i * 2654435761u) % 2 == 0; },
          [](std::size_t i) { return (i * 7 + 3) % 3 != 0; }};
}

TEST_P(PowerCutTest, EveryCutLeavesTheFinishedSteps) {
  TempFolder dir;
  const fs::path base = dir.Root() / "base";
  const fs::path work = dir.Root() / "work";
  const fs::path cut = dir.Root() / "cut";
  fs::create_directories(base);
  {
    auto c = OpenContainer(base / "c.sfs", sfs::fmCreate);
    for (const auto& [name, bytes] : BaseState()) ASSERT_TRUE(Put(*c, name, bytes));
  }
  fs::copy(base, work);

  // One run, logged: the log's length at the end of each step, and the
  // listing after it.
  FaultFileSystem files;
  files.skipSyncs = true;
  files.StartLog(work);
  std::vector<std::size_t> ends;
  std::vector<State> after{BaseState()};
  std::vector<std::function<void(State&)>> partials;
  {
    auto c = OpenContainer(work / "c.sfs", sfs::fmOpenReadWrite, files);
    for (const Step& step : Workload()) {
      step.run(*c);
      if (GetParam().flushEachStep) c->FlushFileBuffers(0);
      ends.push_back(files.LogSize());
      after.push_back(after.back());
      step.expect(after.back());
      partials.push_back(step.partial);
      // Another process opening between two changes sees the last one whole
      // and leaves the writer's journal alone.
      EXPECT_TRUE(ReaderSeesOneOf(work / "c.sfs", {after.back()})) << "after step " << ends.size();
    }
  }
  ASSERT_GT(files.LogSize(), 100u);
  {
    auto c = OpenContainer(work / "c.sfs", sfs::fmOpenRead);
    ASSERT_EQ(Describe(after.back()), Describe(Listing(*c)));
  }

  // The checks need no syncs.
  FaultFileSystem check;
  check.skipSyncs = true;
  for (std::size_t ops = 0; ops <= files.LogSize(); ++ops) {
    const auto finished = static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), ops) - ends.begin());
    std::vector<State> possible{after[finished]};
    if (finished < ends.size()) {
      possible.push_back(after[finished + 1]);
      if (partials[finished]) partials[finished](possible.emplace_back(after[finished]));
    }
    int choice = 0;
    for (const auto& keep : Choices()) {
      SCOPED_TRACE("cut after " + std::to_string(ops) + " of " + std::to_string(files.LogSize()) + " calls, choice " +
                   std::to_string(choice++));
      files.PowerCut(ops, keep, cut);
      // Now and then a reader in another process is the first to open.
      if (ops % 41 == 0 && choice == 1) {
        EXPECT_TRUE(ReaderSeesOneOf(cut / "c.sfs", possible));
      }
      State actual;
      {
        std::unique_ptr<sfs::TSingleFileSystem> c;
        ASSERT_NO_THROW(c = OpenContainer(cut / "c.sfs", sfs::fmOpenReadWrite, check));
        ASSERT_NO_THROW(actual = Listing(*c));
        std::string expected;
        for (const State& state : possible) expected += "\n  " + Describe(state);
        ASSERT_NE(std::find(possible.begin(), possible.end(), actual), possible.end())
            << "found\n  " << Describe(actual) << "\nexpected one of" << expected;
        // Sound maps: a new file takes no page of another.
        ASSERT_TRUE(Put(*c, u"late.txt", RandomBytes(9000, 7)));
      }
      EXPECT_FALSE(fs::exists(sfs::JournalPath((cut / "c.sfs").string())));
      auto c = OpenContainer(cut / "c.sfs", sfs::fmOpenRead, check);
      EXPECT_EQ(Get(*c, u"late.txt"), RandomBytes(9000, 7));
      EXPECT_EQ(Describe(Listing(*c)), Describe(actual));
    }
  }
}

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

INSTANTIATE_TEST_SUITE_P(Cases, PowerCutTest,
                         ::testing::Values(Case{"OnePart", -1, u"", false}, Case{"OnePartFlushed", -1, u"", true},
                                           Case{"EncryptedParts", 40 * 1024, u"secret", false},
                                           Case{"EncryptedPartsFlushed", 40 * 1024, u"secret", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The manager's pages alone, with a bound on held pages small enough that
// changes pass it: their pages go to the disk before the change ends, after
// the journal records of all of them are synced. A power cut anywhere still
// leaves every page of a finished change, or of the one before, never a mix.
class PowerCutPagesTest : public ::testing::TestWithParam<std::int64_t> {};

// A page manager of 1 KiB pages on files.
std::unique_ptr<sfs::TPageFileManager> OpenPages(const fs::path& path, std::uint16_t mode, sfs::TFileSystem& files,
                                                 std::int64_t partFileSize = -1) {
  return std::make_unique<sfs::TPageFileManager>(platform::Utf8ToUtf16(path.string()), mode, u"", u"", u"", false,
                                                 1024, 8, partFileSize, files);
}

// The fill of each page after the first, as a test's changes left them: one
// letter a page, or why a page could not be read.
std::string PageFills(const fs::path& path, std::uint16_t mode) {
  auto pfm = OpenPages(path, mode, sfs::PosixFileSystem());
  std::string seen;
  sfs::TFFPage page;
  pfm->AllocPageBuffer(page);
  for (std::int32_t p = 1; p < pfm->Header().TOTALPageCount; ++p) {
    if (!pfm->ReadPage(page, p, -1, u"", false)) return std::string("unreadable page ") + std::to_string(p);
    seen += static_cast<char>(page.pData[0] - p % 13);
  }
  return seen;
}

// Page p of a change: its data starts with the change's fill.
sfs::TFFPage FilledPage(const sfs::TPageFileManager& pfm, char fill, std::int32_t pageNo) {
  sfs::TFFPage page;
  pfm.AllocPageBuffer(page);
  for (std::size_t i = 0; i < page.pData.size(); ++i) page.pData[i] = static_cast<std::uint8_t>(fill + (pageNo + i) % 13);
  page.PageHeader.PageType = sfs::ptFileData;
  page.PageHeader.CrcType = 1;
  return page;
}

// A container of `pages` pages, each filled with 'a', as the state a test's
// changes start from.
void CreateFilled(const fs::path& path, std::int32_t pages, std::int64_t partFileSize = -1) {
  auto pfm = OpenPages(path, sfs::fmCreate, sfs::PosixFileSystem(), partFileSize);
  ASSERT_TRUE(pfm->AppendPages(pages));
  for (std::int32_t p = 1; p <= pages; ++p) {
    sfs::TFFPage page = FilledPage(*pfm, 'a', p);
    ASSERT_TRUE(pfm->WritePage(page, p, -1, u""));
  }
}

TEST_P(PowerCutPagesTest, ChangesPastTheHeldBoundStandOrFallWhole) {
  TempFolder dir;
  const fs::path base = dir.Root() / "base";
  const fs::path work = dir.Root() / "work";
  const fs::path cut = dir.Root() / "cut";
  fs::create_directories(base);
  const auto open = [&](const fs::path& path, std::uint16_t mode, sfs::TFileSystem& files) {
    return OpenPages(path, mode, files, GetParam());
  };
  // The fill of each page after the header: what a state of the file is.
  using Pages = std::vector<char>;
  constexpr std::int32_t kPages = 24;
  ASSERT_NO_FATAL_FAILURE(CreateFilled(base / "c.sfs", kPages, GetParam()));
  fs::copy(base, work);

  struct Change {
    std::int32_t first, last;  // pages overwritten
    std::int32_t added;        // pages appended and written
    char fill;
    bool overwriteAmidAdded = false;  // the overwrites before the last 20 added pages
  };
  std::vector<Change> changes = {{1, 10, 2, 'b'}, {5, 15, 0, 'c'}, {20, 20, 1, 'd'}, {1, 27, 0, 'e'}, {2, 2, 0, 'f'}};
  // A long one writes more pages than a change seals: its added pages go to
  // the file early, never before the record of the page it overwrote in
  // between, and the file grows ahead of them. The page manager does that
  // above the parts: one layout shows it (in parts its cuts take long).
  if (GetParam() < 0) changes.insert(changes.end() - 1, Change{3, 3, 300, 'g', true});
  FaultFileSystem files;
  files.skipSyncs = true;
  files.StartLog(work);
  std::vector<std::size_t> ends;
  std::vector<Pages> after{Pages(kPages, 'a')};
  {
    auto pfm = open(work / "c.sfs", 2, files);
    // About three pages with their journal records.
    pfm->SetHeldBytesBound(6 * 1024);
    for (const Change& change : changes) {
      Pages pages = after.back();
      {
        sfs::TChangeScope scope(pfm.get());
        const auto overwrite = [&] {
          for (std::int32_t p = change.first; p <= change.last; ++p) {
            sfs::TFFPage page = FilledPage(*pfm, change.fill, p);
            ASSERT_TRUE(pfm->WritePage(page, p, -1, u""));
            pages[static_cast<std::size_t>(p - 1)] = change.fill;
          }
        };
        if (!change.overwriteAmidAdded) {
          ASSERT_NO_FATAL_FAILURE(overwrite());
        }
        ASSERT_TRUE(pfm->AppendPages(change.added));
        for (std::int32_t k = 0; k < change.added; ++k) {
          if (change.overwriteAmidAdded && k == change.added - 20) {
            ASSERT_NO_FATAL_FAILURE(overwrite());
          }
          const auto p = static_cast<std::int32_t>(pages.size()) + 1;
          sfs::TFFPage page = FilledPage(*pfm, change.fill, p);
          ASSERT_TRUE(pfm->WritePage(page, p, -1, u""));
          pages.push_back(change.fill);
        }
        ASSERT_TRUE(scope.End());
      }
      ends.push_back(files.LogSize());
      after.push_back(pages);
    }
  }
  ASSERT_GT(files.LogSize(), 40u);

  FaultFileSystem check;
  check.skipSyncs = true;
  for (std::size_t ops = 0; ops <= files.LogSize(); ++ops) {
    const auto finished = static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), ops) - ends.begin());
    std::vector<Pages> possible{after[finished]};
    if (finished < ends.size()) possible.push_back(after[finished + 1]);
    int choice = 0;
    for (const auto& keep : Choices()) {
      SCOPED_TRACE("cut after " + std::to_string(ops) + " of " + std::to_string(files.LogSize()) + " calls, choice " +
                   std::to_string(choice++));
      files.PowerCut(ops, keep, cut);
      std::unique_ptr<sfs::TPageFileManager> pfm;
      ASSERT_NO_THROW(pfm = open(cut / "c.sfs", 2, check));
      EXPECT_FALSE(fs::exists(sfs::JournalPath((cut / "c.sfs").string())));
      Pages actual;
      sfs::TFFPage page;
      pfm->AllocPageBuffer(page);
      for (std::int32_t p = 1; p < pfm->Header().TOTALPageCount; ++p) {
        ASSERT_TRUE(pfm->ReadPage(page, p, -1, u"", false)) << "page " << p;
        ASSERT_EQ(page.pData, FilledPage(*pfm, static_cast<char>(page.pData[0] - p % 13), p).pData) << "page " << p;
        actual.push_back(static_cast<char>(page.pData[0] - p % 13));
      }
      ASSERT_NE(std::find(possible.begin(), possible.end(), actual), possible.end())
          << "found " << std::string(actual.begin(), actual.end());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, PowerCutPagesTest, ::testing::Values(-1, 8 * 1024),
                         [](const auto& info) { return info.param < 0 ? std::string("OnePart") : std::string("Parts"); });

// A disk that refuses a call while a change ends: the end is reported, and
// the change then goes back whole in the process when the disk lets it; a
// dying disk (refusing every call after) leaves it whole or gone for the
// next open.
TEST(RefusedChangeEnd, IsReportedAndTheChangeGoesBackWhole) {
  using Fault = FaultFileSystem::Fault;
  TempFolder dir;
  const fs::path base = dir.Root() / "base";
  const fs::path work = dir.Root() / "work";
  fs::create_directories(base);
  const auto open = [](const fs::path& path, std::uint16_t mode, sfs::TFileSystem& files) {
    return OpenPages(path, mode, files);
  };
  constexpr std::int32_t kPages = 6;
  ASSERT_NO_FATAL_FAILURE(CreateFilled(base / "c.sfs", kPages));
  const auto fills = [](const fs::path& path) { return PageFills(path, 2); };
  const std::string before(kPages, 'a');
  const std::string after = "bbbbaab";
  for (const Fault fault : {Fault::ErrorAt, Fault::KillFrom}) {
    int refused = 0;
    for (long n = 1;; ++n) {
      SCOPED_TRACE((fault == Fault::ErrorAt ? "error at call " : "refused from call ") + std::to_string(n));
      fs::remove_all(work);
      fs::copy(base, work);
      FaultFileSystem files;
      auto pfm = open(work / "c.sfs", 2, files);
      pfm->BeginChange();
      for (std::int32_t p = 1; p <= 4; ++p) {
        sfs::TFFPage page = FilledPage(*pfm, 'b', p);
        ASSERT_TRUE(pfm->WritePage(page, p, -1, u""));
      }
      ASSERT_TRUE(pfm->AppendPages(1));
      sfs::TFFPage page = FilledPage(*pfm, 'b', kPages + 1);
      ASSERT_TRUE(pfm->WritePage(page, kPages + 1, -1, u""));
      const long start = files.Calls();
      files.Arm(fault, start + n);
      const bool ended = static_cast<bool>(pfm->EndChange());
      if (files.Calls() < start + n) break;  // the end made fewer calls
      if (!ended) {
        ++refused;
        if (fault == Fault::ErrorAt) {
          ASSERT_TRUE(pfm->AbortChange());
          EXPECT_EQ(pfm->Header().TOTALPageCount, kPages + 1);
        } else {
          EXPECT_THROW((void)pfm->AbortChange(), sfs::Exception);
        }
      }
      pfm.reset();
      const std::string seen = fills(work / "c.sfs");
      // A dying disk may have taken every page before it refused the sync:
      // the next open then finds the change whole.
      if (ended || fault == Fault::ErrorAt)
        EXPECT_EQ(seen, ended ? after : before);
      else
        EXPECT_TRUE(seen == before || seen == after) << seen;
    }
    EXPECT_GT(refused, 2);
  }
}

// A flush the disk refuses throws, and a later one finishes the change.
TEST(RefusedChangeEnd, FailsTheFlushUntilTheDiskTakesIt) {
  TempFolder dir;
  const fs::path path = dir.Root() / "c.sfs";
  FaultFileSystem files;
  auto pfm = OpenPages(path, sfs::fmCreate, files);
  ASSERT_TRUE(pfm->AppendPages(2));
  pfm->FlushFileBuffers();
  sfs::TFFPage page = FilledPage(*pfm, 'b', 1);
  ASSERT_TRUE(pfm->WritePage(page, 1, -1, u""));
  files.Arm(FaultFileSystem::Fault::KillFrom, files.Calls() + 1);
  EXPECT_THROW(pfm->FlushFileBuffers(), sfs::Exception);
  files.Disarm();
  EXPECT_NO_THROW(pfm->FlushFileBuffers());
  pfm.reset();
  const auto reopened = OpenPages(path, 0, sfs::PosixFileSystem());
  sfs::TFFPage read;
  reopened->AllocPageBuffer(read);
  ASSERT_TRUE(reopened->ReadPage(read, 1, -1, u"", false));
  EXPECT_EQ(read.pData, page.pData);
}

// A change scope ends only through End, which reports whether the disk took
// the change: reported ended, a power cut right after keeps it. A scope left
// without End puts its change back.
TEST(ChangeScope, ReportsARefusedEndAndPutsBackAChangeNotEnded) {
  TempFolder dir;
  const fs::path base = dir.Root() / "base";
  const fs::path work = dir.Root() / "work";
  const fs::path cut = dir.Root() / "cut";
  fs::create_directories(base);
  constexpr std::int32_t kPages = 6;
  ASSERT_NO_FATAL_FAILURE(CreateFilled(base / "c.sfs", kPages));
  const auto fills = [](const fs::path& path) { return PageFills(path, 0); };
  const auto change = [](sfs::TPageFileManager& pfm) {
    for (std::int32_t p = 1; p <= 3; ++p) {
      sfs::TFFPage page = FilledPage(pfm, 'b', p);
      ASSERT_TRUE(pfm.WritePage(page, p, -1, u""));
    }
  };
  int refused = 0;
  for (long n = 1;; ++n) {
    SCOPED_TRACE("error at call " + std::to_string(n));
    fs::remove_all(work);
    fs::copy(base, work);
    FaultFileSystem files;
    auto pfm = OpenPages(work / "c.sfs", 2, files);
    files.StartLog(work);
    sfs::TChangeScope scope(pfm.get());
    ASSERT_NO_FATAL_FAILURE(change(*pfm));
    const long start = files.Calls();
    files.Arm(FaultFileSystem::Fault::ErrorAt, start + n);
    const bool ended = scope.End();
    if (files.Calls() < start + n) {
      EXPECT_TRUE(ended);
      break;
    }
    files.Disarm();
    if (ended) {
      files.PowerCut(files.LogSize(), [](std::size_t) { return false; }, cut);
      EXPECT_EQ(fills(cut / "c.sfs"), "bbbaaa") << "reported ended, lost by a power cut";
    } else {
      ++refused;
    }
  }
  EXPECT_GT(refused, 0);

  fs::remove_all(work);
  fs::copy(base, work);
  auto pfm = OpenPages(work / "c.sfs", 2, sfs::PosixFileSystem());
  {
    const sfs::TChangeScope left(pfm.get());
    ASSERT_NO_FATAL_FAILURE(change(*pfm));
  }
  EXPECT_EQ(fills(work / "c.sfs"), std::string(kPages, 'a'));
  // Put back, the change is closed: the next one stands on its own.
  sfs::TChangeScope next(pfm.get());
  sfs::TFFPage page = FilledPage(*pfm, 'c', 6);
  ASSERT_TRUE(pfm->WritePage(page, 6, -1, u""));
  ASSERT_TRUE(next.End());
  pfm.reset();
  EXPECT_EQ(fills(work / "c.sfs"), "aaaaac");
}

// A container file whose change can neither stand nor go back is not
// deleted: gone, it would leave its journal behind and report done.
TEST(PageFileDelete, IsRefusedWhileItsChangeCanNeitherStandNorGoBack) {
  TempFolder dir;
  const fs::path path = dir.Root() / "c.sfs";
  ASSERT_NO_FATAL_FAILURE(CreateFilled(path, 12));
  FaultFileSystem files;
  auto pfm = OpenPages(path, 2, files);
  // Small enough that the change's pages go to the file before it ends.
  pfm->SetHeldBytesBound(4 * 1024);
  pfm->BeginChange();
  for (std::int32_t p = 1; p <= 10; ++p) {
    sfs::TFFPage page = FilledPage(*pfm, 'b', p);
    ASSERT_TRUE(pfm->WritePage(page, p, -1, u""));
  }
  files.Arm(FaultFileSystem::Fault::DataFailsFrom, files.Calls() + 1);
  EXPECT_FALSE(pfm->DeleteFile());
  EXPECT_TRUE(fs::exists(path));
  files.Disarm();
  pfm.reset();
  auto reopened = OpenPages(path, 0, sfs::PosixFileSystem());
  sfs::TFFPage read;
  reopened->AllocPageBuffer(read);
  for (std::int32_t p = 1; p <= 12; ++p) {
    ASSERT_TRUE(reopened->ReadPage(read, p, -1, u"", false)) << "page " << p;
    EXPECT_EQ(read.pData, FilledPage(*reopened, 'a', p).pData) << "page " << p;
  }
}

}  // namespace
}  // namespace object_test
