// Kills a process that writes, renames and deletes files in a container at
// random moments (SIGKILL), then opens the container and checks it against
// the operations the process logged as finished. Prints how many containers
// did not open and how many finished operations were lost.
// Run by hand: container_kill [kills (1000)] [work folder]
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "container/single_file_system.h"
#include "platform/text.h"

namespace {

namespace fs = std::filesystem;
using State = std::map<std::string, std::string>;

// Each round forks a writer that logs an operation, carries it out and logs its completion, until
// the parent kills it. The parent then reads the new part of the log, applies the finished
// operations to an in-memory model and compares that with the files the container shows. An
// operation cut short may appear as not done, done, or, for a write, as an empty file; other
// differences count as lost. The container's real state then becomes the next round's model.
constexpr int kNames = 16;
constexpr std::size_t kMaxSize = 40000;

// The same size and seed give the same bytes in writer and parent, so the log needs only those two
// numbers to describe a file's content.
std::string Content(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  return bytes;
}

std::u16string Wide(const std::string& text) { return platform::Utf8ToUtf16(text); }

// Wraps any random number into the 16 names: 35 gives f3. So few names make overwrites, renames
// and deletes of existing files frequent.
std::string NameOf(unsigned k) { return "f" + std::to_string(k % kNames); }

std::unique_ptr<sfs::TSingleFileSystem> OpenContainer(const std::string& path, std::uint16_t mode) {
  return std::make_unique<sfs::TSingleFileSystem>(Wide(path), mode, false, u"", u"", u"", sfs::sfsNone, 4096, 8, -1);
}

// One operation as the log records it.
struct Op {
  long seq = 0;
  char kind = 'w';  // w(rite), r(ename), d(elete)
  std::string name, target;
  std::size_t size = 0;
  unsigned seed = 0;

