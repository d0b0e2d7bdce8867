/*
 * Builds the /metrics page from the server's counters and the storage figures in a single call to
 * render. Each family is built from CSample values by family, with gauge and counter as shorthands
 * for a single unlabelled sample. The families are listed in a fixed order, and every label value
 * is written even when its count is zero. The Prometheus serializer then writes them as text.
 */
#include "app/CMetricsText.h"

#include "session/CServerMetrics.h"

#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <utility>
#include <vector>

namespace
{

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;
using tDropReason = CServerMetrics::tDropReason;

// One sample: a value with at most one label.
struct CSample
{
    // Every figure is turned into a double, since the client library keeps sample values as
    // doubles.
    double mValue;
    // Null means the sample has no label; otherwise it is the label's name and mLabelValue its
    // value.
    const char* mLabel = nullptr;
    std::string mLabelValue;
};

MetricFamily family(const char* name, const char* help, MetricType type, std::vector<CSample> samples)
{
    // The family starts with no samples; each CSample adds one ClientMetric, in the order given.
    MetricFamily result{name, help, type, {}};
    for (CSample& sample : samples)
    {
        ClientMetric metric;
        // The label value is moved out of the sample, which is why samples is taken by value.
        if (sample.mLabel)
            metric.label.push_back({sample.mLabel, std::move(sample.mLabelValue)});
        // Only the field matching the family's type is set; any other type is written as a gauge.
        if (type == MetricType::Counter)
            metric.counter.value = sample.mValue;
        else
            metric.gauge.value = sample.mValue;
        result.metric.push_back(std::move(metric));
    }
    return result;
}

MetricFamily gauge(const char* name, const char* help, std::uint64_t value)
{
    return family(name, help, MetricType::Gauge, {{static_cast<double>(value), nullptr, {}}});
}

MetricFamily counter(const char* name, const char* help, std::uint64_t value)
{
    return family(name, help, MetricType::Counter, {{static_cast<double>(value), nullptr, {}}});
}

}  // namespace

// The Content-Type that Prometheus expects for version 0.0.4 of the text format.
const char* const CMetricsText::kContentType = "text/plain; version=0.0.4; charset=utf-8";

std::string CMetricsText::render(const CServerMetrics& metrics, const CStorageFigures& storage,
                                 const std::string& version, double startTime)
{
    // One labelled sample per drop reason, so all four reason values appear even before any client
    // is dropped.
    const auto dropped = [&metrics](tDropReason reason, const char* name) {
        return CSample{static_cast<double>(metrics.dropped(reason).get()), "reason", name};
    };
    // The order of this list is the order of the families on the page.
    const std::vector<MetricFamily> families{
        family("zandrel_build_info", "The server's version, as a label; the value is always 1.", MetricType::Gauge,
               {{1.0, "version", version}}),
        family("process_start_time_seconds", "Start time of the process since the Unix epoch in seconds.",
               MetricType::Gauge, {{startTime, nullptr, {}}}),
        gauge("zandrel_connections", "Client connections open now.", metrics.mConnections.get()),
        gauge("zandrel_clients_logged_in", "Clients logged in now.", metrics.mLoggedIn.get()),
        gauge("zandrel_state_variables", "Shared fields the scene holds.", metrics.mStateVariables.get()),
        gauge("zandrel_output_bytes_waiting", "Bytes waiting for the clients' sockets to take them.",
              metrics.mOutputBytesWaiting.get()),
        gauge("zandrel_storage_changes_waiting", "Changes waiting to be written to the state storage.",
              storage.mWaitingChanges),
        family("zandrel_logins_total", "Log-ins, by outcome.", MetricType::Counter,
               {{static_cast<double>(metrics.mLoginsAccepted.get()), "result", "accepted"},
                {static_cast<double>(metrics.mLoginsRefused.get()), "result", "refused"}}),
        counter("zandrel_packets_received_total", "Packets received from clients.",
                CServerMetrics::total(metrics.mPacketsReceived)),
        counter("zandrel_packets_sent_total", "Packets sent to clients, a relay once per recipient.",
                CServerMetrics::total(metrics.mPacketsSent)),
        counter("zandrel_bytes_received_total", "Bytes received from clients.",
                CServerMetrics::total(metrics.mBytesReceived)),
        counter("zandrel_bytes_sent_total", "Bytes of frames sent to clients.", CServerMetrics::total(metrics.mBytesSent)),
        family("zandrel_clients_dropped_total", "Clients the server let go without their asking, by reason.",
               MetricType::Counter,
               {dropped(tDropReason::ProtocolError, "protocol_error"),
                dropped(tDropReason::UnsupportedVersion, "unsupported_version"),
                dropped(tDropReason::SendFailed, "send_failed"),
                dropped(tDropReason::ConnectionLost, "connection_lost")}),
        counter("zandrel_avatar_positions_coalesced_total",
                "Avatar positions not relayed because a newer one of the same client replaced them: before the "
                "relay while the server was behind, or in the output of a recipient that reads slowly (once per "
                "recipient).",
                metrics.mPositionsCoalesced.get()),
        counter("zandrel_storage_failures_total",
                "Attempts to store a change or to reconnect to the state storage that failed.",
                storage.mFailedAttempts),
    };
    // The serializer writes each family's HELP and TYPE lines followed by its samples, in the
    // order built above.
    return prometheus::TextSerializer().Serialize(families);
}
