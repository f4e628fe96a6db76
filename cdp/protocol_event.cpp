/*
 * Sorts a received message by searching its raw text, so routing needs no parse. The document is
 * built on the first request and then kept.
 */
#include "cdp/protocol_event.h"

namespace cdp {
namespace {

ProtocolEvent::Kind KindOf(std::string_view text) {
  const auto contains = [text](std::string_view pattern) { return text.find(pattern) != std::string_view::npos; };
  if (contains(R"("method":"Runtime.bindingCalled")")) return ProtocolEvent::Kind::BindingCalled;
  if (contains(R"("method":"Page.loadEventFired")")) return ProtocolEvent::Kind::LoadEventFired;
  if (contains(R"("method":"Page.lifecycleEvent")")) return ProtocolEvent::Kind::LifecycleEvent;
  if (contains(R"("method":"Runtime.consoleAPICalled")") || contains(R"("method":"Log.entryAdded")")) {
    return ProtocolEvent::Kind::ConsoleOrLog;
  }
  return ProtocolEvent::Kind::Other;
}

}  // namespace

// text_ is declared before kind_, so KindOf reads the member already filled, not the moved-from
// argument.
ProtocolEvent::ProtocolEvent(std::string text) : text_(std::move(text)), kind_(KindOf(text_)) {}

const ProtocolDocument* ProtocolEvent::Document() const {
  // The flag, not the pointer, records the attempt: text that fails to parse leaves a null
  // document and isn't parsed again.
  if (!parsed_) {
    document_ = ParseProtocolJson(text_);
    parsed_ = true;
  }
  return document_.get();
}

const ProtocolValue* ProtocolEvent::Object() const {
  const ProtocolDocument* document = Document();
  return document != nullptr && document->IsObject() ? document : nullptr;
}

}  // namespace cdp
