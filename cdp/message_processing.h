// The reply and event handler of the DevTools client: capture replies become
// files, other replies go to the table of waiting commands, the page's main
// frame and its default execution context are tracked (and get the bridge),
// inner messages of non-flat sessions are unwrapped, network events go to
// the request monitor, and inner "nativeHost" binding calls to the step
// handler. UI thread only.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "cdp/protocol_event.h"
#include "cdp/protocol_json.h"

namespace cdp {

// The main frame and its contexts.
struct FrameState {
  std::string MainFrameId;
  int MainContextId = 0;
  int BindingContextId = 0;
  // What the browser reported of every live execution context, by id: its
  // origin, its id unique across the browser's processes (a context id is
  // reused by a page of another process), and the frame and document
  // (loader id) it was made for, when known; a frame's new document clears
  // the last two.
  struct LiveContext {
    std::string origin;
    std::string uniqueId;
    std::string frameId;
    std::string loaderId;
  };
  std::map<int, LiveContext> Contexts;
  // The document (its loader id) each frame shows, by frame id.
  std::map<std::string, std::string> FrameDocuments;

  // The origin Chromium reported for the context when it was created
  // ("null" or empty for an opaque one); null for a context never reported
  // or already gone.
  const std::string* OriginOf(int contextId) const;
  // The unique id the browser reported for the live context; empty when it
  // reported none or the context is gone.
  std::string UniqueIdOf(int contextId) const;
  // The loader id of the document the context belongs to; empty when unknown.
  std::string DocumentOf(int contextId) const;
};

// The main frame's change as the browser reports it: a new document, or a
// move within the one it shows (newDocument false, loaderId empty), in the
// session that reported it.
struct MainFrameChange {
  bool newDocument = true;
  std::string loaderId;
  std::string url;
  std::string securityOrigin;
  std::string sessionId = {};
};

// The one outstanding print-to-PDF and the one outstanding screenshot.
struct PendingCaptures {
  int PendingPdfId = 0;
  std::string PendingPdfPath;
  int PendingPngId = 0;
  std::string PendingPngPath;
};

// Where the processing hands what it does not handle itself. Empty hooks
// are skipped.
struct MessageHooks {
  // A reply, with its id as MessageId reads it.
  std::function<void(long long id, const std::string& message)> HandleCDPResponse;
  // The four network events, with the whole parsed message.
  std::function<void(std::string_view method, const ProtocolValue& message)> NetworkEvent;
  // A new default context of the main frame.
  std::function<void(int contextId)> InstallBridgeForContext;
  std::function<void(const std::string& payload)> HandleNativeHostStep;
  std::function<void(const MainFrameChange& change)> MainFrameChanged = {};
};

class MessageProcessor {
 public:
  // Inner messages nest at most this deep; deeper ones are dropped.
  static constexpr int kMaxInnerDepth = 8;
  // Contexts whose origin is kept at most.
  static constexpr std::size_t kMaxContexts = 4096;

  explicit MessageProcessor(MessageHooks hooks) : hooks_(std::move(hooks)) {}

  // Handles one received message (one JSON object), reading the event's
  // document. Exceptions of the hooks pass to the caller; capture write
  // failures are logged.
  void ProcessCDPMessage(const ProtocolEvent& message) { Process(message, 0); }
  // The same for a text nobody has read yet.
  void ProcessCDPMessage(const std::string& message) { Process(ProtocolEvent(message), 0); }

  FrameState Frames;
  PendingCaptures Captures;

 private:
  void Process(const ProtocolEvent& message, int depth);
  bool SaveCapture(const ProtocolValue& message, int& pendingId, std::string& pendingPath,
                   std::string_view savedLog, std::string_view failedLog);
  void FrameNavigated(const ProtocolValue& message);
  void NavigatedWithinDocument(const ProtocolValue& message);
  void ContextCreated(const ProtocolValue& message);
  void ContextDestroyed(const ProtocolValue& message);
  void ContextsCleared();
  void InnerBindingCalled(const ProtocolValue& message);

  MessageHooks hooks_;
};

}  // namespace cdp
