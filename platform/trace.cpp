/*
 * Writes trace lines to a replaceable sink or to standard error, with one mutex guarding both the
 * enabled flag and the sink.
 */
#include "platform/trace.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace platform {
namespace {

struct TraceState {
  std::mutex mutex;
  std::function<void(std::string_view)> sink;
  bool enabled = std::getenv("QUORVANE_TRACE") != nullptr;
};

TraceState& State() {
  static TraceState state;
  return state;
}

}  // namespace

bool TraceEnabled() {
  TraceState& state = State();
  std::lock_guard lock(state.mutex);
  return state.enabled;
}

void Trace(std::string_view text) {
  TraceState& state = State();
  std::lock_guard lock(state.mutex);
  if (!state.enabled) return;
  if (state.sink) {
    // The sink runs with the mutex held, so it must not call Trace, TraceEnabled or SetTraceSink:
    // a std::mutex cannot be locked twice by one thread.
    state.sink(text);
  } else {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  }
}

void SetTraceSink(std::function<void(std::string_view)> sink) {
  TraceState& state = State();
  std::lock_guard lock(state.mutex);
  state.enabled = sink != nullptr || std::getenv("QUORVANE_TRACE") != nullptr;
  state.sink = std::move(sink);
}

}  // namespace platform
