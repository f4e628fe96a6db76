// The page's load event.
#pragma once

namespace runner {

// For now it only logs the load: the token refresh, the after-load script,
// the page text and the request list file come with the page-load handling.
void OnLoadEventFired();

}  // namespace runner
