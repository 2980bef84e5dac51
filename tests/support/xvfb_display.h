#pragma once
// A virtual X display for tests that open windows, and key presses sent to a
// window through xdotool.
//
// xvfb_display() starts one Xvfb server per test process on first use (on a
// display number the server picks itself, so parallel tests never collide),
// waits until a client can connect to it, sets DISPLAY for the process (the
// GUI toolkit reads it when it first opens a window) and returns it. A server
// that does not start or accepts no connection within a minute throws
// std::runtime_error saying why (with what the server wrote). The server is
// started from a thread of its own that lives as long as the process, and
// ends with the test process (it gets SIGTERM when that thread goes), never
// before it: a toolkit whose display vanished would end the process.

#include <chrono>
#include <string>

namespace car::test {

class XvfbDisplay {
public:
    // ":<number>".
    const std::string& name() const { return name_; }
    // "DISPLAY=:<number>", for the environment of a child program.
    std::string environment() const { return "DISPLAY=" + name_; }

    // Waits (up to timeout) for a shown window whose title is exactly title,
    // then sends it one key press (an xdotool key name such as "s" or "q"). Returns
    // false when no such window came in time or xdotool failed; what xdotool
    // said then is in last_error().
    bool send_key(const std::string& title, const std::string& key,
                  std::chrono::seconds timeout = std::chrono::seconds(180)) const;
    const std::string& last_error() const { return last_error_; }

    // Whether a shown window with exactly this title exists now.
    bool has_window(const std::string& title) const;

private:
    friend XvfbDisplay& xvfb_display();
    XvfbDisplay();
    std::string name_;
    mutable std::string last_error_;
};

XvfbDisplay& xvfb_display();

}  // namespace car::test
