// The protocol message processing: capture replies, other replies, frame and
// context tracking, inner messages and their depth, inner binding calls.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "cdp/cdp_client.h"
#include "cdp/message_processing.h"
#include "platform/base64.h"
#include "tests/support/log_capture.h"

namespace cdp {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The inner message as the string member of a target message.
std::string Wrapped(const std::string& inner) {
  std::string escaped;
  for (const char c : inner) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return R"({"method":"Target.receivedMessageFromTarget","params":{"message":")" + escaped + "\"}}";
}

class MessageProcessingTest : public testing::Test {
 protected:
  MessageProcessingTest()
      : processor(MessageHooks{
            .HandleCDPResponse =
                [this](long long id, const std::string& m) {
                  responses.push_back(m);
                  responseIds.push_back(id);
                },
            .NetworkEvent = [this](std::string_view method, const ProtocolValue& m) {
              network.push_back(std::string(method) + ":" + MemberText(&m, "method"));
            },
            .InstallBridgeForContext = [this](int id) { installs.push_back(id); },
            .HandleNativeHostStep = [this](const std::string& p) { steps.push_back(p); },
            .MainFrameChanged =
                [this](const MainFrameChange& c) {
                  changes.push_back((c.newDocument ? "new " : "within ") + c.loaderId + " " + c.url + " " +
                                    c.securityOrigin);
                },
        }) {
    dir = fs::temp_directory_path() / ("quorvane-processing-" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  ~MessageProcessingTest() override { fs::remove_all(dir); }

  void Process(const std::string& message) { processor.ProcessCDPMessage(message); }

  conn_test::LogCapture log;
  std::vector<std::string> responses;
  std::vector<long long> responseIds;
  std::vector<std::string> network;
  std::vector<int> installs;
  std::vector<std::string> steps;
  std::vector<std::string> changes;
  MessageProcessor processor;
  fs::path dir;
};

TEST_F(MessageProcessingTest, CaptureRepliesBecomeFilesAndOtherRepliesReachTheWaitingTable) {
  const std::string pdfBytes("%PDF-1.4\0\x01\xFF", 11);
  const std::string pngBytes("\x89PNG\r\n\x1a\n", 8);
  processor.Captures = {12, (dir / "a.pdf").string(), 13, (dir / "a.png").string()};

  Process(R"({"id":7,"result":{}})");
  EXPECT_TRUE(log.Has("ProcessCDPMessage: response id=7"));
  // The PNG reply first; the PDF's id given as a string of digits.
  Process(R"({"id":13,"result":{"data":")" + platform::EncodeBase64(pngBytes) + "\"}}");
  Process(R"({"id":"12","result":{"data":")" + platform::EncodeBase64(pdfBytes) + "\"}}");

  EXPECT_EQ(ReadAll(dir / "a.pdf"), pdfBytes);
  EXPECT_EQ(ReadAll(dir / "a.png"), pngBytes);
  EXPECT_TRUE(log.Has("PDF saved: " + (dir / "a.pdf").string()));
  EXPECT_TRUE(log.Has("PNG saved: " + (dir / "a.png").string()));
  EXPECT_EQ(processor.Captures.PendingPdfId, 0);
  EXPECT_TRUE(processor.Captures.PendingPdfPath.empty());
  EXPECT_EQ(processor.Captures.PendingPngId, 0);
  EXPECT_EQ(responses, std::vector<std::string>{R"({"id":7,"result":{}})"}) << "captures never reach the table";
}

// The reply's id is read from the parsed message, where numbers are typed:
// it must be the id the text gives.
TEST_F(MessageProcessingTest, RepliesCarryTheIdTheirTextGives) {
  for (const char* id : {"7", "\"12\"", "\"+5\"", "0", "-3", "7.5", "1e2", "\"x\"", "true", "null", "{}",
                         "9223372036854775807", "9223372036854775808", "99999999999999999999"}) {
    responses.clear();
    responseIds.clear();
    const std::string reply = std::string(R"({"id":)") + id + R"(,"result":{}})";
    Process(reply);
    ASSERT_EQ(responses.size(), 1u) << reply;
    EXPECT_EQ(responseIds.front(), cdp::MessageId(reply)) << reply;
  }
}

