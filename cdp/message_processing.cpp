/*
 * Sorts each incoming protocol message and keeps the picture of frames and script contexts that
 * the rest of the program asks about. Process takes replies to pending captures first, then other
 * replies, then events by method name, and unwraps messages nested inside an event by calling
 * itself. Frame events record which document each frame shows, and context events tie contexts to
 * those documents, so the order of arrival matters. Results leave through hooks, each tested
 * before its call and so optional.
 */
#include "cdp/message_processing.h"

#include <optional>
#include <stdexcept>

#include "core/json.h"
#include "core/log.h"
#include "core/text_file.h"
#include "platform/base64.h"
#include "platform/text.h"

namespace cdp {
namespace {

using core::Log;

bool IsNetworkEvent(std::string_view method) {
  return method == "Network.requestWillBeSent" || method == "Network.responseReceived" ||
         method == "Network.loadingFinished" || method == "Network.loadingFailed";
}

// Decodes fully before touching the file, so invalid data leaves whatever is at the path as it
// was. Both failures throw, for SaveCapture to log.
void WriteCapture(const std::string& path, std::string_view base64) {
  const std::optional<std::string> bytes = platform::DecodeBase64(base64);
  if (!bytes) throw std::runtime_error("the data is not valid Base64");
  if (!core::WriteFileAtomically(path, *bytes)) throw std::runtime_error("Cannot create file \"" + path + "\"");
}

}  // namespace

void MessageProcessor::Process(const ProtocolEvent& message, int depth) {
  const ProtocolDocument* document = message.Document();
  if (document == nullptr) {
    Log("CDP JSON parse failed: " + message.Text());
    return;
  }
  if (!document->IsObject()) return;
  const ProtocolValue& root = *document;

  // Comes before the general reply branch, which would otherwise pass the captured data to
  // HandleCDPResponse. A message that matches neither pending id falls through unchanged.
  if (SaveCapture(root, Captures.PendingPdfId, Captures.PendingPdfPath, "PDF saved: ",
                  "printBackground save failed: ") ||
      SaveCapture(root, Captures.PendingPngId, Captures.PendingPngPath, "PNG saved: ",
                  "captureScreenshot save failed: ")) {
    return;
  }
  // A message with an id answers a command; events carry none. Methods not named below are logged
  // and otherwise ignored.
  if (core::FindMember(&root, "id") != nullptr) {
    Log("ProcessCDPMessage: response id=" + MemberText(&root, "id"));
    if (hooks_.HandleCDPResponse) hooks_.HandleCDPResponse(MessageId(root), message.Text());
    return;
  }

  const std::string method = StringMember(&root, "method");
  Log("ProcessCDPMessage: method=" + method);
  if (method == "Page.frameNavigated") {
    FrameNavigated(root);
  } else if (method == "Page.navigatedWithinDocument") {
    NavigatedWithinDocument(root);
  } else if (method == "Target.receivedMessageFromTarget") {
    bool isString = false;
    const std::string inner = StringMember(ObjectMember(&root, "params"), "message", &isString);
    if (!isString) return;
    Log("ProcessCDPMessage: inner message = " + inner);
    // The inner text is chosen by the sender and can wrap a further message, so the depth limit
    // bounds the recursion.
    if (depth >= kMaxInnerDepth) {
      Log("ProcessCDPMessage: inner messages nested too deep, dropped");
      return;
    }
    Process(ProtocolEvent(inner), depth + 1);
  } else if (method == "Runtime.executionContextCreated") {
    ContextCreated(root);
  } else if (method == "Runtime.executionContextDestroyed") {
    ContextDestroyed(root);
  } else if (method == "Runtime.executionContextsCleared") {
    ContextsCleared();
  } else if (IsNetworkEvent(method)) {
    if (hooks_.NetworkEvent) hooks_.NetworkEvent(method, root);
  } else if (method == "Runtime.bindingCalled") {
    InnerBindingCalled(root);
  }
}

// An id of 0 or an empty path means that no capture is pending. True means the reply was consumed,
// even when the file could not be written; false passes it on to the other branches.
bool MessageProcessor::SaveCapture(const ProtocolValue& message, int& pendingId, std::string& pendingPath,
                                   std::string_view savedLog, std::string_view failedLog) {
  if (pendingId == 0 || pendingPath.empty() || core::FindMember(&message, "id") == nullptr ||
      core::ParseDecimalInt(MemberText(&message, "id")) != pendingId) {
    return false;
  }
  bool hasData = false;
  const std::string data = StringMember(ObjectMember(&message, "result"), "data", &hasData);
  if (!hasData) return false;  // an error reply: handled like any other reply
  try {
    WriteCapture(pendingPath, data);
    Log(std::string(savedLog) + pendingPath);
    // Cleared only after the file is written, so a failed save leaves both set.
    pendingId = 0;
    pendingPath.clear();
  } catch (const std::exception& e) {
    Log(std::string(failedLog) + e.what());
  }
  return true;
}

// Say frame F showed loader L1 with context 5 and now reports L2. F is recorded with L2 and
// context 5 is cut loose, so DocumentOf(5) turns empty; a context created for F afterwards gets
// L2. A child frame stops there, while the main frame also resets the main and binding contexts
// and tells the hook.
void MessageProcessor::FrameNavigated(const ProtocolValue& message) {
  const ProtocolValue* frame = ObjectMember(ObjectMember(&message, "params"), "frame");
  if (frame == nullptr) return;
  const std::string id = MemberText(frame, "id");
  const std::string parentId = MemberText(frame, "parentId");
  const std::string loaderId = MemberText(frame, "loaderId");
  const std::string url = MemberText(frame, "url");
  Log("Page.frameNavigated: frameId=" + id + " parentId=" + parentId + " loaderId=" + loaderId + " url=" + url);
  // Bounded even when frames are never reported gone.
  if (Frames.FrameDocuments.size() >= kMaxContexts) Frames.FrameDocuments.clear();
  if (!id.empty()) Frames.FrameDocuments[id] = loaderId;
  // Contexts made before the frame's new document are its old one's.
  for (auto& [contextId, context] : Frames.Contexts) {
    if (context.frameId != id) continue;
    // The entry itself stays, so the context's origin and unique id can still be looked up.
    context.frameId.clear();
    context.loaderId.clear();
  }
  // Only the top frame has no parent.
  if (!parentId.empty()) return;
  Frames.MainFrameId = id;
  Frames.MainContextId = 0;
  Frames.BindingContextId = 0;
  Log("MainFrame updated: " + Frames.MainFrameId);
  // Called last, so that a hook reading Frames sees the new main frame and no leftover context of
  // the old one.
  if (hooks_.MainFrameChanged) {
    hooks_.MainFrameChanged({.newDocument = true,
                             .loaderId = loaderId,
                             .url = url,
                             .securityOrigin = MemberText(frame, "securityOrigin"),
                             .sessionId = MemberText(&message, "sessionId")});
  }
}

// The document stays the same, as with a change of the URL's fragment, so frames and contexts are
// left alone and only the hook hears of it. The test for an empty id keeps an event without a
// frame from matching a MainFrameId that is still empty.
void MessageProcessor::NavigatedWithinDocument(const ProtocolValue& message) {
  const ProtocolValue* params = ObjectMember(&message, "params");
  const std::string frameId = MemberText(params, "frameId");
  if (frameId.empty() || frameId != Frames.MainFrameId || !hooks_.MainFrameChanged) return;
  hooks_.MainFrameChanged({.newDocument = false,
                           .loaderId = {},
                           .url = MemberText(params, "url"),
                           .securityOrigin = {},
                           .sessionId = MemberText(&message, "sessionId")});
}

// Null means an unknown context, which differs from a known one with an empty origin. The pointer
// leads into the map entry, so it must not be kept past the next event, which may remove that
// entry.
const std::string* FrameState::OriginOf(int contextId) const {
  const auto context = Contexts.find(contextId);
  return contextId == 0 || context == Contexts.end() ? nullptr : &context->second.origin;
}

std::string FrameState::DocumentOf(int contextId) const {
  const auto context = Contexts.find(contextId);
  return contextId == 0 || context == Contexts.end() ? std::string() : context->second.loaderId;
}

// Needs no test for 0, since ContextCreated stores no context under that id.
std::string FrameState::UniqueIdOf(int contextId) const {
  const auto context = Contexts.find(contextId);
  return context == Contexts.end() ? std::string() : context->second.uniqueId;
}

void MessageProcessor::ContextCreated(const ProtocolValue& message) {
  const ProtocolValue* context = ObjectMember(ObjectMember(&message, "params"), "context");
  if (context == nullptr) return;
  const int id = IntMember(context, "id");
  // Bounded even when no context is ever reported destroyed.
  if (Frames.Contexts.size() >= kMaxContexts) Frames.Contexts.clear();
  const ProtocolValue* auxData = ObjectMember(context, "auxData");
  bool isDefault = false;
  if (core::FindMember(auxData, "isDefault") != nullptr) {
    const std::string text = platform::AsciiLower(MemberText(auxData, "isDefault"));
    // Compared as text, so true in any letter case and 1 both count.
    isDefault = text == "true" || text == "1";
  }
  const std::string frameId = MemberText(auxData, "frameId");
  // A context is made for the document its frame shows by then: the browser
  // reports the new document before any context of it.
  if (id != 0) {
    const auto document = Frames.FrameDocuments.find(frameId);
    const bool known = document != Frames.FrameDocuments.end();
    // When no document is known for the frame, the frame id is left blank too: the context then
    // belongs to no frame, and DocumentOf gives an empty text instead of a guess.
    Frames.Contexts[id] = {MemberText(context, "origin"), MemberText(context, "uniqueId"),
                           known ? frameId : std::string(), known ? document->second : std::string()};
  }
  Log("Runtime.executionContextCreated: id=" + std::to_string(id) + " isDefault=" + (isDefault ? "true" : "false") +
      " frameId=" + frameId + " mainFrameId=" + Frames.MainFrameId);
  // Only the default context of the main frame is adopted; isolated worlds and child frames are
  // recorded above but go no further. Before the first main-frame navigation nothing can match.
  if (!isDefault || id == 0 || Frames.MainFrameId.empty() ||
      !platform::EqualsIgnoreAsciiCase(frameId, Frames.MainFrameId)) {
    return;
  }
  Frames.MainContextId = id;
  Log("Main context adopted: " + std::to_string(id));
  // Runs after the adoption, so the hook already finds this id in MainContextId.
  if (hooks_.InstallBridgeForContext) hooks_.InstallBridgeForContext(id);
}

void MessageProcessor::ContextDestroyed(const ProtocolValue& message) {
  const ProtocolValue* params = ObjectMember(&message, "params");
  if (params == nullptr) return;
  const int id = IntMember(params, "executionContextId");
  Log("Runtime.executionContextDestroyed: id=" + std::to_string(id));
  Frames.Contexts.erase(id);
  // Compared by id because the report may come late: if 6 was adopted after 5, the end of 5 must
  // leave 6 in place.
  if (id != 0 && id == Frames.MainContextId) {
    Log("Main context destroyed");
    Frames.MainContextId = 0;
  }
  if (id != 0 && id == Frames.BindingContextId) Frames.BindingContextId = 0;
}

// The page's document went, with every context of it; a new process names
// no destroyed context of the one before.
void MessageProcessor::ContextsCleared() { Frames.Contexts.clear(); }

void MessageProcessor::InnerBindingCalled(const ProtocolValue& message) {
  const ProtocolValue* params = ObjectMember(&message, "params");
  if (params == nullptr) return;
  // Recorded before the name is checked, so a call of any binding updates it, and it is already
  // set when the hook below runs.
  if (const int contextId = IntMember(params, "executionContextId"); contextId != 0) {
    Frames.BindingContextId = contextId;
    Log("[bindingCalled] executionContextId=" + std::to_string(contextId));
  }
  // This is the name that Connect registers with Runtime.addBinding; calls of other bindings end
  // here.
  if (!platform::EqualsIgnoreAsciiCase(StringMember(params, "name"), "nativeHost")) return;
  const std::string payload = StringMember(params, "payload");
  Log("Runtime.bindingCalled payload=" + payload);
  if (hooks_.HandleNativeHostStep) hooks_.HandleNativeHostStep(payload);
}

}  // namespace cdp
