/*
 * Shows the program's pages in a web view and adds the access token to requests bound for the
 * local server. ApplySettings has to come before ShowStartPage: it stores the listening callback,
 * without which the server-down page appears, and installs the interceptor that decides on the
 * token request by request. An event filter on the view and its children swallows zoom input, and
 * on the view itself browser shortcuts too.
 */
#include "webhost/browser_view.h"

#include <QChildEvent>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QNativeGestureEvent>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWheelEvent>

#include "webhost/local_http_server.h"
#include "webhost/request_path.h"

namespace webhost {

std::string StartAddress() {
  return "http://" + std::string(LocalHttpServer::kHost) + ":" + std::to_string(LocalHttpServer::kPort) + "/" +
         std::string(kXqTrbn731zdp6h) + ".html";
}

bool IsLocalServerUrl(const QUrl& url) {
  // A URL that names no port is compared as port 80 and so fails against kPort. The host is read
  // up to a terminating NUL, which kHost's data must therefore have.
  return url.scheme() == QLatin1String("http") && url.host() == QLatin1String(LocalHttpServer::kHost.data()) &&
         url.port(80) == LocalHttpServer::kPort;
}

bool IsBrowserAccelerator(int key, Qt::KeyboardModifiers modifiers) {
  const Qt::KeyboardModifiers mods = modifiers & (Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier);
  const bool ctrl = mods.testFlag(Qt::ControlModifier);
  const bool alt = mods.testFlag(Qt::AltModifier);
  switch (key) {
    case Qt::Key_F3: case Qt::Key_F5: case Qt::Key_F7: case Qt::Key_F12:
    case Qt::Key_Back: case Qt::Key_Forward: case Qt::Key_Refresh: case Qt::Key_Reload:
    case Qt::Key_Search: case Qt::Key_HomePage: case Qt::Key_ZoomIn: case Qt::Key_ZoomOut:
      return true;
    case Qt::Key_Left: case Qt::Key_Right: case Qt::Key_Home:
      return alt && !ctrl;
    case Qt::Key_F: case Qt::Key_G: case Qt::Key_P: case Qt::Key_R: case Qt::Key_S: case Qt::Key_U:
    case Qt::Key_Plus: case Qt::Key_Minus: case Qt::Key_Equal: case Qt::Key_0:
      return ctrl && !alt;
    case Qt::Key_I: case Qt::Key_J: case Qt::Key_C:
      // Shift is required here so that plain Ctrl+C, which copies, is not taken for a developer
      // tools key.
      return ctrl && !alt && mods.testFlag(Qt::ShiftModifier);
    default:
      return false;
  }
}

bool MayCarryToken(const QUrl& request, const QUrl& initiator, bool topLevelNavigation) {
  if (!IsLocalServerUrl(request)) return false;
  if (initiator.isEmpty()) return topLevelNavigation;
  return IsLocalServerUrl(initiator);
}

AppTokenInterceptor::AppTokenInterceptor(std::string appToken, ServerListening listening)
    : appToken_(QByteArray::fromStdString(appToken)), listening_(std::move(listening)) {}

void AppTokenInterceptor::interceptRequest(QWebEngineUrlRequestInfo& info) {
  // Only the main frame counts as top level, so a subframe or image request without an initiator
  // gets no token.
  const bool topLevel = info.resourceType() == QWebEngineUrlRequestInfo::ResourceTypeMainFrame;
  if (!MayCarryToken(info.requestUrl(), info.initiator(), topLevel)) return;
  // The callback is asked again for each request, so the header stops as soon as the server no
  // longer listens. An empty callback counts as not listening.
  if (listening_ && listening_()) info.setHttpHeader("X-App-Token", appToken_);
}

// The application name is read once, here, so it must be set before the view is made. The profile
// is declared before the page and so exists when the page is built on it.
BrowserView::BrowserView(QWidget* parent)
    : QWebEngineView(parent),
      profile_(std::make_unique<QWebEngineProfile>(QCoreApplication::applicationName().isEmpty()
                                                       ? QStringLiteral("Quorvane")
                                                       : QCoreApplication::applicationName())),
      page_(std::make_unique<QWebEnginePage>(profile_.get())) {
  setPage(page_.get());
  installEventFilter(this);
}

BrowserView::~BrowserView() {
  // The page goes before its profile, and both before the view.
  page_.reset();
}

void BrowserView::ApplySettings(std::string appToken, ServerListening listening) {
  // This copy must come first, as the next statement moves the callback away.
  listening_ = listening;
  interceptor_ = std::make_unique<AppTokenInterceptor>(std::move(appToken), std::move(listening));
  // The profile does not take ownership; the interceptor_ member keeps the object alive.
  profile_->setUrlRequestInterceptor(interceptor_.get());
  // Without a context menu there is no "Inspect" either; the remote
  // debugging port is refused by the program entry.
  setContextMenuPolicy(Qt::NoContextMenu);
  page_->setZoomFactor(1.0);
  // This reaches children made before the constructor installed the filter, whose ChildAdded
  // events it missed. Installing the same filter twice on a child does not make it run twice.
  for (QObject* child : children()) child->installEventFilter(this);
}

void BrowserView::Navigate(const std::string& url) { setUrl(QUrl(QString::fromStdString(url))); }

void BrowserView::ShowStartPage() {
  if (listening_ && listening_()) {
    Navigate(StartAddress());
    return;
  }
  const QString title = QString::fromUtf8(kServerDownTitle.data(), static_cast<qsizetype>(kServerDownTitle.size()));
  // The title is a constant and goes in as it is, while the explanation comes from a caller and is
  // escaped so that "<" or "&" shows as text.
  setHtml(QStringLiteral("<!DOCTYPE html><html lang=\"ja\"><head><meta charset=\"utf-8\"><title>") + title +
          QStringLiteral("</title></head><body><h1>") + title + QStringLiteral("</h1><p>") +
          QString::fromStdString(serverDownText_).toHtmlEscaped() + QStringLiteral("</p></body></html>"));
}

void BrowserView::SetServerDownText(std::string text) { serverDownText_ = std::move(text); }

bool BrowserView::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::ChildAdded:
      // The render widget is made by the view later and takes the input.
      if (watched == this) static_cast<QChildEvent*>(event)->child()->installEventFilter(this);
      return false;
    case QEvent::Wheel:
      // Returning true swallows the event: Ctrl with the wheel no longer zooms, while the plain
      // wheel goes on and scrolls.
      return static_cast<QWheelEvent*>(event)->modifiers().testFlag(Qt::ControlModifier);
    case QEvent::NativeGesture:
      return static_cast<QNativeGestureEvent*>(event)->gestureType() == Qt::ZoomNativeGesture;
    case QEvent::ShortcutOverride:
    case QEvent::KeyPress: {
      // Only keys the page left unhandled come back up to the view; the
      // page itself still sees every key.
      if (watched != this) return false;
      const auto* key = static_cast<QKeyEvent*>(event);
      if (!IsBrowserAccelerator(key->key(), key->modifiers())) return false;
      // Accepting a ShortcutOverride tells Qt not to fire a matching shortcut; the key then comes
      // again as a KeyPress, which this same branch swallows.
      event->accept();
      return true;
    }
    default:
      return false;
  }
}

}  // namespace webhost
