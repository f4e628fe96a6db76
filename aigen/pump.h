// Lets the UI thread handle its waiting window messages in the middle of a
// long operation, as the page generator, the report run and the SQL script
// runner do at every step. Does nothing without a message loop.
#pragma once

namespace aigen {

void ProcessMessages();

}  // namespace aigen
