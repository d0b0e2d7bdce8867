#include "app/CMonitorServer.h"

#include "app/CConfigurationCheck.h"
#include "app/CMetricsText.h"
#include "session/CServerMetrics.h"
#include "storage/CWriteBehindStorage.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/URI.h>

#include <utility>

namespace
{
using Poco::Net::HTTPResponse;

void reply(Poco::Net::HTTPServerResponse& response, HTTPResponse::HTTPStatus status, const char* contentType,
           const std::string& body)
{
    response.setStatusAndReason(status);
    response.setContentType(contentType);
    response.sendBuffer(body.data(), body.size());
}

const char* const kPlainText = "text/plain; charset=utf-8";
}  // namespace

const char* const CMonitorServer::kConfigPort = "Zandrel.monitor.port";
const char* const CMonitorServer::kConfigInterface = "Zandrel.monitor.interface";

// The answers, from figures it only reads; one for every request, on both handler threads.
class CMonitorServer::CHandler
{
public:
    CHandler(const CServerMetrics& metrics, const CWriteBehindStorage* storage, std::string version, double startTime)
        : mMetrics(metrics), mStorage(storage), mVersion(std::move(version)), mStartTime(startTime)
    {
    }

    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) const
    {
        std::string path;
        try
        {
            path = Poco::URI(request.getURI()).getPath();
        }
        catch (const Poco::Exception&)
        {
            reply(response, HTTPResponse::HTTP_BAD_REQUEST, kPlainText, "bad request\n");
            return;
        }
        const bool health = path == "/healthz";
        if (!health && path != "/metrics")
        {
            reply(response, HTTPResponse::HTTP_NOT_FOUND, kPlainText, "not found\n");
            return;
        }
        if (request.getMethod() != Poco::Net::HTTPRequest::HTTP_GET)
        {
            response.set("Allow", "GET");
            reply(response, HTTPResponse::HTTP_METHOD_NOT_ALLOWED, kPlainText, "method not allowed\n");
            return;
        }
        if (health)
        {
            if (mStorage && !mStorage->isConnected())
                reply(response, HTTPResponse::HTTP_SERVICE_UNAVAILABLE, kPlainText,
                      "the state storage has lost its database\n");
            else
                reply(response, HTTPResponse::HTTP_OK, kPlainText, "ok\n");
            return;
        }
        CMetricsText::CStorageFigures storage;
        if (mStorage)
        {
            storage.mWaitingChanges = mStorage->waitingChanges();
            storage.mFailedAttempts = mStorage->failedAttempts();
        }
        reply(response, HTTPResponse::HTTP_OK, CMetricsText::kContentType,
              CMetricsText::render(mMetrics, storage, mVersion, mStartTime));
    }

private:
    const CServerMetrics& mMetrics;
    const CWriteBehindStorage* mStorage;
    const std::string mVersion;
    const double mStartTime;
};

// The framework deletes each handler it is given after its request: each is a forwarder to the
// one CHandler.
class CMonitorServer::CFactory : public Poco::Net::HTTPRequestHandlerFactory
{
public:
    explicit CFactory(const CHandler& handler) : mHandler(handler) {}

    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override
    {
        return new CForward(mHandler);
    }

private:
    class CForward : public Poco::Net::HTTPRequestHandler
    {
    public:
        explicit CForward(const CHandler& handler) : mHandler(handler) {}
        void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override
        {
            mHandler.handleRequest(request, response);
        }

    private:
        const CHandler& mHandler;
    };

    const CHandler& mHandler;
};

CMonitorServer::CSettings CMonitorServer::readSettings(const CConfigurationCheck& check)
{
    CSettings settings;
    settings.mPort = check.port(kConfigPort, settings.mPort);
    settings.mInterface = check.text(kConfigInterface, settings.mInterface);
    // Numeric only: a host name could resolve to an address that is reachable from outside.
    Poco::Net::IPAddress address;
    if (!Poco::Net::IPAddress::tryParse(settings.mInterface, address))
        throw CConfigurationError(kConfigInterface, settings.mInterface,
                                  "expected an IPv4 or IPv6 address, such as 127.0.0.1");
    return settings;
}

CMonitorServer::CMonitorServer(const CSettings& settings, const CServerMetrics& metrics,
                               const CWriteBehindStorage* storage, std::string version, double startTime)
    : mHandler(std::make_unique<CHandler>(metrics, storage, std::move(version), startTime))
{
    // Address reuse, as for the scene's port: a restart finds the port free at once.
    mSocket.bind(Poco::Net::SocketAddress(settings.mInterface, settings.mPort), true, false);
    mSocket.listen(16);
}

CMonitorServer::~CMonitorServer()
{
    if (!mServer)
        return;
    // Waits for a request under way, so nothing reads the session or the storage after this.
    mServer->stopAll(true);
    mThreads->joinAll();
}

std::string CMonitorServer::address() const
{
    return mSocket.address().toString();
}

void CMonitorServer::start()
{
    // The pool starts its first thread at once, which is why it is made only here.
    mThreads = std::make_unique<Poco::ThreadPool>(1, 2);
    Poco::AutoPtr<Poco::Net::HTTPServerParams> params(new Poco::Net::HTTPServerParams);
    // Two handlers, each request on a connection of its own (no keep-alive), so that a health
    // check never waits behind a scraper's idle connection; a peer that stalls is cut off.
    params->setMaxThreads(2);
    params->setMaxQueued(16);
    params->setKeepAlive(false);
    params->setTimeout(Poco::Timespan(5, 0));
    params->setServerName("zandrel-server");
    mServer = std::make_unique<Poco::Net::HTTPServer>(new CFactory(*mHandler), *mThreads, mSocket, params);
    mServer->start();
}
