// The /metrics page: every family with its HELP and TYPE, each figure under its own name, the
// traffic of all connection kinds added up.

#include "app/CMetricsText.h"
#include "session/CServerMetrics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
// Matches only a whole line. The leading newline lets the page's first line match, and the
// trailing one means "zandrel_connections 5" is not found inside "zandrel_connections 50". The
// line must end in a newline even when it is the page's last.
bool hasLine(const std::string& page, const std::string& line)
{
    return ("\n" + page).find("\n" + line + "\n") != std::string::npos;
}
}  // namespace

// Sets each gauge and counter to its own figure, renders the page once, then checks every family's
// TYPE and HELP lines and its samples.
TEST(MetricsText, EveryFigureUnderItsNameWithHelpAndType)
{
    using tDropReason = CServerMetrics::tDropReason;
    CServerMetrics metrics;
    metrics.mConnections.set(5);
    metrics.mLoggedIn.set(4);
    metrics.mStateVariables.set(3);
    metrics.mOutputBytesWaiting.set(1234);
    metrics.mLoginsAccepted.add(7);
    metrics.mLoginsRefused.add(2);
    // Every kind counts, the one not yet detected included.
    metrics.mPacketsReceived[0].add(1);
    metrics.mPacketsReceived[1].add(10);
    metrics.mPacketsReceived[2].add(100);
    // Sent and received totals add up all kinds: packets received come to 1 + 10 + 100 = 111, and
    // packets sent to 20.
    metrics.mPacketsSent[1].add(20);
    metrics.mBytesReceived[3].add(30);
    // Bytes sent add up to 40 here plus 2^33 below: 8589934592 + 40 = 8589934632.
    metrics.mBytesSent[2].add(40);
    // Only two reasons are set, yet the page must still list the other two with 0.
    metrics.dropped(tDropReason::SendFailed).add(6);
    metrics.dropped(tDropReason::ConnectionLost).add(8);
    metrics.mPositionsCoalesced.add(13);
    // Past 2^32: the figures are 64 bits wide.
    metrics.mBytesSent[1].add(std::uint64_t(1) << 33);

    CMetricsText::CStorageFigures storage;
    storage.mWaitingChanges = 9;
    storage.mFailedAttempts = 11;
    // The version and the start time reach the page as given, as 1.307 and 1700000000.5.
    const std::string page = CMetricsText::render(metrics, storage, "1.307", 1700000000.5);

    struct Family
    {
        const char* name;
        const char* type;
        std::vector<std::string> samples;
    };
    const std::vector<Family> families{
        {"zandrel_build_info", "gauge", {"zandrel_build_info{version=\"1.307\"} 1"}},
        {"process_start_time_seconds", "gauge", {"process_start_time_seconds 1700000000.5"}},
        {"zandrel_connections", "gauge", {"zandrel_connections 5"}},
        {"zandrel_clients_logged_in", "gauge", {"zandrel_clients_logged_in 4"}},
        {"zandrel_state_variables", "gauge", {"zandrel_state_variables 3"}},
        {"zandrel_output_bytes_waiting", "gauge", {"zandrel_output_bytes_waiting 1234"}},
        {"zandrel_storage_changes_waiting", "gauge", {"zandrel_storage_changes_waiting 9"}},
        {"zandrel_logins_total",
         "counter",
         {"zandrel_logins_total{result=\"accepted\"} 7", "zandrel_logins_total{result=\"refused\"} 2"}},
        {"zandrel_packets_received_total", "counter", {"zandrel_packets_received_total 111"}},
        {"zandrel_packets_sent_total", "counter", {"zandrel_packets_sent_total 20"}},
        {"zandrel_bytes_received_total", "counter", {"zandrel_bytes_received_total 30"}},
        {"zandrel_bytes_sent_total", "counter", {"zandrel_bytes_sent_total 8589934632"}},
        {"zandrel_clients_dropped_total",
         "counter",
         {"zandrel_clients_dropped_total{reason=\"protocol_error\"} 0",
          "zandrel_clients_dropped_total{reason=\"unsupported_version\"} 0",
          "zandrel_clients_dropped_total{reason=\"send_failed\"} 6",
          "zandrel_clients_dropped_total{reason=\"connection_lost\"} 8"}},
        {"zandrel_avatar_positions_coalesced_total", "counter", {"zandrel_avatar_positions_coalesced_total 13"}},
        {"zandrel_storage_failures_total", "counter", {"zandrel_storage_failures_total 11"}},
    };
    // The TYPE line is matched whole. HELP is matched only by its prefix and a space, so its
    // wording is not checked.
    for (const Family& family : families)
    {
        EXPECT_TRUE(hasLine(page, std::string("# TYPE ") + family.name + " " + family.type)) << family.name;
        EXPECT_NE(std::string::npos, page.find(std::string("# HELP ") + family.name + " ")) << family.name;
        for (const std::string& sample : family.samples)
            EXPECT_TRUE(hasLine(page, sample)) << sample << "\n" << page;
    }
}

// A version text with the characters that a label value must escape stays one valid line.
TEST(MetricsText, VersionLabelIsEscaped)
{
    const std::string page =
        CMetricsText::render(CServerMetrics(), CMetricsText::CStorageFigures(), "1.0 \"beta\"\\x", 0);
    EXPECT_TRUE(hasLine(page, "zandrel_build_info{version=\"1.0 \\\"beta\\\"\\\\x\"} 1")) << page;
}
