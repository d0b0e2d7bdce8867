#pragma once

#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/ThreadPool.h>

#include <cstdint>
#include <memory>
#include <string>

class CConfigurationCheck;
class CWriteBehindStorage;
struct CServerMetrics;

// The monitoring port: a small HTTP server, apart from the scene's port, for health checks and
// Prometheus.
//   GET /healthz  200 "ok" while the server serves; 503 and the reason while the state storage
//                 has lost its database.
//   GET /metrics  the figures (CMetricsText).
// Any other path is 404, any other method on these paths 405. The scene's port never answers
// them.
//
// Threads: its own (one that accepts, a pool of up to two that answer): a scrape never runs on the
// network thread and never waits for it. It only reads figures that their owners publish as
// atomics (CServerMetrics, CWriteBehindStorage's published figures), so the relay takes no lock
// for it and a slow scraper slows nobody else.
//
// Created on the main thread after the session and the storage, which must outlive it; destroyed
// there before them (the destructor stops the server and waits for a request under way).
class CMonitorServer
{
public:
    static const char* const kConfigPort;
    static const char* const kConfigInterface;

    struct CSettings
    {
        std::uint16_t mPort = 0;  // 0: no monitoring port
        std::string mInterface = "127.0.0.1";
    };

    // The two keys, checked. Throws CConfigurationError.
    static CSettings readSettings(const CConfigurationCheck& check);

    // Binds the port (settings.mPort must not be 0) and listens, without serving yet. `storage` may be null.
    // `version` goes to the build information, `startTime` (seconds since the epoch) to the
    // process's start time. Throws the socket library's exception when the address cannot be
    // resolved or bound.
    CMonitorServer(const CSettings& settings, const CServerMetrics& metrics, const CWriteBehindStorage* storage,
                   std::string version, double startTime);
    ~CMonitorServer();
    CMonitorServer(const CMonitorServer&) = delete;
    CMonitorServer& operator=(const CMonitorServer&) = delete;

    // "address:port" as bound.
    std::string address() const;
    // Starts serving: start once the scene's port accepts, and on a thread that has blocked the
    // termination signals (the server's threads inherit the mask).
    void start();

private:
    class CHandler;
    class CFactory;

    std::unique_ptr<CHandler> mHandler;
    Poco::Net::ServerSocket mSocket;
    std::unique_ptr<Poco::ThreadPool> mThreads;
    std::unique_ptr<Poco::Net::HTTPServer> mServer;  // made by start
};
