/*
 * Builds and sends the protocol commands for typing text, clicking and pressing keys. The command
 * builders only make text; the CDP_ functions add a fresh evaluation id and send it. Text must
 * pass through PrepareInsertText before InsertTextCommand. Of the actions, only the mouse press is
 * awaited.
 */
#include "cdp/input_events.h"

#include <stdexcept>

#include "cdp/command_text.h"
#include "core/json.h"
#include "platform/text.h"

namespace cdp {
namespace {

// The search resumes behind each replacement, so inserted text is not scanned again. In
// "a<br><br>b" the first token at 1 becomes two characters and the search goes on at 3, where the
// second now starts. `from` must not be empty, or the loop would never end.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::string InsertTextCommand(int id, std::string_view sessionId, std::string_view preparedText) {
  // Escaped already, and then given its line feeds.
  std::string quoted;
  quoted.reserve(preparedText.size() + 2);
  quoted.append(1, '"').append(preparedText).append(1, '"');
  // Raw, not String: a second escaping would double the backslash of each "\n" and the page would
  // receive a backslash and an n. In turn, unprepared text holding a quote would break the JSON.
  return SessionCommandText(id, sessionId, "Input.insertText", CommandParams().Raw("text", quoted).Text());
}

std::string MouseCommand(int id, std::string_view sessionId, bool press, int x, int y) {
  return SessionCommandText(id, sessionId, "Input.dispatchMouseEvent",
                     CommandParams()
                         .String("type", press ? "mousePressed" : "mouseReleased")
                         .Int("x", x)
                         .Int("y", y)
                         .String("button", "left")
                         .Int("clickCount", 1)
                         .Text());
}

std::string KeyEventCommand(int id, std::string_view sessionId, std::string_view type, std::string_view key,
                            std::string_view code, int virtualKey, int modifiers) {
  // The three texts come from a page: quoted, so none can add members.
  CommandParams params;
  params.String("type", type).String("key", key).String("code", code);
  params.Int("windowsVirtualKeyCode", virtualKey).Int("nativeVirtualKeyCode", virtualKey);
  // Left out when zero, which the protocol takes as no modifier held.
  if (modifiers != 0) params.Int("modifiers", modifiers);
  return SessionCommandText(id, sessionId, "Input.dispatchKeyEvent", params.Text());
}

// For example " a <br>" is trimmed to "a <br>" and then becomes "a \n" with an escaped line feed;
// the blank before the token stays because it was not at the end when the trim ran. Tokens match
// in this exact case, so "<BR>" is typed as it stands.
std::string PrepareInsertText(std::string_view text) {
  // After escaping only blanks can stand at the ends; the tokens are made
  // line feeds afterwards, so one at either end survives the trim.
  std::string prepared(platform::TrimView(core::EscapeJson(text)));
  ReplaceAll(prepared, "<br>", "\\n");
  ReplaceAll(prepared, "[br]", "\\n");
  return prepared;
}

void CDP_InsertText(CdpClient& client, const std::string& sessionId, const std::string& text) {
  const std::string prepared = PrepareInsertText(text);
  client.CDP_Send(InsertTextCommand(client.Ids().NextEvalId(), sessionId, prepared));
}

void CDP_MouseClick(CdpClient& client, const std::string& sessionId, int x, int y, int pressBudgetMs) {
  const int pressId = client.Ids().NextEvalId();
  // Awaited so that the release goes out only after the browser has dealt with the press.
  const std::string reply = client.SendAndWait(MouseCommand(pressId, sessionId, true, x, y), pressId, pressBudgetMs);
  if (reply.find("\"error\"") != std::string::npos) {
    throw std::runtime_error("Input.dispatchMouseEvent (down) error: " + reply);
  }
  // A command of its own with its own id, drawn only once the press has succeeded.
  client.CDP_Send(MouseCommand(client.Ids().NextEvalId(), sessionId, false, x, y));
}

void CDP_KeyEvent(CdpClient& client, const std::string& sessionId, const std::string& type, const std::string& key,
                  const std::string& code, int virtualKey, int modifiers) {
  client.CDP_Send(KeyEventCommand(client.Ids().NextEvalId(), sessionId, type, key, code, virtualKey, modifiers));
}

}  // namespace cdp
