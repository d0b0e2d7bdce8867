#include "app/ZandrelServerApp.h"

#include <csignal>

#include <sys/resource.h>

namespace
{
// Every client holds a descriptor, and the usual soft limit (1024) is far below what the hard
// limit allows. Raised without a word: a limit that cannot be raised leaves the server as it
// was, and the acceptor copes with running out either way.
void raiseDescriptorLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max)
        return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}
}  // namespace

int main(int argc, char** argv)
{
    // A peer that vanishes must fail the send with an error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    raiseDescriptorLimit();

    ZandrelServerApp app;
    return app.exitCode(app.run(argc, argv));
}
