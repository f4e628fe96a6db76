// Window message numbers of the program.
#pragma once

namespace platform {

inline constexpr unsigned WM_CLOSE = 0x0010;
inline constexpr unsigned WM_USER = 0x0400;
inline constexpr unsigned WM_APP = 0x8000;

// The offsets are decimal: this is 0x0464, and the WM_APP values below come to 0x8064, 0x80C8 and
// 0x80C9.
inline constexpr unsigned WM_CDPMSG = WM_USER + 100;
inline constexpr unsigned WM_APP_STEP_DONE = WM_APP + 100;
inline constexpr unsigned WM_APP_INITCDP = WM_APP + 200;
inline constexpr unsigned WM_APP_ADVANCE = WM_APP + 201;

}  // namespace platform
