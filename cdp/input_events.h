// Acting on a page as a user would, through the protocol's input domain:
// text insertion at the focused element, a left click, one key event. Each
// command goes out in the caller's session on the program's connection and
// takes its id from the evaluation counter.
#pragma once

#include <string>
#include <string_view>

#include "cdp/cdp_client.h"

namespace cdp {

// How long a click waits for the browser to answer its press.
inline constexpr int kMousePressBudgetMs = 10000;

// The commands as sent. The session id, and the type, key and code of a key
// event, are written unescaped: callers pass plain names.
std::string InsertTextCommand(int id, std::string_view sessionId, std::string_view preparedText);
std::string MouseCommand(int id, std::string_view sessionId, bool press, int x, int y);
std::string KeyEventCommand(int id, std::string_view sessionId, std::string_view type, std::string_view key,
                            std::string_view code, int virtualKey, int modifiers);

// The text as the insertion command carries it: JSON-escaped, blanks cut from
// both ends, then every "<br>" and "[br]" made an escaped line feed.
std::string PrepareInsertText(std::string_view text);

// Sends without awaiting the reply. A failed send raises.
void CDP_InsertText(CdpClient& client, const std::string& sessionId, const std::string& text);

// Presses and awaits the answer; an answer holding "error" (a time-out
// included) raises std::runtime_error "Input.dispatchMouseEvent (down)
// error: " + the answer and sends no release. Otherwise sends the release
// without awaiting it. Pumps the message loop while it waits.
void CDP_MouseClick(CdpClient& client, const std::string& sessionId, int x, int y,
                    int pressBudgetMs = kMousePressBudgetMs);

// One key event, not awaited.
void CDP_KeyEvent(CdpClient& client, const std::string& sessionId, const std::string& type, const std::string& key,
                  const std::string& code, int virtualKey, int modifiers);

}  // namespace cdp
