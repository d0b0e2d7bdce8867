/*
 * Speaks the NATS text protocol for one load client. The constructor builds the exact PUB and MSG
 * lines for the load's subject and payload size. queueHandshake() and queueLoadPacket() append
 * commands to mOutput, and parse() consumes received bytes. parse() first tries the fixed MSG
 * prefix through takeTextMessage(), and otherwise passes one CR LF line to handleLine(); it stops
 * at the first incomplete line, and the bytes from there on are left for the next call.
 */
#include "bench/CNatsClient.h"

#include "bench/CLoadRun.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

using loadwire::kChannel;
using loadwire::kPayloadSize;

namespace
{
// The subscription's id; the client has only one.
constexpr const char* kSid = "1";

// substr clamps to the text's length, so a text shorter than head compares unequal.
bool startsWith(std::string_view text, std::string_view head) { return text.substr(0, head.size()) == head; }

// Runs of spaces and tabs count as one separator, so "MSG  a 1 16" gives four words.
std::vector<std::string_view> words(std::string_view line)
{
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < line.size())
    {
        const std::size_t begin = line.find_first_not_of(" \t", at);
        if (begin == std::string_view::npos)
            break;
        // For the last word find_first_of gives npos, and min turns that into the line's end.
        const std::size_t end = std::min(line.find_first_of(" \t", begin), line.size());
        out.push_back(line.substr(begin, end - begin));
        at = end;
    }
    return out;
}
}  // namespace

CNatsClient::CNatsClient(CLoadRun& run, unsigned index) : CLoadClient(run, index)
{
    const std::string size = std::to_string(kPayloadSize);
    // With a 16-byte payload this line ends in " 1 16\r\n": the subscription id, then the size.
    mMessagePrefix = std::string("MSG ") + kChannel + " " + kSid + " " + size + "\r\n";
    mPublishPrefix = std::string("PUB ") + kChannel + " " + size + "\r\n";
}

void CNatsClient::queueText(std::string_view text) { mOutput.insert(mOutput.end(), text.begin(), text.end()); }

void CNatsClient::queueHandshake()
{
    // A client may send CONNECT before it has read INFO: the server reads it after sending INFO.
    queueText("CONNECT {\"verbose\":false,\"pedantic\":false,\"echo\":true,\"name\":\"load" + std::to_string(mIndex + 1)
              + "\"}\r\n");
    if (!mRun.options().greetingOnly())
        queueText(std::string("SUB ") + kChannel + " " + kSid + "\r\nPING\r\n");
}

bool CNatsClient::queueLoadPacket(std::uint64_t sentUs)
{
    mRun.countEvent();
    queueText(mPublishPrefix);
    const std::size_t at = mOutput.size();
    // The payload is written in place after the PUB line and closed by CR LF, right after the
    // announced size.
    mOutput.resize(at + kPayloadSize);
    loadwire::writePayload(mOutput.data() + at, sentUs, mIndex);
    queueText("\r\n");
    return true;
}

std::size_t CNatsClient::parse(const std::uint8_t* data, std::size_t size, Clock::time_point received)
{
    std::size_t pos = 0;
    while (pos < size)
    {
        // When the fixed prefix matches, takeTextMessage() has moved pos past the whole message.
        if (takeTextMessage(data, size, pos, mMessagePrefix, received))
            continue;
        const std::size_t next = handleLine(data, size, pos, received);
        // An incomplete line returns pos unchanged, which ends this pass.
        if (next == pos)
            break;
        pos = next;
    }
    return pos;
}

std::size_t CNatsClient::handleLine(const std::uint8_t* data, std::size_t size, std::size_t pos, Clock::time_point received)
{
    const auto* text = reinterpret_cast<const char*>(data);
    const std::string_view rest(text + pos, size - pos);
    const std::size_t crlf = rest.find("\r\n");
    // With no CR LF yet, the line is incomplete.
    if (crlf == std::string_view::npos)
        return pos;
    const std::string_view line = rest.substr(0, crlf);
    const std::size_t after = pos + crlf + 2;
    if (startsWith(line, "MSG "))
    {
        // MSG <subject> <sid> [reply-to] <size>, then the payload and CR LF.
        const std::vector<std::string_view> w = words(line);
        // A MSG line has four words without a reply-to and five with one.
        if (w.size() < 4 || w.size() > 5)
            throw std::runtime_error("malformed MSG line from NATS: " + std::string(line));
        // The size is always the last word. strtoull gives 0 for text that starts with no digits.
        const auto length = static_cast<std::size_t>(std::strtoull(std::string(w.back()).c_str(), nullptr, 10));
        // The payload and its CR LF must both be present; a 16-byte payload needs 18 bytes after
        // the line. Otherwise the MSG, line included, is read again later.
        if (size - after < length + 2)
            return pos;
        // A MSG on another subject or of another size is stepped over whole, without counting.
        if (w[1] == kChannel && length == kPayloadSize)
            deliveredPayload(data + after, received);
        return after + length + 2;
    }
    // Any line other than INFO, PING, PONG, -ERR or +OK throws; only its first 80 characters are
    // quoted.
    if (startsWith(line, "INFO"))
        greeted(received);
    else if (line == "PING")
        queueText("PONG\r\n");
    else if (line == "PONG")
        loggedIn(received);  // answers the PING behind SUB: the subscription is in place
    else if (startsWith(line, "-ERR"))
        throw std::runtime_error("NATS answered: " + std::string(line));
    else if (line != "+OK")
        throw std::runtime_error("malformed line from NATS: " + std::string(line.substr(0, 80)));
    return after;
}
