#include "runner/page_load.h"

#include "app/log.h"

namespace runner {

void OnLoadEventFired() { app::Log("OnLoadEventFired"); }

}  // namespace runner
