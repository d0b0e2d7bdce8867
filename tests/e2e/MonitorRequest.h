#pragma once

#include <cstdint>
#include <map>
#include <string>

// A request to the server's monitoring port, as a scraper or a health check makes it.
struct CMonitorReply
{
    int status = 0;
    std::string contentType;
    std::string allow;  // the Allow header
    std::string body;
};
CMonitorReply monitorRequest(std::uint16_t port, const std::string& path, const std::string& method = "GET");

// The value of the sample with this name and labels exactly as written, such as
// `zandrel_logins_total{result="accepted"}`; -1 when the page has no such line.
double metricValue(const std::string& page, const std::string& sample);

// The configuration with the two monitoring keys added: loopback and a free port other than
// the scene's.
std::map<std::string, std::string> withMonitor(std::map<std::string, std::string> config);
// The configured monitoring port.
std::uint16_t monitorPort(const std::map<std::string, std::string>& config);
