/*
 * Prints a finished run's figures. Client errors come first, then the server line, then either the
 * storm section or the load section, depending on the storm option. The load section divides
 * totals by the configured sending time and turns microsecond delays into milliseconds. The storm
 * section reads percentiles from the ready times, which must already be in ascending order.
 */
#include "bench/CLoadReport.h"

#include <algorithm>
#include <cmath>

namespace
{
constexpr unsigned kErrorsShown = 5;  // the first few; the rest are usually the same

// Histogram values are microseconds: 1500 becomes 1.5.
double ms(std::uint64_t us) { return static_cast<double>(us) / 1000.0; }
}  // namespace

void CLoadReport::print(std::FILE* out) const
{
    const unsigned shown = std::min<unsigned>(kErrorsShown, static_cast<unsigned>(errors.size()));
    for (unsigned i = 0; i < shown; ++i)
        std::fprintf(out, "%s\n", errors[i].c_str());
    // With 8 errors, the first 5 are printed, then "(and 3 more clients ended early)".
    if (errors.size() > shown)
        std::fprintf(out, "(and %zu more clients ended early)\n", errors.size() - shown);
    std::fprintf(out, "server                %s:%u (%s)\n", options.host.c_str(), static_cast<unsigned>(options.port),
                 options.protocolName());
    if (options.storm != tStorm::None)
        printStorm(out);
    else
        printLoad(out);
}

double CLoadReport::readyPercentile(double p) const
{
    // Ranks against all configured clients, not just those that got ready. With 50 clients, p 0.5
    // gives rank 25, so readySeconds[24]; if only 20 got ready, rank 25 exceeds the 20 entries and
    // the result is -1, printed as "-". The max keeps the rank at least 1 for a tiny p.
    const auto rank = static_cast<std::size_t>(std::max(1.0, std::ceil(p * options.clients)));
    return rank <= readySeconds.size() ? readySeconds[rank - 1] : -1.0;
}

void CLoadReport::printStorm(std::FILE* out) const
{
    std::fprintf(out, "storm                 %u clients connecting at once, until each %s\n", options.clients,
                 options.greetingOnly() ? "has the server's greeting" : "is logged in");
    const auto seconds = [](double s) {
        char text[32];
        if (s < 0)
            std::snprintf(text, sizeof text, "-");
        else
            std::snprintf(text, sizeof text, "%.3f s", s);
        return std::string(text);
    };
    // All are ready only with one time per client; back() is then the largest, since gather()
    // sorted them.
    if (readySeconds.size() == options.clients)
        std::fprintf(out, "all ready after       %.3f s\n", readySeconds.back());
    else
        std::fprintf(out, "all ready after       - (%zu of %u within %g s)\n", readySeconds.size(), options.clients,
                     options.limit);
    std::fprintf(out, "ready                 p50 %s, p90 %s\n", seconds(readyPercentile(0.5)).c_str(),
                 seconds(readyPercentile(0.9)).c_str());
    if (dropped + failed > 0)
        std::fprintf(out, "clients dropped       %u (and %u failed)\n", dropped, failed);
}

void CLoadReport::printLoad(std::FILE* out) const
{
    // Rates divide by the configured seconds, not by sendSeconds, which also spans the drain after
    // sending.
    const double seconds = options.seconds;
    std::fprintf(out, "clients               %u (logged in within %.2f s), on %u threads\n", options.clients, loginSeconds,
                 options.threads);
    if (options.idle)
        std::fprintf(out, "rate                  idle, for %g s\n", seconds);
    else if (options.rate > 0)
        std::fprintf(out, "rate                  %g packets per client per second, for %g s\n", options.rate, seconds);
    else if (options.boundedInFlight())
        std::fprintf(out, "rate                  unbounded (%u in flight per client), for %g s\n", options.inFlight, seconds);
    else
        std::fprintf(out, "rate                  unbounded (window %u relays per client), for %g s\n", options.window, seconds);
    std::fprintf(out, "packets sent          %llu (%.0f/s)\n", static_cast<unsigned long long>(sent),
                 static_cast<double>(sent) / seconds);
    std::fprintf(out, "relays received       %llu (%llu while sending: %.0f/s)\n", static_cast<unsigned long long>(received),
                 static_cast<unsigned long long>(receivedWhileSending), static_cast<double>(receivedWhileSending) / seconds);
    std::fprintf(out, "relays missing        %llu (at clients still connected, after draining for at most %g s)\n",
                 static_cast<unsigned long long>(missing), drainLimit);
    std::fprintf(out, "delay to others       p50 %.3f ms, p90 %.3f ms, p99 %.3f ms, max %.3f ms (%llu samples)\n",
                 ms(latency.percentile(0.50)), ms(latency.percentile(0.90)), ms(latency.percentile(0.99)), ms(latency.max()),
                 static_cast<unsigned long long>(latency.count()));
    // Skipped when no sampled client recorded a delay.
    if (thirds[0].count() + thirds[1].count() + thirds[2].count() > 0)
        std::fprintf(out, "delay by thirds       p50 %.3f / %.3f / %.3f ms, p90 %.3f / %.3f / %.3f ms (sent in the first, "
                          "middle and last third)\n",
                     ms(thirds[0].percentile(0.5)), ms(thirds[1].percentile(0.5)), ms(thirds[2].percentile(0.5)),
                     ms(thirds[0].percentile(0.9)), ms(thirds[1].percentile(0.9)), ms(thirds[2].percentile(0.9)));
    std::fprintf(out, "clients dropped       %u\n", dropped);
    if (failed > 0)
        std::fprintf(out, "clients failed        %u (malformed data from the server)\n", failed);
    if (behind > 0)
        std::fprintf(out,
                     "behind schedule       %llu times a client's sends fell an interval behind (busy tool threads, or\n"
                     "                      a socket the server did not empty, set the pace, not --rate)\n",
                     static_cast<unsigned long long>(behind));
    // Near 100 % of the threads means the tool, not the server, set the pace.
    std::fprintf(out, "load tool CPU         %.2f s in %.2f s (%.0f %% of its %u threads)\n", toolCpu, sendSeconds,
                 sendSeconds > 0 ? 100.0 * toolCpu / (sendSeconds * options.threads) : 0.0, options.threads);
}
