#include "app/ZandrelServerApp.h"

#include <csignal>

int main(int argc, char** argv)
{
    // A peer that vanishes must fail the send with an error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    ZandrelServerApp app;
    return app.exitCode(app.run(argc, argv));
}
