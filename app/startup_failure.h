// Why a start-up stopped before the local server listens (or, with the
// server up, why there is nothing for it to serve), told in the same words
// on the start page, in the log, on standard error and in the status bar,
// each with what the user can do about it.
#pragma once

#include <string>

namespace app {

enum class StartupFailureKind {
  None,
  FolderNotWritable,
  LogUnusable,
  PortTaken,
  DatabaseUnreachable,
  NoWebApplication,
  Other
};

struct StartupFailure {
  StartupFailureKind kind = StartupFailureKind::None;
  std::string detail;  // the folder, or the error of the failed step
};

// The explanation and what to do, in the program's language.
std::string StartupFailureText(const StartupFailure& failure);
// What to do: the end of StartupFailureText.
std::string StartupFailureRemedy(const StartupFailure& failure);

// True when the running user may create files in `folder`.
bool FolderWritable(const std::string& folder);

// True when binding 127.0.0.1:`port` fails because something else holds it.
bool PortHeldElsewhere(int port);

}  // namespace app
