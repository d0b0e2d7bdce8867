// zandrel-load: puts a running server under load and measures how it relays.
//
// It connects N clients and, for a given time, has every client send packets at a rate (or as
// fast as its own packets come back) while every client reads everything relayed to it. Each
// packet carries its send time, so the delay from send to receipt is measured at every receiver;
// all clients live in this one process, so sender and receiver read the same clock. Or, with
// --storm, it connects every client at once and measures how long the server takes to greet or
// log in all of them.
//
// The same load speaks four protocols, so that this server can be compared on one machine with
// mature pub/sub servers and with a floor: this server's native protocol (CZandrelClient),
// Redis (CRedisClient), NATS (CNatsClient), and raw native frames for zandrel-bare-relay
// (CRelayClient). The clients are spread over worker threads (CLoadWorker), each with one
// epoll set; CLoadRun holds the run together and CLoadReport prints its figures. The tool only
// measures; it judges nothing and exits with 0 whenever the run itself could be carried out.

#include "bench/CLoadOptions.h"
#include "bench/CLoadRun.h"

#include <csignal>
#include <cstdio>
#include <stdexcept>

int main(int argc, char** argv)
{
    // A send to a connection the server has dropped must fail with an error, not end the tool.
    std::signal(SIGPIPE, SIG_IGN);
    CLoadOptions options;
    try
    {
        bool help = false;
        options = CLoadOptions::parse(argc, argv, help);
        if (help)
        {
            std::fputs(CLoadOptions::helpText(), stdout);
            return 0;
        }
    }
    catch (const std::invalid_argument& e)
    {
        std::fprintf(stderr, "zandrel-load: %s\n%s", e.what(), CLoadOptions::helpText());
        return 2;
    }
    try
    {
        CLoadRun run(options);
        run.execute().print(stdout);
        return 0;
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "zandrel-load: %s\n", e.what());
        return 1;
    }
}
