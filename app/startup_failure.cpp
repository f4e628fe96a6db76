/*
 * Puts a start-up failure into Japanese words for the user and holds the checks for a writable
 * folder and a taken port. WordsFor builds each message in two halves, what happened and what to
 * do; the full text joins them, and the remedy is the second half alone. For the same failure the
 * remedy is therefore an exact ending of the full text.
 */
#include "app/startup_failure.h"

#include <fcntl.h>
#include <unistd.h>

#include "platform/loopback_port.h"

namespace app {

namespace {

// What happened, then what to do about it.
struct FailureWords {
  // The halves are joined without a separator, so this one carries its own closing punctuation.
  std::string what;
  std::string todo;
};

FailureWords WordsFor(const StartupFailure& failure) {
  switch (failure.kind) {
    case StartupFailureKind::None:
      // Both halves stay empty, so no failure gives an empty text.
      return {};
    case StartupFailureKind::FolderNotWritable:
      return {"プログラムのフォルダー " + failure.detail +
                  " に書き込めないため、起動を中止しました（設定、ログ、データはこのフォルダーに保存されます）。",
              "このフォルダーに書き込み権限を与えるか、書き込めるフォルダーにプログラムを置いて"
              "（例: cmake --install build --prefix ~/.local）、再起動してください。"};
    case StartupFailureKind::LogUnusable:
      return {"ログファイルを作れないため、起動を中止しました（" + failure.detail + "）。",
              "プログラムのフォルダーにある log がフォルダーでなければ移すか削除し、log フォルダーに書き込めるように"
              "してから、再起動してください。"};
    // The address and port are written into the words and failure.detail is not used, so a change
    // of port has to be made here too.
    case StartupFailureKind::PortTaken:
      return {"127.0.0.1:8080 を別のプログラムが使用しているため、ローカルサーバーを起動できません"
              "（このプログラムはコンピューター 1 台につき 1 つだけ動かせます）。",
              "ほかのユーザーのこのプログラムや 8080 番ポートを使うサーバーを終了してから、再起動してください。"};
    case StartupFailureKind::DatabaseUnreachable:
      return {"config.ini の [database] に指定されたデータベースに接続できないため、ローカルサーバーを起動していません（" +
                  failure.detail + "）。",
              "データベースを起動するか、config.ini の [database] HostName、Database、UserName、Password を"
              "確認してから、再起動してください。"};
    case StartupFailureKind::NoWebApplication:
      return {"この実行ファイルの Web アプリケーションを開けないため、スタートページを表示できません（" + failure.detail +
                  "）。",
              "プログラムをビルドし直すか（cmake --build build）、インストールし直してから、再起動してください。"};
    // Leaves the switch for the general words below. Without a default label, the compiler can
    // warn about a new kind that has no case.
    case StartupFailureKind::Other:
      break;
  }
  return {"ローカルサーバーを起動できません（" + failure.detail + "）。", "原因を取り除いてから、再起動してください。"};
}

}  // namespace

std::string StartupFailureText(const StartupFailure& failure) {
  FailureWords words = WordsFor(failure);
  return words.what + words.todo;
}

std::string StartupFailureRemedy(const StartupFailure& failure) { return WordsFor(failure).todo; }

// Creating a file takes both write and search rights on the folder, hence the two bits. A folder
// that does not exist gives false too.
bool FolderWritable(const std::string& folder) {
  // The effective user's rights, and a read-only file system, as a create
  // in the folder would meet them.
  return ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

bool PortHeldElsewhere(int port) { return platform::LoopbackPortHeld(port); }

}  // namespace app
