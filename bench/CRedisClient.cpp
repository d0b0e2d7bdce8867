/*
 * Speaks RESP3 to Redis for one load client. Commands are sent as arrays of blob strings. The
 * constructor precomputes the bytes of a PUBLISH up to its payload and of a message push up to its
 * payload. parse() tries that message prefix first, then reads one value at a time with
 * CRespReader, stopping at the first incomplete one. Error replies throw; pushes deliver load
 * payloads or confirm the subscription; any other complete reply counts as the greeting.
 */
#include "bench/CRedisClient.h"

#include "bench/CLoadRun.h"
#include "bench/CRespReader.h"

#include <cstring>
#include <stdexcept>

using loadwire::kChannel;
using loadwire::kPayloadSize;

CRedisClient::CRedisClient(CLoadRun& run, unsigned index) : CLoadClient(run, index)
{
    const std::string channel = kChannel;
    const std::string length = std::to_string(channel.size());
    // If the channel were "ch", with a 16-byte payload this is
    // ">3\r\n$7\r\nmessage\r\n$2\r\nch\r\n$16\r\n": a push of three blobs whose last is the
    // payload.
    mMessagePrefix = ">3\r\n$7\r\nmessage\r\n$" + length + "\r\n" + channel + "\r\n$" + std::to_string(kPayloadSize) + "\r\n";
    mPublishPrefix = "*3\r\n$7\r\nPUBLISH\r\n$" + length + "\r\n" + channel + "\r\n$" + std::to_string(kPayloadSize) + "\r\n";
}

void CRedisClient::queueCommand(std::initializer_list<std::string_view> words)
{
    // For example, {"QUIT"} becomes "*1\r\n$4\r\nQUIT\r\n".
    std::string command = "*" + std::to_string(words.size()) + "\r\n";
    for (std::string_view w : words)
        command.append("$").append(std::to_string(w.size())).append("\r\n").append(w).append("\r\n");
    mOutput.insert(mOutput.end(), command.begin(), command.end());
}

void CRedisClient::queueHandshake()
{
    // RESP3 lets a subscribed connection publish too; its answer is the greeting.
    queueCommand({"HELLO", "3"});
    if (!mRun.options().greetingOnly())
        queueCommand({"SUBSCRIBE", kChannel});
}

bool CRedisClient::queueLoadPacket(std::uint64_t sentUs)
{
    mRun.countEvent();
    mOutput.insert(mOutput.end(), mPublishPrefix.begin(), mPublishPrefix.end());
    const std::size_t at = mOutput.size();
    mOutput.resize(at + kPayloadSize);
    loadwire::writePayload(mOutput.data() + at, sentUs, mIndex);
    // The payload blob needs a closing CR LF after the length its $ line announced.
    mOutput.insert(mOutput.end(), {'\r', '\n'});
    return true;
}

void CRedisClient::queueGoodbye() { queueCommand({"QUIT"}); }

std::size_t CRedisClient::parse(const std::uint8_t* data, std::size_t size, Clock::time_point received)
{
    std::size_t pos = 0;
    while (pos < size)
    {
        if (takeTextMessage(data, size, pos, mMessagePrefix, received))
            continue;
        // A fresh reader starts at pos. When any read below fails, the loop breaks before pos
        // moves, and the whole value is read again once more bytes arrive.
        CRespReader r(data, size, pos);
        if (r.type() == '-')
        {
            std::string_view text;
            if (!r.line(text))
                break;
            throw std::runtime_error("Redis answered: " + std::string(text));
        }
        if (r.type() == '>')
        {
            long long n = 0;
            std::string_view kind, channel, payload;
            // A push with no elements, or one whose kind cannot be read yet, stops the pass.
            if (!r.count(n) || n < 1 || !r.blob(kind))
                break;
            // Only a three-element "message" push carries a payload; every other push has its
            // remaining elements stepped over.
            if (kind == "message" && n == 3)
            {
                if (!r.blob(channel) || !r.blob(payload))
                    break;
                if (channel == kChannel && payload.size() == kPayloadSize)
                    deliveredPayload(reinterpret_cast<const std::uint8_t*>(payload.data()), received);
            }
            else if (!r.skipValues(n - 1))
                break;
            // The push confirming SUBSCRIBE shows that the subscription is in place.
            if (kind == "subscribe")
                loggedIn(received);
        }
        else if (r.skip())  // the HELLO map (the greeting), PUBLISH's count of receivers
            greeted(received);
        else
            break;
        // pos moves only after a complete value.
        pos = r.pos();
    }
    return pos;
}
