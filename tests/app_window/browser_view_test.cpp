// The embedded browser against the real local server.
#include <gtest/gtest.h>
#include <httplib.h>

#include <QEventLoop>
#include <QTimer>
#include <QWebEnginePage>

#include <atomic>
#include <mutex>
#include <thread>

#include "tests/app_window/folder_container.h"
#include "tests/support/loopback_server.h"
#include "webhost/app_token.h"
#include "webhost/browser_view.h"
#include "webhost/local_http_server.h"

namespace apptest {
namespace {

// Drives the embedded browser against a real HTTP server on port 8080 and checks who receives the
// app token, which URLs count as local and which keys belong to the browser. Loads and scripts
// finish asynchronously, so two helpers run a nested event loop until the callback or a timeout
// ends it. A load still unfinished after 20 seconds reads as failed, and a script without an
// answer after 10 seconds gives an invalid QVariant. A second loopback server stands in for a
// foreign origin.
bool Load(webhost::BrowserView& view, const std::string& url) {
  QEventLoop loop;
  bool ok = false;
  const auto connection = QObject::connect(&view, &QWebEngineView::loadFinished, [&](bool finished) {
    ok = finished;
    loop.quit();
  });
  QTimer::singleShot(20000, &loop, &QEventLoop::quit);
  view.Navigate(url);
  loop.exec();
  // The slot writes to loop and ok on this stack frame, so it has to be gone before the return;
  // the same view may load again later.
  QObject::disconnect(connection);
  return ok;
}

QVariant Evaluate(webhost::BrowserView& view, const QString& script) {
  QEventLoop loop;
  QVariant result;
  view.page()->runJavaScript(script, [&](const QVariant& value) {
    result = value;
    loop.quit();
  });
  QTimer::singleShot(10000, &loop, &QEventLoop::quit);
  loop.exec();
  return result;
}

// Another origin on loopback that records the token header it receives.
class RecordingServer {
 public:
  RecordingServer() {
    server_.Http().Get("/", [this](const httplib::Request& request, httplib::Response& response) {
      // The handler runs on a thread of the server while the test reads the counters from its own.
      std::lock_guard lock(mutex_);
      ++requests_;
      // A missing header reads as an empty string, so tokens_ stays empty as long as no request
      // brings a token.
      tokens_ += request.get_header_value("X-App-Token");
      response.set_content("<html><head><title>other</title></head></html>", "text/html");
    });
    server_.Start();
  }
  int Port() const { return server_.Port(); }
  int Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::string Tokens() {
    std::lock_guard lock(mutex_);
    return tokens_;
  }

 private:
  std::mutex mutex_;
  int requests_ = 0;
  std::string tokens_;
  // Declared last and so destroyed first, while the members its handler uses still exist.
  test_support::LoopbackServer server_;
};

TEST(BrowserViewTest, ShowsTheStartPageThroughTheServerAndOnlyItGetsTheToken) {
  const std::string token = webhost::MakeAppToken();
  webhost::LocalHttpServer server(token);
  server.SetWebContainer(std::make_unique<FolderContainer>(WWW_DIR));
  ASSERT_EQ(server.Activate(webhost::LocalHttpServer::kPort), 8080);

  webhost::BrowserView view;
  view.ApplySettings(token);
  view.resize(900, 600);
  view.show();
  ASSERT_TRUE(Load(view, webhost::StartAddress()));
  EXPECT_EQ(view.title().toStdString(), "業務ポータル");
  // The style sheet and the image came through the server with the token too.
  EXPECT_EQ(Evaluate(view, "document.images[0].naturalWidth > 0 && document.styleSheets[0].cssRules.length > 0"),
            QVariant(true));

  // A client without the token is refused, which shows that the page above loaded because the view
  // sent it. The client takes host and port apart from the path, so the origin is cut off the
  // start address.
  httplib::Client plain("127.0.0.1", 8080);
  const auto answer = plain.Get(webhost::StartAddress().substr(std::string("http://127.0.0.1:8080").size()));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 403);

  RecordingServer other;
  ASSERT_TRUE(Load(view, "http://127.0.0.1:" + std::to_string(other.Port()) + "/"));
  // Without at least one recorded request, the empty token below would prove nothing.
  EXPECT_GE(other.Requests(), 1);
  EXPECT_EQ(other.Tokens(), "");
}

TEST(BrowserViewTest, LocalServerOriginIsExact) {
  struct Case {
    const char* url;
    bool local;
  };
  for (const Case c : {Case{"http://127.0.0.1:8080/a.html", true}, Case{"http://127.0.0.1:8080", true},
                       Case{"http://localhost:8080/", false}, Case{"http://127.0.0.1:8081/", false},
                       Case{"https://127.0.0.1:8080/", false}, Case{"http://127.0.0.1/", false},
                       Case{"http://127.0.0.1.example.com:8080/", false}}) {
    EXPECT_EQ(webhost::IsLocalServerUrl(QUrl(QString::fromUtf8(c.url))), c.local) << c.url;
  }
}

TEST(BrowserViewTest, BrowserAcceleratorsAreThoseOfTheBrowserOnly) {
  struct Case {
    int key;
    Qt::KeyboardModifiers modifiers;
    bool browser;
  };
  const Qt::KeyboardModifiers none;
  // The modifier decides as much as the key: Ctrl+R is the browser's but R alone is typing, and
  // Alt+Left is the browser's but Left alone moves the caret. Copy, paste and select all stay with
  // the page.
  for (const Case c : {Case{Qt::Key_F5, none, true}, Case{Qt::Key_R, Qt::ControlModifier, true},
                       Case{Qt::Key_F, Qt::ControlModifier, true}, Case{Qt::Key_P, Qt::ControlModifier, true},
                       Case{Qt::Key_Left, Qt::AltModifier, true}, Case{Qt::Key_F12, none, true},
                       Case{Qt::Key_I, Qt::ControlModifier | Qt::ShiftModifier, true},
                       Case{Qt::Key_Plus, Qt::ControlModifier, true}, Case{Qt::Key_0, Qt::ControlModifier, true},
                       Case{Qt::Key_C, Qt::ControlModifier, false}, Case{Qt::Key_V, Qt::ControlModifier, false},
                       Case{Qt::Key_A, Qt::ControlModifier, false}, Case{Qt::Key_Left, none, false},
                       Case{Qt::Key_R, none, false}, Case{Qt::Key_Return, none, false}}) {
    EXPECT_EQ(webhost::IsBrowserAccelerator(c.key, c.modifiers), c.browser) << c.key << " " << c.modifiers.toInt();
  }
}

}  // namespace
}  // namespace apptest
