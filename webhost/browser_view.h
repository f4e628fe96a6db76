// The embedded browser that fills the main window: a web view whose requests
// to the local server carry the run's access token, with developer tools,
// context menus, zoom and browser accelerator keys switched off.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineView>

class QWebEngineProfile;

namespace webhost {

// "http://127.0.0.1:8080/" + the hidden start page's name + ".html".
std::string StartAddress();

// True for the local server's origin: http, host 127.0.0.1, port 8080.
bool IsLocalServerUrl(const QUrl& url);

// Keys that reach browser functions rather than the page: reload, find,
// print, save, history, zoom, caret browsing and developer tools.
bool IsBrowserAccelerator(int key, Qt::KeyboardModifiers modifiers);

// Whether the program's own server listens on the local origin now. When it
// does not, whatever holds the port is another program's.
using ServerListening = std::function<bool()>;

// True when a request may carry the token: to the local server, asked for by
// one of its own pages, or a top-level navigation the browser itself started
// (no initiator). A page of another origin never gets it sent on its behalf.
bool MayCarryToken(const QUrl& request, const QUrl& initiator, bool topLevelNavigation);

// The title of the page shown instead of the start page while the server
// does not listen.
inline constexpr std::string_view kServerDownTitle = "ページを表示できません";

// Sets "X-App-Token" on the requests MayCarryToken allows, while the
// program's server listens. Other hosts never see the token.
class AppTokenInterceptor : public QWebEngineUrlRequestInterceptor {
 public:
  AppTokenInterceptor(std::string appToken, ServerListening listening);
  void interceptRequest(QWebEngineUrlRequestInfo& info) override;

 private:
  const QByteArray appToken_;
  const ServerListening listening_;
};

class BrowserView : public QWebEngineView {
 public:
  // The profile keeps its data under the user's local application-data
  // folder, named after the application.
  explicit BrowserView(QWidget* parent = nullptr);
  ~BrowserView() override;

  // What the control does once it is ready: the request filter with the
  // token, and the settings switched off.
  void ApplySettings(std::string appToken, ServerListening listening);

  void Navigate(const std::string& url);
  // The start page while the program's server listens; otherwise a page of
  // the program's own that says it cannot be shown, and no request at all.
  void ShowStartPage();
  // Why the server does not listen and what to do, for that page.
  void SetServerDownText(std::string text);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::unique_ptr<QWebEngineProfile> profile_;
  std::unique_ptr<AppTokenInterceptor> interceptor_;
  ServerListening listening_;
  std::string serverDownText_ = "ローカルサーバーが起動していません。プログラムを再起動してください。";
  std::unique_ptr<QWebEnginePage> page_;
};

}  // namespace webhost
