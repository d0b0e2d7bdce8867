#pragma once

#include "bench/CLatencyHistogram.h"
#include "bench/CLoadOptions.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// The figures of one run, gathered by CLoadRun once its workers have been joined, and their
// printed form, which the comparison script reads line by line (keep the first words of each
// line as they are).
class CLoadReport
{
public:
    CLoadOptions options;
    double loginSeconds = 0;  // from the first connect until every client was ready
    double sendSeconds = 0;   // from the common start to the end of the drain
    double toolCpu = 0;       // the tool's CPU seconds over the same time
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    std::uint64_t receivedWhileSending = 0;
    std::uint64_t behind = 0;
    std::uint64_t missing = 0;
    double drainLimit = 0;  // the most the clients read on after the last send, in seconds
    unsigned dropped = 0;
    unsigned failed = 0;
    std::vector<std::string> errors;  // "client N: what ended it", in client order
    CLatencyHistogram latency;
    CLatencyHistogram thirds[3];  // by thirds of the sending time, at a sample of the clients
    // In a storm: seconds from the first connect until each client that got there was ready,
    // in ascending order.
    std::vector<double> readySeconds;

    void print(std::FILE* out) const;

private:
    void printStorm(std::FILE* out) const;
    void printLoad(std::FILE* out) const;
    // The p-th fraction of all clients' ready times, or a negative value when fewer got there.
    double readyPercentile(double p) const;
};
