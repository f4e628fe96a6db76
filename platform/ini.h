// The settings file: an INI file read and written in place. Section and key
// names match without regard to ASCII case; when a key occurs twice in a
// section (or in two sections of one name) the first occurrence counts.
#pragma once

#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

class IniError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Every call goes to the file: reads see what the last write left. A missing
// file reads as empty. Reads and writes throw IniError when the file exists
// but cannot be read or is not valid UTF-8 (a UTF-8 byte-order mark is
// allowed). Not thread-safe; one thread owns the object.
class IniFile {
 public:
  explicit IniFile(std::string path);

  const std::string& Path() const { return path_; }

  // The value without surrounding blanks and without one pair of matching
  // single or double quotes around the whole of it; `fallback` when missing.
  std::string ReadString(std::string_view section, std::string_view key,
                         std::string_view fallback) const;
  // The text value as a 32-bit integer (see ParseIniInteger); `fallback` when
  // missing, empty or not a number.
  int ReadInteger(std::string_view section, std::string_view key, int fallback) const;
  // An integer with fallback 0 or 1; non-zero is true.
  bool ReadBool(std::string_view section, std::string_view key, bool fallback) const;
  // True when the section holds the key, whatever its value.
  bool ValueExists(std::string_view section, std::string_view key) const;

  // Sets `key=value`: the line of the key's first occurrence is replaced, or
  // the line is added after the section's last non-blank line, or the section
  // is added at the end of the file (which is created when missing). Every
  // other byte of the file stays as it was. The file is replaced through a
  // temporary file, so a failure leaves it unchanged; throws IniError then,
  // for a section, key or value that would not read back as one line, and
  // when the file would grow past the size a read takes.
  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  // Several keys of one section in one replacement: all of them or none.
  using Entry = std::pair<std::string_view, std::string_view>;
  void WriteStrings(std::string_view section, std::initializer_list<Entry> entries);
  void WriteInteger(std::string_view section, std::string_view key, int value);

 private:
  std::string path_;
};

// Decimal with an optional sign, or hexadecimal after "0x" (any case) or "$"
// (up to 32 bits, read as signed); nothing otherwise or when out of range.
std::optional<int> ParseIniInteger(std::string_view text);

}  // namespace platform
