// The program's side of the page bridge without a browser connection: the
// parts a runner::BridgeHost lends, owned together, for suites that need a
// dispatcher, native commands or the browser shutdown but no browser.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "cdp/cdp_client.h"
#include "cdp/connection_setup.h"
#include "cdp/message_processing.h"
#include "core/memo.h"
#include "core/token_store.h"
#include "platform/ui_loop.h"
#include "runner/bridge_host.h"

namespace test_support {

struct BridgeHostParts {
  // `exeDir` ends in "/"; by default a folder that does not exist.
  explicit BridgeHostParts(std::string folder = "/nonexistent/")
      : exeDir(std::move(folder)), includeDir(exeDir + "include/") {}

  runner::BridgeHost Host(runner::BridgeServices services = {}) {
    return runner::BridgeHost{client, connection, captures, frames, loop.Poster(), busy, memo, tokens, exeDir, includeDir,
                              std::move(services)};
  }

  std::string exeDir;
  std::string includeDir;
  platform::UiLoop loop;
  cdp::CdpClient client{loop};
  cdp::BrowserConnection connection{client, loop.Poster()};
  cdp::PendingCaptures captures;
  cdp::FrameState frames;
  bool busy = false;
  core::Memo memo;
  std::unique_ptr<core::TokenStore> tokens = std::make_unique<core::TokenStore>();
};

}  // namespace test_support
