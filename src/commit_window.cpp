// The commit window (see commit_window.h): a signal mask held for the life of the object.
#include "commit_window.h"

namespace {

// What a web server, a terminal or a closed pipe sends to end a CGI program.
constexpr int kHeldSignals[] = {SIGHUP, SIGINT, SIGPIPE, SIGTERM};

} // namespace

commit_window::commit_window() {
    sigset_t held;
    sigemptyset(&held);
    for (int signal_number : kHeldSignals)
        sigaddset(&held, signal_number);
    held_ = sigprocmask(SIG_BLOCK, &held, &before_) == 0;
}

commit_window::~commit_window() {
    // Delivers what came meanwhile, unless an outer window still holds it.
    if (held_)
        sigprocmask(SIG_SETMASK, &before_, nullptr);
}
