#pragma once

#include <cstdint>
#include <string>

struct CServerMetrics;

// The page that the monitoring port serves on /metrics: the server's figures in the Prometheus
// text exposition format, version 0.0.4, written by the Prometheus client library's serializer.
//
// Every family is always there, with each of its label values, so that a dashboard or an alert
// never sees a series appear out of nothing; a counter that nothing has counted yet reads 0.
//
// Stateless; render may run on any thread (it only reads the published figures).
class CMetricsText
{
public:
    // The Content-Type of the page.
    static const char* const kContentType;

    // The write-behind storage's figures, as read by the caller; all zero without a storage.
    struct CStorageFigures
    {
        std::uint64_t mWaitingChanges = 0;
        std::uint64_t mFailedAttempts = 0;
    };

    // The page. `version` is the server's version, `startTime` the process's start in seconds
    // since the epoch. Throws std::bad_alloc only.
    static std::string render(const CServerMetrics& metrics, const CStorageFigures& storage,
                              const std::string& version, double startTime);
};
