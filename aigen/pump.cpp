/*
 * Pumps messages only when a current loop exists and the caller is on its UI thread.
 */
#include "aigen/pump.h"

#include "platform/ui_loop.h"

namespace aigen {

void ProcessMessages() {
  platform::UiLoop* loop = platform::UiLoop::Current();
  if (loop != nullptr && loop->IsUiThread()) loop->ProcessMessages();
}

}  // namespace aigen
