// The risk check: a page text and a prompt go to the chat service, and the
// answer goes to a result file and the main window's memo. The chat request,
// the file-level worker and the window's command.
#pragma once

#include <functional>
#include <string>

#include "core/chat_client.h"

namespace core {
class Memo;
}

namespace pdftext {

// The fixed instruction around the text under review.
extern const char kRiskCheckInstruction[];
extern const char kRiskCheckClosing[];
extern const char kRiskCheckTruncationNote[];

// Sends the prompt as the system message and the text (cut to 30000 UTF-16
// code units) as the user message. Always answers a text: the answer, the
// raw reply when it is not a well-formed answer, or a Japanese message.
// Never throws. Blocks the calling thread while the service answers.
std::string CallChatGPTForRiskCheck(const core::ChatClientContext& form, const std::string& promptText,
                                    const std::string& reviewText);

// The answer with every CR LF, CR and LF made CR LF.
std::string MemoText(const std::string& text);

// Reads path1 and the prompt file (empty name: "prompt1.txt", relative to the
// current folder), has the chat request review the text, writes its answer
// to path2 (UTF-8 with byte-order mark) and into `memo2`. Answers a result
// envelope: "ok" true when the service answered; false with the reason (a
// failed request with the service's own message, a missing file) otherwise,
// the error text still written to path2.
std::string RiskCheckFile(const core::ChatClientContext& form, core::Memo& memo2, const std::string& path1,
                          const std::string& path2, const std::string& promptName);

// What the risk-check command drives of the main window.
struct RiskCheckWindow {
  std::string OutputDir;  // output/ beside the executable, ending in "/"
  bool& Busy;
  core::Memo& Memo10;
  int& ProgressBar1;           // position; the range is 0 to 100
  bool& BtnRecv1Enabled;
  std::function<std::string(const std::string& path1, const std::string& path2, const std::string& promptName)>
      RiskCheckFile;
  std::function<void(const std::string&)> ShowMessage;     // a box with OK
  std::function<bool(const std::string&)> ConfirmYesNo;    // true for Yes
  std::function<void(bool)> SetHourglass;
  std::function<void()> ProcessMessages;
  std::function<void()> PostAdvance;  // WM_APP_ADVANCE to the main window
};

inline constexpr char kOpenPageFirstMessage[] = "URLを入力しブラウザにページを表示してください。";
inline constexpr char kRiskCheckConfirmMessage[] = "リスクチェックを実行します。\nよろしいですか？";
inline constexpr char kRiskCheckDoneMessage[] = "リスクチェック完了";
inline constexpr char kRiskCheckFailedMessage[] = "リスクチェックを完了できませんでした。";

// Why a result envelope of RiskCheckFile is no success (a missing prompt
// file with the full path looked at); empty for a success.
std::string RiskCheckFailure(const std::string& envelope);

// The risk-check command (the button and the bridge's "RiskCheckFile"):
// checks output/text.txt, keeps a time-stamped copy, runs the worker with a
// time-stamped result file and "prompt1.txt", deletes text.txt, shows
// "リスクチェック完了" or, when the worker failed, why (also logged), and always
// ends by clearing Busy and posting WM_APP_ADVANCE. A failed copy or delete
// throws std::filesystem::filesystem_error after the closing steps.
void BtnRecv1Click(const RiskCheckWindow& window);

}  // namespace pdftext
