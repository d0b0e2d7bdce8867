/*
 * Helpers for tests of the server's monitoring HTTP port. monitorRequest sends one request there
 * on loopback and returns the status, content type, Allow header and body. metricValue picks one
 * sample's value out of a text page. withMonitor and monitorPort add the monitoring keys to a
 * configuration and read the port back.
 */
#include "tests/e2e/MonitorRequest.h"

#include "tests/e2e/CServerProcess.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>

#include <sstream>

CMonitorReply monitorRequest(std::uint16_t port, const std::string& path, const std::string& method)
{
    Poco::Net::HTTPClientSession session("127.0.0.1", port);
    session.setTimeout(Poco::Timespan(10, 0));
    Poco::Net::HTTPRequest request(method, path, Poco::Net::HTTPMessage::HTTP_1_1);
    session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    std::istream& body = session.receiveResponse(response);
    CMonitorReply reply;
    reply.status = static_cast<int>(response.getStatus());
    reply.contentType = response.getContentType();
    reply.allow = response.get("Allow", "");
    Poco::StreamCopier::copyToString(body, reply.body);
    return reply;
}

double metricValue(const std::string& page, const std::string& sample)
{
    std::istringstream lines(page);
    std::string line;
    while (std::getline(lines, line))
    {
        // The line must start with the exact sample text followed by a space. So `x_total` matches
        // neither "x_total_sum 3" nor `x_total{a="b"} 3`. The remainder is parsed by stod.
        if (line.size() > sample.size() && line.compare(0, sample.size(), sample) == 0 && line[sample.size()] == ' ')
            return std::stod(line.substr(sample.size() + 1));
    }
    return -1;
}

std::map<std::string, std::string> withMonitor(std::map<std::string, std::string> config)
{
    std::string port;
    // Draws again while the free port equals the configuration's own "Zandrel.port", so the two
    // listeners never share a port.
    do
        port = std::to_string(CServerProcess::freePort());
    while (config.count("Zandrel.port") && port == config.at("Zandrel.port"));
    config["Zandrel.monitor.interface"] = "127.0.0.1";
    config["Zandrel.monitor.port"] = port;
    return config;
}

std::uint16_t monitorPort(const std::map<std::string, std::string>& config)
{
    return static_cast<std::uint16_t>(std::stoi(config.at("Zandrel.monitor.port")));
}