TEST_F(MessageProcessingTest, FailedCapturesKeepTheirRecord) {
  const std::string missingFolder = (dir / "no-such-folder" / "x.png").string();
  struct Case {
    std::string reply;
    std::string log;  // prefix
    bool reachesTable;
  };
  const Case cases[] = {
      {R"({"id":12,"error":{"code":-32000,"message":"x"}})", "ProcessCDPMessage: response id=12", true},
      {R"({"id":12,"result":{"data":"not base64!"}})", "captureScreenshot save failed: ", false},
      {R"({"id":12,"result":{"data":"QUJD"}})", "captureScreenshot save failed: Cannot create file", false},
  };
  for (const Case& c : cases) {
    log.Clear();
    responses.clear();
    processor.Captures = {0, {}, 12, missingFolder};
    Process(c.reply);
    EXPECT_TRUE(log.HasPrefix(c.log)) << c.reply;
    EXPECT_EQ(responses.size(), c.reachesTable ? 1u : 0u) << c.reply;
    EXPECT_EQ(processor.Captures.PendingPngId, 12) << c.reply;
    EXPECT_EQ(processor.Captures.PendingPngPath, missingFolder) << c.reply;
  }
  EXPECT_FALSE(fs::exists(dir / "no-such-folder"));
}

TEST_F(MessageProcessingTest, MainFrameAndDefaultContextAreTrackedAndGetTheBridge) {
  Process(R"({"method":"Runtime.executionContextCreated","params":{"context":{"id":3,"auxData":{"isDefault":true,"frameId":"F1"}}}})");
  EXPECT_TRUE(installs.empty()) << "no main frame known yet";

  Process(R"({"method":"Page.frameNavigated","params":{"frame":{"id":"F1","url":"http://a/"}}})");
  EXPECT_EQ(processor.Frames.MainFrameId, "F1");
  EXPECT_TRUE(log.Has("MainFrame updated: F1"));
  Process(R"({"method":"Page.frameNavigated","params":{"frame":{"id":"C1","parentId":"F1","url":"http://a/c"}}})");
  EXPECT_EQ(processor.Frames.MainFrameId, "F1") << "a child frame changes nothing";

  struct Case {
    std::string context;
    bool adopted;
  };
  const Case cases[] = {
      {R"({"id":4,"auxData":{"isDefault":true,"frameId":"f1"}})", true},     // frame id in other case
      {R"({"id":5,"auxData":{"isDefault":"TRUE","frameId":"F1"}})", true},   // a string in capitals
      {R"({"id":6,"auxData":{"isDefault":1,"frameId":"F1"}})", true},        // the number 1
      {R"({"id":7,"auxData":{"isDefault":false,"frameId":"F1"}})", false},   // an isolated world
      {R"({"id":8,"auxData":{"isDefault":true,"frameId":"C1"}})", false},    // a child frame
      {R"({"id":9})", false},                                                // no auxData
      {R"({"id":9.5,"auxData":{"isDefault":true,"frameId":"F1"}})", false},  // a fraction reads as 0
  };
  for (const Case& c : cases) {
    installs.clear();
    processor.Frames.MainContextId = 0;
    Process(R"({"method":"Runtime.executionContextCreated","params":{"context":)" + c.context + "}}");
    EXPECT_EQ(!installs.empty(), c.adopted) << c.context;
    EXPECT_EQ(processor.Frames.MainContextId != 0, c.adopted) << c.context;
  }

  processor.Frames.MainContextId = 6;
  processor.Frames.BindingContextId = 11;
  Process(R"({"method":"Runtime.executionContextDestroyed","params":{"executionContextId":11}})");
  EXPECT_EQ(processor.Frames.BindingContextId, 0);
  EXPECT_EQ(processor.Frames.MainContextId, 6);
  Process(R"({"method":"Runtime.executionContextDestroyed","params":{"executionContextId":6}})");
  EXPECT_EQ(processor.Frames.MainContextId, 0);
  EXPECT_TRUE(log.Has("Main context destroyed"));
  Process(R"({"method":"Runtime.executionContextDestroyed","params":{}})");
  EXPECT_TRUE(log.Has("Runtime.executionContextDestroyed: id=0"));

  processor.Frames.MainContextId = 6;
  processor.Frames.BindingContextId = 11;
  Process(R"({"method":"Page.frameNavigated","params":{"frame":{"id":"F2"}}})");
  EXPECT_EQ(processor.Frames.MainFrameId, "F2");
  EXPECT_EQ(processor.Frames.MainContextId, 0);
  EXPECT_EQ(processor.Frames.BindingContextId, 0);
}

// A context belongs to the document its frame showed when it was made; one
// made before its frame's next document is reported belongs to none.
TEST_F(MessageProcessingTest, EachContextIsTiedToTheDocumentOfItsFrame) {
  const auto navigated = [this](const std::string& frame, const std::string& parent, const std::string& loader) {
    Process(R"({"method":"Page.frameNavigated","params":{"frame":{"id":")" + frame + R"(","parentId":")" + parent +
            R"(","loaderId":")" + loader + R"(","url":"file:///)" + loader + R"(","securityOrigin":"file://"}}})");
  };
  const auto created = [this](int id, const std::string& frame) {
    Process(R"({"method":"Runtime.executionContextCreated","params":{"context":{"id":)" + std::to_string(id) +
            R"(,"origin":"file://","auxData":{"isDefault":true,"frameId":")" + frame + R"("}}}})");
  };
  navigated("F", "", "L1");
  created(1, "F");
  navigated("C", "F", "L2");
  created(2, "C");
  EXPECT_EQ(processor.Frames.DocumentOf(1), "L1");
  EXPECT_EQ(processor.Frames.DocumentOf(2), "L2") << "a child frame's own document";
  EXPECT_EQ(changes, std::vector<std::string>{"new L1 file:///L1 file://"}) << "the main frame's only";

  created(3, "F");  // before the browser reports the frame's next document
  navigated("F", "", "L3");
  created(4, "F");
  EXPECT_EQ(processor.Frames.DocumentOf(1), "") << "the old document's context is no document's now";
  EXPECT_EQ(processor.Frames.DocumentOf(3), "");
  EXPECT_EQ(processor.Frames.DocumentOf(4), "L3");
  EXPECT_EQ(processor.Frames.DocumentOf(2), "L2") << "another frame keeps its own";
  created(5, "unknown");
  EXPECT_EQ(processor.Frames.DocumentOf(5), "");
  Process(R"({"method":"Runtime.executionContextDestroyed","params":{"executionContextId":4}})");
  EXPECT_EQ(processor.Frames.DocumentOf(4), "");

  changes.clear();
  Process(R"({"method":"Page.navigatedWithinDocument","params":{"frameId":"C","url":"file:///L2#x"}})");
  Process(R"({"method":"Page.navigatedWithinDocument","params":{"frameId":"F","url":"file:///L3#x"}})");
  EXPECT_EQ(changes, std::vector<std::string>{"within  file:///L3#x "});
}

TEST_F(MessageProcessingTest, InnerMessagesAreProcessedLikeOuterOnesUpToADepth) {
  Process(Wrapped(R"({"id":41,"result":{}})"));
  EXPECT_EQ(responses, std::vector<std::string>{R"({"id":41,"result":{}})"});

  const std::string binding =
      R"({"method":"Runtime.bindingCalled","params":{"name":"NativeHost","payload":"{\"type\":\"stepDone\"}","executionContextId":9}})";
  Process(Wrapped(binding));
  EXPECT_EQ(steps, std::vector<std::string>{R"({"type":"stepDone"})"});
  EXPECT_EQ(processor.Frames.BindingContextId, 9);

  Process(Wrapped(R"({"method":"Runtime.bindingCalled","params":{"name":"other","executionContextId":10}})"));
  EXPECT_EQ(steps.size(), 1u);
  EXPECT_EQ(processor.Frames.BindingContextId, 10);

  Process(R"({"method":"Target.receivedMessageFromTarget","params":{"message":{"id":1}}})");
  EXPECT_EQ(responses.size(), 1u) << "a message that is not a string is ignored";

  std::string nested = R"({"id":77})";
  for (int depth = 0; depth < MessageProcessor::kMaxInnerDepth + 2; ++depth) nested = Wrapped(nested);
  Process(nested);
  EXPECT_EQ(responses.size(), 1u);
  EXPECT_TRUE(log.Has("ProcessCDPMessage: inner messages nested too deep, dropped"));
}

TEST_F(MessageProcessingTest, OddMessagesChangeNothing) {
  Process("not json");
  EXPECT_TRUE(log.Has("CDP JSON parse failed: not json"));
  for (const char* message : {"[1,2]", "\"text\"", "{}", R"({"method":"Page.frameNavigated"})",
                              R"({"method":"Page.frameNavigated","params":{"frame":[]}})",
                              R"({"method":7,"params":{}})"}) {
    Process(message);
  }
  EXPECT_TRUE(log.Has("ProcessCDPMessage: method="));
  EXPECT_TRUE(responses.empty());
  EXPECT_TRUE(processor.Frames.MainFrameId.empty());

  Process(R"({"method":"Network.loadingFinished","params":{"requestId":"r1"}})");
  EXPECT_EQ(network, std::vector<std::string>{"Network.loadingFinished:Network.loadingFinished"});
}

}  // namespace
}  // namespace cdp
