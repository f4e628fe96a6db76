// The web application's container, appended to the program's own executable
// and opened read-only in memory with the program's password.
#pragma once

#include <memory>
#include <string>

#include "webhost/served_container.h"

namespace app {

// The decimal text of the program's fixed 64-bit constant, built at the
// moment of use so the password never stands in the executable as text. The
// container appended at build time is written with the same password.
std::u16string WebContainerPassword();

// Opens the container appended to `exePath` (read-only, in memory, empty
// question and answer). Throws std::exception with the container's message
// when there is none or the password does not open it.
std::unique_ptr<webhost::ServedContainer> OpenWebContainer(const std::string& exePath);

}  // namespace app
