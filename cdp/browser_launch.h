// The controlled browser's process and its DevTools HTTP endpoint: finding
// the executable, starting it with a debugging port, waiting until
// "/json/version" answers and reading the browser-level WebSocket URL there.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/private_files.h"
#include "platform/process.h"

namespace cdp {

// A browser process we started: it dies with the program, and ends with its
// whole process group when this goes.
using BrowserProcess = platform::OwnedProcess;

// The browser's executable: `configured` when not empty (it must exist and be
// executable), else the first of chromium, chromium-browser and google-chrome
// on the PATH. On failure returns empty text and sets `error` to the text
// that tells the user what to do.
std::string FindBrowserExecutable(const std::string& configured, std::string& error);

// True when the browser can open a window: a Wayland display is named in
// the environment, or an X display is named and accepts a connection. One
// that is named but does not answer (gone, or refusing more clients) ends a
// windowed browser at once.
bool HasDisplay();

// The argument vector of the browser: the executable, the debugging port,
// "--headless" when `headless`, the profile folder, the fixed switches,
// "--no-sandbox" when `asRoot`, and "about:blank" last.
std::vector<std::string> BrowserArguments(const std::string& exe, const std::string& profile, int port,
                                          bool headless, bool asRoot);

// What the browser adds below its temporary folder for the socket of its
// profile, at the longest (Chromium's "org.chromium.Chromium.XXXXXX"): the
// browser aborts when the whole path does not fit a Unix socket's address.
inline constexpr std::size_t kBrowserSocketTailBytes = sizeof "/org.chromium.Chromium.XXXXXX/SingletonSocket" - 1;
// The name of the browser's temporary folder, before mkdtemp's six letters.
inline constexpr char kBrowserTempPrefix[] = "quorvane-browser-";

// The folder in which the browser's temporary folder is made: the user's
// runtime folder when the browser's socket paths fit below it, else
// "/tmp/quorvane-<uid>". `runtimeDir` is $XDG_RUNTIME_DIR (empty: unset).
std::string BrowserTempParent(std::string_view runtimeDir);

// A fresh folder of this user's alone for the browser's temporary files, in
// BrowserTempParent(): wherever the program is installed, the browser's
// socket paths fit. Nothing, with the reason in `error`, when it cannot be
// made in a folder closed to others.
std::optional<platform::PrivateTempFolder> MakeBrowserTempFolder(std::string& error);

// Starts the browser as a program we own (see platform::StartOwned), with
// TMPDIR in `tempDir` (see MakeBrowserTempFolder). `showBrowserWindow` 0, or
// no display (HasDisplay), starts it headless (the latter is logged). Sets
// `processId`. Its standard error goes to `standardError` when that is not
// -1. False when it cannot be started, with errno left for the caller.
bool LaunchChrome(const std::string& exe, const std::string& profile, const std::string& tempDir, int port,
                  int showBrowserWindow, BrowserProcess& process, pid_t& processId, int standardError = -1);

// The message of the last fatal line the browser wrote ("[…:FATAL:file.cc:315]
// Socket path too long: …" gives "Socket path too long: …"): why it
// aborted. Empty when it wrote none.
std::string BrowserFatalMessage(std::string_view output);

// "http://127.0.0.1:<port>/json/version"
inline constexpr int kEndCheckMs = 50;
std::string DevToolsEndpointUrl(int port);

// Polls the endpoint every 300 ms (each attempt at most 1000 ms) until it
// answers with a success status. True for a non-empty body, false for an
// empty one or when `budgetMs` is spent. `alive`, when given, is asked
// between attempts and every kEndCheckMs of the pauses: a browser that has
// ended ends the wait at once (alive->Running() then says so).
bool WaitForDevToolsEndpoint(int port, std::uint32_t budgetMs, BrowserProcess* alive = nullptr);

// The member "webSocketDebuggerUrl" of the endpoint's reply. Raises
// std::runtime_error: "Invalid JSON from /json/version", "JSON root is not an
// object", "webSocketDebuggerUrl not found", or the HTTP client's error.
std::string GetWebSocketDebuggerUrl(int port);

}  // namespace cdp