  std::string Line() const {
    // An empty target is written as "-" because ReadLog splits at blanks and would otherwise take
    // the size for the target. Example: "B 12 w f3 - 500 99". The order of fields must match
    // ReadLog.
    return "B " + std::to_string(seq) + " " + kind + " " + name + " " + (target.empty() ? "-" : target) + " " +
           std::to_string(size) + " " + std::to_string(seed) + "\n";
  }
  void Apply(State& s) const {
    if (kind == 'w') s[name] = Content(size, seed);
    // The comma makes this one statement under the if: the content is copied to the target first,
    // then the old name goes.
    if (kind == 'r') s[target] = s[name], s.erase(name);
    if (kind == 'd') s.erase(name);
  }
};

void Append(int fd, const std::string& line) {
  // Written straight to the descriptor, with no buffer in the process that a SIGKILL could
  // destroy. Failure exits normally, which the parent notices as a writer that was not killed.
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::_Exit(3);
}

// The child: operations until it is killed.
[[noreturn]] void Work(const std::string& container, const std::string& log, long firstSeq, unsigned round) {
  const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  auto c = OpenContainer(container, sfs::fmOpenReadWrite);
  // Each round gets its own seed, so successive writers do not repeat the same sequence.
  std::mt19937 rng(round * 7919u + 17u);
  for (long seq = firstSeq;; ++seq) {
    Op op;
    op.seq = seq;
    op.name = NameOf(rng());
    const unsigned choice = rng() % 10;
    const std::string other = NameOf(rng());
    // A missing file is always written. For an existing one, 4 to 9 overwrite it, 2 and 3 delete
    // it, and 0 and 1 rename it if the other name is free, else delete it. Drawing the same name
    // twice therefore ends in a delete.
    if (c->FileExists(Wide(op.name)) && choice < 4) {
      const bool renamed = choice < 2 && !c->FileExists(Wide(other));
      op.kind = renamed ? 'r' : 'd';
      if (renamed) op.target = other;
    }
    op.size = rng() % kMaxSize;
    op.seed = rng();
    // Must come before the operation, and the C line after it: a B without its C is how the parent
    // knows what was under way at the kill.
    Append(fd, op.Line());
    bool done = false;
    if (op.kind == 'w') {
      const std::string bytes = Content(op.size, op.seed);
      const std::int32_t h = c->FileOpen(Wide(op.name), sfs::fmCreate, u"", u"", u"");
      done = h >= 0 && c->FileWrite(h, bytes.data(), static_cast<std::int64_t>(bytes.size())) ==
                           static_cast<std::int64_t>(bytes.size());
      if (h >= 0) c->FileClose(h);
    } else if (op.kind == 'r') {
      done = c->RenameFile(Wide(op.name), Wide(op.target));
    } else {
      done = c->DeleteFile(Wide(op.name));
    }
    if (!done) std::_Exit(4);
    Append(fd, "C " + std::to_string(seq) + "\n");
  }
}

struct Round {
  std::vector<Op> finished;
  std::optional<Op> underWay;
};

// Starts at the offset where the last call stopped and moves it on, so each round sees only its
// own writer's lines. A B line is held back until its C arrives; one still held at the end becomes
// underWay.
Round ReadLog(const std::string& log, std::size_t& offset) {
  std::ifstream in(log, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  Round round;
  std::string line;
  std::optional<Op> begun;
  // Only whole lines: a line cut by the kill is not there.
  while (std::getline(in, line) && !in.eof()) {
    // The added 1 is the newline that getline removed.
    offset += line.size() + 1;
    std::istringstream fields(line);
    std::string tag;
    fields >> tag;
    if (tag == "B") {
      Op op;
      fields >> op.seq >> op.kind >> op.name >> op.target >> op.size >> op.seed;
      if (op.target == "-") op.target.clear();
      begun = op;
    } else if (tag == "C" && begun) {
      round.finished.push_back(*begun);
      begun.reset();
    }
  }
  round.underWay = begun;
  return round;
}

// The container's files, or nothing when it does not open or a file cannot
// be read.
std::optional<State> Read(const std::string& container, std::string& error) {
  try {
    auto c = OpenContainer(container, sfs::fmOpenReadWrite);
    State state;
    for (int k = 0; k < kNames; ++k) {
      const std::string name = NameOf(static_cast<unsigned>(k));
      // A missing file gets no entry while an empty one gets an empty string, so the comparison in
      // main can tell them apart.
      if (!c->FileExists(Wide(name))) continue;
      sfs::TMemoryStream out;
      c->ExportToStream(Wide(name), out);
      state[name] = out.Bytes();
    }
    return state;
  } catch (const std::exception& e) {
    error = e.what();
    return std::nullopt;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const long kills = argc > 1 ? std::atol(argv[1]) : 1000;
  const bool ownFolder = argc <= 2;
  fs::path folder = ownFolder ? fs::temp_directory_path() / ("container-kill-" + std::to_string(::getpid())) : fs::path(argv[2]);
  fs::create_directories(folder);
  const std::string container = (folder / "kill.sfs").string();
  const std::string log = (folder / "ops.log").string();
  { auto c = OpenContainer(container, sfs::fmCreate); }
  // The log has to exist beforehand, because the writer opens it without O_CREAT.
  std::ofstream(log, std::ios::trunc).close();

  State model;
  std::size_t offset = 0;
  long seq = 0, unopenable = 0, lost = 0, finishedOps = 0, shownBefore = 0, shownAfter = 0, shownPart = 0;
  std::mt19937 timing(12345);
  for (long round = 0; round < kills; ++round) {
    const pid_t child = ::fork();
    // Work never returns, so the child cannot run on into the parent's part of the loop. The
    // parent has no container open at the fork.
    if (child == 0) Work(container, log, seq, static_cast<unsigned>(round));
    // Waits from 2 ms to just under 32 ms; a draw of 4500 beyond a multiple of 30000 gives 6.5 ms.
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + timing() % 30000));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // An exit of its own means that the log or an operation failed in the writer, so the round
    // proves nothing about kills and the program stops with 2.
    if (!WIFSIGNALED(status)) {
      std::fprintf(stderr, "round %ld: the writer ended by itself (status %d)\n", round, status);
      return 2;
    }
    Round r = ReadLog(log, offset);
    for (const Op& op : r.finished) op.Apply(model);
    finishedOps += static_cast<long>(r.finished.size());
    // The interrupted operation used up a number too: 10 finished and one under way move the next
    // writer's first number on by 11.
    seq += static_cast<long>(r.finished.size()) + (r.underWay ? 1 : 0);
    std::string error;
    const std::optional<State> actual = Read(container, error);
    if (!actual) {
      ++unopenable;
      std::fprintf(stderr, "round %ld: the container does not open: %s\n", round, error.c_str());
      break;
    }
    State after = model;
    State part = model;
    if (r.underWay) {
      r.underWay->Apply(after);
      // The state between creating a file and filling it: the name is there, its content empty.
      // For a rename or delete, `part` stays equal to the model.
      if (r.underWay->kind == 'w') part[r.underWay->name].clear();
    }
    // The order decides ties: with nothing under way all three states are equal, and the round
    // counts as "absent".
    if (*actual == model) {
      ++shownBefore;
    } else if (*actual == after) {
      ++shownAfter;
    } else if (*actual == part) {
      ++shownPart;
    } else {
      ++lost;
      std::fprintf(stderr, "round %ld: the container differs from the finished operations\n", round);
      for (int k = 0; k < kNames; ++k) {
        const std::string name = NameOf(static_cast<unsigned>(k));
        const auto m = model.find(name);
        const auto a = actual->find(name);
        // -1 stands for a missing file, as 0 is a valid size.
        const long ms = m == model.end() ? -1 : static_cast<long>(m->second.size());
        const long as = a == actual->end() ? -1 : static_cast<long>(a->second.size());
        // Files of equal size but different bytes are listed as well, with the same number twice.
        if (ms != as || (m != model.end() && a != actual->end() && m->second != a->second))
          std::fprintf(stderr, "  %s: expected %ld bytes, found %ld\n", name.c_str(), ms, as);
      }
      if (r.underWay) std::fprintf(stderr, "  under way: %s", r.underWay->Line().c_str());
    }
    // The next writer starts from what the container holds.
    model = *actual;
  }
  std::printf("kills: %ld\nunopenable containers: %ld\nlost finished operations: %ld\nfinished operations: %ld\n"
              "operation under way at the kill: absent %ld, whole %ld, file created but empty %ld\n",
              kills, unopenable, lost, finishedOps, shownBefore, shownAfter, shownPart);
  if (ownFolder) fs::remove_all(folder);
  return unopenable == 0 && lost == 0 ? 0 : 1;
}
