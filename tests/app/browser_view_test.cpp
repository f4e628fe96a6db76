// The embedded browser against the real local server.
#include <gtest/gtest.h>
#include <httplib.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QWebEnginePage>

#include <atomic>
#include <functional>
#include <thread>

#include "tests/app/folder_container.h"
#include "tests/app/recording_server.h"
#include "webhost/app_token.h"
#include "webhost/browser_view.h"
#include "webhost/local_http_server.h"

namespace apptest {
namespace {

// Navigates and runs a nested event loop until the view reports the end of the load. False means
// either a failed load or 20 s without an answer.
bool Load(webhost::BrowserView& view, const std::string& url) {
  QEventLoop loop;
  bool ok = false;
  // Connected before Navigate, so that an early signal is not missed. The lambda refers to locals
  // of this call, hence the disconnect before returning: a later load of the same view would
  // otherwise write to variables that are gone.
  const auto connection = QObject::connect(&view, &QWebEngineView::loadFinished, [&](bool finished) {
    ok = finished;
    loop.quit();
  });
  // The loop is the timer's context object, so a timer still pending when the loop is destroyed
  // does not fire.
  QTimer::singleShot(20000, &loop, &QEventLoop::quit);
  view.Navigate(url);
  loop.exec();
  QObject::disconnect(connection);
  return ok;
}

// Turns the asynchronous script call into a blocking one. After 10 s without an answer the result
// is an invalid QVariant, which equals none of the values a test expects.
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

// Runs the event loop until the condition holds or 20 s have passed.
bool WaitUntil(const std::function<bool()>& condition) {
  QElapsedTimer timer;
  timer.start();
  // The view lives on this thread, so its events have to be processed while waiting; a plain sleep
  // would stall it.
  while (!condition() && timer.elapsed() < 20000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  // Asked once more, so that a condition met during the last round still counts. It therefore runs
  // several times and must not change anything.
  return condition();
}

TEST(BrowserViewTest, ShowsTheStartPageThroughTheServerAndOnlyItGetsTheToken) {
  const std::string token = webhost::MakeAppToken();
  webhost::LocalHttpServer server(token);
  server.SetWebContainer(std::make_unique<FolderContainer>(WWW_DIR));
  ASSERT_EQ(server.Activate(webhost::LocalHttpServer::kPort), 8080);

  webhost::BrowserView view;
  // The lambda refers to the server, which is declared before the view and so is destroyed after
  // it.
  view.ApplySettings(token, [&server] { return server.Active(); });
  view.resize(900, 600);
  view.show();
  ASSERT_TRUE(Load(view, webhost::StartAddress()));
  EXPECT_EQ(view.title().toStdString(), "業務ポータル");
  // The style sheet and the image came through the server with the token too.
  EXPECT_EQ(Evaluate(view, "document.images[0].naturalWidth > 0 && document.styleSheets[0].cssRules.length > 0"),
            QVariant(true));

  httplib::Client plain("127.0.0.1", 8080);
  // The client already knows host and port, so the origin is cut off the start address and only
  // the path is requested. Without the token the same page answers 403.
  const auto answer = plain.Get(webhost::StartAddress().substr(std::string("http://127.0.0.1:8080").size()));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 403);

  RecordingServer other(Pages{{"/", "<html><head><title>other</title></head></html>"}});
  ASSERT_TRUE(Load(view, other.Url("/")));
  // The recorder keeps one entry per request, empty when no token came: one empty string means
  // asked once, without a token.
  EXPECT_EQ(other.Tokens("/"), std::vector<std::string>{""});
}

// What stands on the local origin here is a recorder, so the tokens sent to
// it can be read; the view is told that the program's server listens.
TEST(BrowserViewTest, TokenGoesOnlyWithOwnPagesAndTheBrowsersNavigations) {
  const std::string token = webhost::MakeAppToken();
  RecordingServer local(Pages{{"/page.html", "<html><body><img src=\"/local.png\"></body></html>"},
                         {"/nav.html", "<html><head><title>nav</title></head></html>"}},
                        webhost::LocalHttpServer::kPort);
  ASSERT_EQ(local.Port(), webhost::LocalHttpServer::kPort);
  const std::string localUrl = "http://127.0.0.1:8080";
  RecordingServer other(Pages{
      {"/embed.html", "<html><body><img src=\"" + localUrl + "/stolen.png\"><script src=\"" + localUrl +
                          "/stolen.js\"></script></body></html>"},
      {"/go.html", "<html><body><script>location.href = \"" + localUrl + "/nav.html\";</script></body></html>"},
  });
  // The view's lambda reads this flag by reference, so changing it below changes the answer the
  // view gets without applying the settings again.
  bool listening = true;
  webhost::BrowserView view;
  view.ApplySettings(token, [&listening] { return listening; });
  view.resize(900, 600);
  view.show();

  ASSERT_TRUE(Load(view, localUrl + "/page.html"));
  // No page is registered for the image; it is enough that the request arrives and is recorded.
  ASSERT_TRUE(WaitUntil([&] { return !local.Tokens("/local.png").empty(); }));
  EXPECT_EQ(local.Tokens("/page.html"), std::vector<std::string>{token}) << "the browser's navigation";
  EXPECT_EQ(local.Tokens("/local.png"), std::vector<std::string>{token}) << "a request of our own page";

  // The result of the load is not checked, since what counts is what the local recorder received
  // from the foreign page.
  Load(view, other.Url("/embed.html"));
  ASSERT_TRUE(WaitUntil([&] { return !local.Tokens("/stolen.png").empty() && !local.Tokens("/stolen.js").empty(); }));
  EXPECT_EQ(local.Tokens("/stolen.png"), std::vector<std::string>{""});
  EXPECT_EQ(local.Tokens("/stolen.js"), std::vector<std::string>{""});

  // The script leaves the page at once, so the end of a load does not tell which page it was for;
  // the wait is for the recorded request instead.
  Load(view, other.Url("/go.html"));
  ASSERT_TRUE(WaitUntil([&] { return !local.Tokens("/nav.html").empty(); }));
  EXPECT_EQ(local.Tokens("/nav.html"), std::vector<std::string>{""}) << "a navigation another page started";

  listening = false;
  Load(view, localUrl + "/page.html");
  // The first load of this page left one entry, so the second entry is the one made while the flag
  // is false.
  ASSERT_TRUE(WaitUntil([&] { return local.Tokens("/page.html").size() == 2; }));
  EXPECT_EQ(local.Tokens("/page.html").back(), "") << "nothing while our server does not listen";

  QEventLoop loop;
  QObject::connect(&view, &QWebEngineView::loadFinished, &loop, &QEventLoop::quit);
  QTimer::singleShot(20000, &loop, &QEventLoop::quit);
  // Load cannot be used here because it navigates to an address of its own, so the signal is
  // connected to a loop directly, again before the call.
  view.ShowStartPage();
  loop.exec();
  EXPECT_EQ(view.title().toStdString(), webhost::kServerDownTitle);
  const std::string startPath = webhost::StartAddress().substr(localUrl.size());
  // The recorder does listen on this port, so an attempt to fetch the start page would have left
  // an entry. The page shown came from elsewhere.
  EXPECT_TRUE(local.Tokens(startPath).empty());
}

TEST(BrowserViewTest, TokenRuleTable) {
  const QUrl local("http://127.0.0.1:8080/a.html");
  const QUrl localOrigin("http://127.0.0.1:8080");
  const QUrl other("http://127.0.0.1:9000");
  struct Case {
    QUrl request;
    QUrl initiator;
    bool topLevel;
    bool carries;
  };
  // The request must go to the local origin, and its initiator must be that origin too. An empty
  // initiator passes only at top level, as when the browser itself navigates: {local, empty, true}
  // carries, {local, empty, false} does not. An initiator of "null" is not empty, so it is refused
  // even at top level, and a foreign target gets nothing even from a local page.
  for (const Case& c : {Case{local, localOrigin, false, true}, Case{local, localOrigin, true, true},
                        Case{local, QUrl(), true, true}, Case{local, QUrl(), false, false},
                        Case{local, other, false, false}, Case{local, other, true, false},
                        Case{local, QUrl("null"), true, false}, Case{other, localOrigin, false, false}}) {
    EXPECT_EQ(webhost::MayCarryToken(c.request, c.initiator, c.topLevel), c.carries)
        << c.request.toString().toStdString() << " from " << c.initiator.toString().toStdString() << " "
        << c.topLevel;
  }
}

TEST(BrowserViewTest, LocalServerOriginIsExact) {
  struct Case {
    const char* url;
    bool local;
  };
  // Scheme, host and port must all match. localhost is refused although it usually reaches the
  // same machine, an address without a port means port 80, and the last host merely begins with
  // the local address.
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
  // Key and modifiers decide together: Left with Alt is the browser's, Left alone is not, and R
  // counts only with Ctrl. Copy, paste and select all are not counted as the browser's, though
  // they use Ctrl as well.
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
