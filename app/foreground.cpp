/*
 * Raises and activates a window through Qt, then, on the xcb platform only, asks again through the
 * platform layer.
 */
#include "app/foreground.h"

#include <QGuiApplication>
#include <QWidget>

#include "core/log.h"
#include "platform/window_activation.h"

namespace app {

void ForceForegroundWindow(QWidget* window) {
  if (window == nullptr) return;
  window->raise();
  window->activateWindow();
  const bool onX11 = QGuiApplication::platformName() == QLatin1String("xcb");
  // The platform test comes first, so on another platform no window id reaches the X11 code.
  if (!onX11 || platform::ForceForegroundWindow(window->winId()) == platform::ActivationResult::kNoDisplay) {
    core::Log("ForceForegroundWindow: no X display");
  }
}

}  // namespace app
