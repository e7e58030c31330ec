// The commit window: what a change owes the image daemon is sent whole, whatever the server or the
// client does meanwhile. A web server ends its CGI when the client hangs up (lighttpd sends
// SIGTERM and closes the program's pipes; busybox httpd closes its pipes, so the next write to
// standard output raises SIGPIPE; a server run from a terminal, or one that stops, sends SIGHUP
// or SIGINT to its process group). Ended between the settings file's replacement and the last
// message, a save would leave a file the daemon never heard of.
//
// While a commit_window lives, those four signals are blocked: they wait, and the kernel
// interrupts no call of the process for them. When it ends, the mask it found is put back and a
// signal that came meanwhile is delivered then, with its usual effect: the process ends as it
// would have, only after the daemon has been told. A write meanwhile to a closed standard output
// fails with EPIPE, and the program goes on as it does after any failed write. Windows may nest;
// only the outermost one releases. Nothing else is held: SIGKILL cannot be, and no server sends
// it to a CGI on a hang-up. Keep a window as short as the promise it keeps: the image daemon's
// own waits bound it (the trigger client's time limits).
#pragma once

#include <signal.h>

class commit_window {
  public:
    commit_window();
    ~commit_window();
    commit_window(const commit_window &) = delete;
    commit_window &operator=(const commit_window &) = delete;

  private:
    sigset_t before_{};
    bool held_ = false; // false when the mask could not be changed: nothing to put back
};
