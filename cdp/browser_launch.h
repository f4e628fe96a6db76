// The controlled browser's process and its DevTools HTTP endpoint: finding
// the executable, starting it with a debugging port, waiting until
// "/json/version" answers and reading the browser-level WebSocket URL there.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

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

// Starts the browser as a program we own (see platform::StartOwned), with
// TMPDIR in "<profile>/tmp" so that its temporary folders stay in its profile. `showBrowserWindow` 0, or no
// display (HasDisplay), starts it headless (the latter is logged). Sets `processId`.
// Its standard error goes to `standardError` when that is not -1. False when
// it cannot be started, with errno left for the caller.
bool LaunchChrome(const std::string& exe, const std::string& profile, int port, int showBrowserWindow,
                  BrowserProcess& process, pid_t& processId, int standardError = -1);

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
