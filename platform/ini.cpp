/*
 * Treats an INI file as its raw bytes plus an index of line offsets, so that an edit can splice
 * one line and keep the bytes around it. A lookup runs Load, which refuses content that is not
 * UTF-8 text, and then FindKey, which scans the lines in order. A write checks all its entries
 * first, applies them one by one to the document in memory, and hands the result to ReplaceFile,
 * which swaps it in with a rename. Nothing is cached between calls: an IniFile holds just the
 * path.
 */
#include "platform/ini.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/regular_file.h"
#include "platform/text.h"

namespace platform {
namespace {

// One line of the file as byte offsets: its text is [begin, end), its line
// break (if any) [end, next).
struct Line {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t next = 0;
};

// The lines are offsets into `bytes`, so whoever changes `bytes` must rebuild `lines` before using
// them again.
struct Document {
  std::string bytes;
  std::vector<Line> lines;

  std::string_view Text(const Line& line) const {
    return std::string_view(bytes).substr(line.begin, line.end - line.begin);
  }
  // New lines follow the file's own line breaks; CR LF for a new file.
  std::string_view LineBreak() const {
    // In a file with mixed line breaks the first one found decides.
    for (const Line& line : lines) {
      if (line.next > line.end) return std::string_view(bytes).substr(line.end, line.next - line.end);
    }
    return "\r\n";
  }
};

std::string ErrorText(int error) { return std::system_category().message(error); }

// Takes CR LF, a lone LF and a lone CR as breaks. "a\r\nb" gives {0,1,3} and {3,4,4}; next == end
// marks a last line without a break. A break at the very end starts no further empty line, and
// empty input gives no lines.
std::vector<Line> FindLines(std::string_view bytes, std::size_t start) {
  std::vector<Line> lines;
  std::size_t i = start;
  while (i < bytes.size()) {
    Line line{i, i, i};
    while (line.end < bytes.size() && bytes[line.end] != '\r' && bytes[line.end] != '\n') ++line.end;
    line.next = line.end;
    if (line.next < bytes.size()) {
      const bool crlf = bytes[line.next] == '\r' && line.next + 1 < bytes.size() && bytes[line.next + 1] == '\n';
      line.next += crlf ? 2 : 1;
    }
    lines.push_back(line);
    i = line.next;
  }
  return lines;
}

// Skipping the byte-order mark keeps it out of the first line's text, where it would hide a
// section header. The offsets still count from the start of the file, so splicing leaves the mark
// in place.
std::size_t BodyStart(std::string_view bytes) { return DetectBom(bytes) == Bom::Utf8 ? BomLength(Bom::Utf8) : 0; }

Document Load(const std::string& path) {
  Document doc;
  FileBytes file = ReadRegularFile(path, kMaxTextFileBytes);
  if (file.missing) return doc;  // a missing file reads as empty
  if (!file.Ok()) throw IniError(file.error);
  doc.bytes = std::move(file.bytes);
  // UTF-16 without a byte-order mark passes a UTF-8 check; its NUL bytes
  // give it away, and such a file must not be read, nor written to.
  if (doc.bytes.find('\0') != std::string::npos) throw IniError("\"" + path + "\" is not UTF-8 text");
  if (!IsValidUtf8(std::string_view(doc.bytes).substr(BodyStart(doc.bytes)))) {
    throw IniError("\"" + path + "\" is not valid UTF-8");
  }
  doc.lines = FindLines(doc.bytes, BodyStart(doc.bytes));
  return doc;
}

// Text after the first ']' is ignored: "[ Main ] x" names "Main". "[]" is a header with an empty
// name and so still ends the section before it, while "[Main" without a bracket to close it is no
// header at all.
std::optional<std::string_view> SectionName(std::string_view text) {
  const std::string_view trimmed = TrimView(text);
  if (!trimmed.starts_with('[')) return std::nullopt;
  const std::size_t close = trimmed.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  return TrimView(trimmed.substr(1, close - 1));
}

struct KeyValue {
  std::string_view key;
  std::string_view value;
};

// Splits at the first '=', so a value may hold more of them: "a = b=c" gives "a" and "b=c".
// Comment lines get no special treatment; ";port=1" simply has the key ";port", which does not
// match "port".
std::optional<KeyValue> SplitKeyLine(std::string_view text) {
  const std::size_t equals = text.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  return KeyValue{TrimView(text.substr(0, equals)), TrimView(text.substr(equals + 1))};
}

// `line` is an index into Document::lines; `value` points into Document::bytes and is valid only
// while those bytes live unchanged.
struct Found {
  std::size_t line = 0;
  std::string_view value;
};

// The scan does not stop where the section ends: each header switches `inSection` anew, so a later
// section of the same name is searched too when the earlier one lacks the key.
std::optional<Found> FindKey(const Document& doc, std::string_view section, std::string_view key) {
  bool inSection = false;
  for (std::size_t i = 0; i < doc.lines.size(); ++i) {
    const std::string_view text = doc.Text(doc.lines[i]);
    if (const auto name = SectionName(text)) {
      inSection = EqualsIgnoreAsciiCase(*name, section);
    } else if (inSection) {
      const auto pair = SplitKeyLine(text);
      if (pair && EqualsIgnoreAsciiCase(pair->key, key)) return Found{i, pair->value};
    }
  }
  return std::nullopt;
}

// The last non-blank line of the first section of that name (its header at
// least), after which a new key goes.
std::optional<std::size_t> FindSectionTail(const Document& doc, std::string_view section) {
  std::optional<std::size_t> tail;
  for (std::size_t i = 0; i < doc.lines.size(); ++i) {
    const std::string_view text = doc.Text(doc.lines[i]);
    if (const auto name = SectionName(text)) {
      if (tail) break;
      if (EqualsIgnoreAsciiCase(*name, section)) tail = i;
    } else if (tail && !TrimView(text).empty()) {
      tail = i;
    }
  }
  return tail;
}

// The size check keeps a lone quote from matching itself as both ends. One pair is taken off, no
// more, and quotes that differ stay.
std::string_view Unquote(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

bool HasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// The rules mirror the parser: SectionName would cut a section at its first ']', SplitKeyLine
// would cut a key at its first '=', a key starting with '[' could pass for a header, and blanks
// around a name are trimmed on reading. An empty value is allowed.
void CheckWritable(std::string_view section, std::string_view key, std::string_view value) {
  const bool sectionOk = !section.empty() && TrimView(section) == section && !HasLineBreak(section) &&
                         section.find(']') == std::string_view::npos && IsValidUtf8(section);
  const bool keyOk = !key.empty() && TrimView(key) == key && !HasLineBreak(key) &&
                     key.find('=') == std::string_view::npos && !key.starts_with('[') && IsValidUtf8(key);
  const bool valueOk = !HasLineBreak(value) && IsValidUtf8(value);
  if (!sectionOk || !keyOk || !valueOk) {
    throw IniError("Cannot write [" + std::string(section) + "] " + std::string(key) +
                   ": the name or value does not fit on one INI line");
  }
}

// write() may take only part of the bytes, hence the loop. A return of 0 counts as failure, so the
// loop cannot spin without progress.
bool WriteAll(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

constexpr std::string_view kTempMark = ".tmp.";

// Temporary files of earlier writes that never reached their rename (the
// process was killed in between): "<target>.tmp.XXXXXX", ours, regular.
// Earlier versions named them "<target>.XXXXXX"; of those only names with a
// digit or a capital are taken, so "config.ini.backup" stays.
void RemoveStaleTemporaries(const std::filesystem::path& target) {
  const std::string base = target.filename().string();
  const auto isTemporary = [&](std::string_view name) {
    // Seven is the dot and six characters of the shortest form; it also guarantees that there is a
    // character to strip below.
    if (!name.starts_with(base) || name.size() < base.size() + 7) return false;
    std::string_view rest = name.substr(base.size());
    const bool marked = rest.starts_with(kTempMark);
    // With the mark, "config.ini.tmp.aB3xYz" leaves "aB3xYz"; without it, just one character,
    // checked to be a dot on the next line, is taken off.
    rest.remove_prefix(marked ? kTempMark.size() : 1);
    if (rest.size() != 6 || (!marked && !name.substr(base.size()).starts_with('.'))) return false;
    bool mixed = marked;
    for (const unsigned char c : rest) {
      if (std::isalnum(c) == 0) return false;
      mixed = mixed || std::isdigit(c) != 0 || std::isupper(c) != 0;
    }
    return mixed;
  };
  std::error_code error;
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    struct stat info {};
    // lstat looks at the entry itself, so a symbolic link with a matching name is not taken for a
    // regular file.
    if (isTemporary(entry.path().filename().string()) && ::lstat(entry.path().c_str(), &info) == 0 &&
        S_ISREG(info.st_mode) && info.st_uid == ::geteuid()) {
      ::unlink(entry.path().c_str());
    }
  }
}

// Replaces the file through a temporary file beside it and a rename; the file
// keeps its mode, and a link's target is what gets replaced.
void ReplaceFile(const std::string& path, std::string_view bytes) {
  std::error_code ignored;
  // canonical() needs an existing file; for one still to be created it gives an empty path, and
  // the path is used as given.
  const std::filesystem::path resolved = std::filesystem::canonical(path, ignored);
  const std::string target = resolved.empty() ? path : resolved.string();
  const auto fail = [&](int error) {
    throw IniError("Cannot write \"" + path + "\": " + ErrorText(error));
  };
  struct stat info {};
  const bool exists = ::stat(target.c_str(), &info) == 0;
  // A rename needs write permission on the folder, not on the file, so without this check a
  // read-only file would be replaced.
  if (exists && ::access(target.c_str(), W_OK) != 0) fail(errno);
  RemoveStaleTemporaries(std::filesystem::path(target));
  std::string temp = target + std::string(kTempMark) + "XXXXXX";
  // mkostemp puts the name it chose into `temp` itself, which the rename and the unlink below rely
  // on. The file sits beside the target because a rename cannot cross file systems.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) fail(errno);
  // mkostemp creates the file for its owner only, so the mode has to be set explicitly: the old
  // file's, or 0644 for a new one, whatever the umask.
  const mode_t mode = exists ? (info.st_mode & 07777) : 0644;
  // The data is flushed before the rename, so that after a crash the target's name does not lead
  // to a file whose contents never reached the disk.
  const bool written = ::fchmod(fd, mode) == 0 && WriteAll(fd, bytes) && ::fsync(fd) == 0;
  // close() may change errno, so the reason of a failed step is saved first.
  const int writeError = errno;
  ::close(fd);
  if (!written || ::rename(temp.c_str(), target.c_str()) != 0) {
    const int error = written ? errno : writeError;
    ::unlink(temp.c_str());
    fail(error);
  }
}

// The document's bytes with `key=value` set as WriteString describes.
std::string WithEntry(const Document& doc, std::string_view section, std::string_view key, std::string_view value) {
  // The views point into `doc`, so the result is built in a separate string, and the caller
  // assigns it to the document only afterwards.
  const std::string_view bytes = doc.bytes;
  const std::string_view lineBreak = doc.LineBreak();
  std::string entry = std::string(key) + "=" + std::string(value);
  std::string out;
  if (const auto found = FindKey(doc, section, key)) {
    const Line& line = doc.lines[found->line];
    // The whole text of the line goes, but its break stays: setting "port" to 2 turns "Port =
    // 1\r\n" into "port=2\r\n", with the key spelled as the caller spells it.
    out.append(bytes.substr(0, line.begin)).append(entry).append(bytes.substr(line.end));
  } else if (const auto tail = FindSectionTail(doc, section)) {
    const Line& line = doc.lines[*tail];
    out.append(bytes.substr(0, line.next));
    // Adding y=2 to "[a]\nx=1" first closes the open line and gives "[a]\nx=1\ny=2\n"; without
    // this the result would run on as "x=1y=2".
    if (line.next == line.end) out.append(lineBreak);  // the file's last line had no break
    out.append(entry).append(lineBreak).append(bytes.substr(line.next));
  } else {
    out.append(bytes);
    // A file holding nothing but a byte-order mark has bytes but no lines; the header then follows
    // the mark directly.
    if (!out.empty() && !doc.lines.empty() && doc.lines.back().next == doc.lines.back().end) out.append(lineBreak);
    out.append("[").append(section).append("]").append(lineBreak).append(entry).append(lineBreak);
  }
  return out;
}

std::optional<std::string> Lookup(const std::string& path, std::string_view section, std::string_view key) {
  const Document doc = Load(path);
  const auto found = FindKey(doc, section, key);
  if (!found) return std::nullopt;
  // The value is copied because `doc`, whose bytes it points into, ends with this function.
  return std::string(Unquote(found->value));
}

}  // namespace

std::optional<int> ParseIniInteger(std::string_view text) {
  std::uint64_t magnitude = 0;
  const auto hex = [&](std::string_view digits) -> std::optional<int> {
    if (digits.empty()) return std::nullopt;
    for (const char c : digits) {
      int digit = 0;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else {
        return std::nullopt;
      }
      magnitude = magnitude * 16 + static_cast<std::uint64_t>(digit);
      // Checking after every digit keeps `magnitude` within 32 bits before the next
      // multiplication, so the 64-bit sum cannot overflow however long the text is. Leading zeros
      // do no harm.
      if (magnitude > 0xFFFFFFFFu) return std::nullopt;
    }
    // The bits are reinterpreted as signed: "0xFFFFFFFF" gives -1 and "$80000000" gives
    // -2147483648.
    return static_cast<int>(static_cast<std::uint32_t>(magnitude));
  };
  // The prefixes are tested before the sign, so "-0x10" goes the decimal way and fails at its 'x'.
  if (text.starts_with("0x") || text.starts_with("0X")) return hex(text.substr(2));
  if (text.starts_with('$')) return hex(text.substr(1));

  bool negative = false;
  if (text.starts_with('+') || text.starts_with('-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // The negative range reaches one further: "-2147483648" is accepted, "2147483648" is not.
  const std::uint64_t limit = negative ? 0x80000000u : 0x7FFFFFFFu;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
    if (magnitude > limit) return std::nullopt;
  }
  // Negating in 64 bits matters for 2147483648, which has no positive 32-bit int.
  const auto value = static_cast<std::int64_t>(magnitude);
  return static_cast<int>(negative ? -value : value);
}

IniFile::IniFile(std::string path) : path_(std::move(path)) {}

std::string IniFile::ReadString(std::string_view section, std::string_view key,
                                std::string_view fallback) const {
  auto value = Lookup(path_, section, key);
  // A key that is present with an empty value yields the empty string, not the fallback.
  return value ? *std::move(value) : std::string(fallback);
}

int IniFile::ReadInteger(std::string_view section, std::string_view key, int fallback) const {
  const auto text = Lookup(path_, section, key);
  if (!text) return fallback;
  return ParseIniInteger(*text).value_or(fallback);
}

bool IniFile::ReadBool(std::string_view section, std::string_view key, bool fallback) const {
  // Words are not numbers, so "true" or "no" in the file gives the fallback.
  return ReadInteger(section, key, fallback ? 1 : 0) != 0;
}

bool IniFile::ValueExists(std::string_view section, std::string_view key) const {
  return FindKey(Load(path_), section, key).has_value();
}

void IniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  WriteStrings(section, {{key, value}});
}

void IniFile::WriteStrings(std::string_view section, std::initializer_list<Entry> entries) {
  // All entries are checked before the file is even read, so one bad entry stops the whole call.
  for (const Entry& entry : entries) CheckWritable(section, entry.first, entry.second);
  Document doc = Load(path_);
  for (const Entry& entry : entries) {
    // Each entry works on the result of the one before: the first may create the section that the
    // second then finds, and a key given twice ends with its last value. The offsets are stale
    // after each splice, hence the new index.
    doc.bytes = WithEntry(doc, section, entry.first, entry.second);
    doc.lines = FindLines(doc.bytes, BodyStart(doc.bytes));
  }
  // A file past the size every reader takes could never be read again.
  if (doc.bytes.size() > kMaxTextFileBytes) {
    throw IniError("\"" + path_ + "\" would grow past " + std::to_string(kMaxTextFileBytes) +
                   " bytes; nothing was written");
  }
  ReplaceFile(path_, doc.bytes);
}

void IniFile::WriteInteger(std::string_view section, std::string_view key, int value) {
  WriteString(section, key, std::to_string(value));
}

}  // namespace platform
