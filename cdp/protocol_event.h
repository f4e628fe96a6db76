// One received DevTools message as the window procedure hands it on: its
// text, the kind its routing goes by, and its members, read by the typed
// reader of protocol_json.h. The text is parsed once, when a handler first
// asks for a member, and every later handler reads the same document.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cdp/protocol_json.h"

namespace cdp {

class ProtocolEvent {
 public:
  // By the whole text, the first that matches: a method pattern inside a
  // string value is escaped, so it never matches.
  enum class Kind {
    BindingCalled,   // "method":"Runtime.bindingCalled"
    LoadEventFired,  // "method":"Page.loadEventFired"
    LifecycleEvent,  // "method":"Page.lifecycleEvent"
    ConsoleOrLog,    // "method":"Runtime.consoleAPICalled" or "method":"Log.entryAdded"
    Other,           // replies and every other event
  };

  explicit ProtocolEvent(std::string text);
  ProtocolEvent(const ProtocolEvent&) = delete;
  ProtocolEvent& operator=(const ProtocolEvent&) = delete;

  const std::string& Text() const { return text_; }
  Kind RouteKind() const { return kind_; }

  // The document; null when the text is not exactly one JSON value.
  const ProtocolDocument* Document() const;
  // The root when it is an object; null otherwise.
  const ProtocolValue* Object() const;
  // The top-level "method" when it is a string; empty otherwise.
  std::string Method() const { return StringMember(Object(), "method"); }

 private:
  std::string text_;
  Kind kind_;
  mutable bool parsed_ = false;
  mutable std::unique_ptr<ProtocolDocument> document_;
};

}  // namespace cdp
