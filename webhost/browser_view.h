// The embedded browser that fills the main window: a web view whose requests
// to the local server carry the run's access token, with developer tools,
// context menus, zoom and browser accelerator keys switched off.
#pragma once

#include <memory>
#include <string>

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

// Sets "X-App-Token" on the requests to the local server. Other hosts never
// see the token: a site typed into the address field must not receive it.
class AppTokenInterceptor : public QWebEngineUrlRequestInterceptor {
 public:
  explicit AppTokenInterceptor(std::string appToken);
  void interceptRequest(QWebEngineUrlRequestInfo& info) override;

 private:
  const QByteArray appToken_;
};

class BrowserView : public QWebEngineView {
 public:
  // The profile keeps its data under the user's local application-data
  // folder, named after the application.
  explicit BrowserView(QWidget* parent = nullptr);
  ~BrowserView() override;

  // What the control does once it is ready: the request filter with the
  // token, and the settings switched off.
  void ApplySettings(std::string appToken);

  void Navigate(const std::string& url);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::unique_ptr<QWebEngineProfile> profile_;
  std::unique_ptr<AppTokenInterceptor> interceptor_;
  std::unique_ptr<QWebEnginePage> page_;
};

}  // namespace webhost
