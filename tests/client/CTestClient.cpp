/*
 * Drives one connection to the server as a test client, either in the native framed protocol or
 * over HTTP posts or chunked requests, with optional TLS on the same socket. Each packet is
 * wrapped for the mode and written by sendRaw, which goes through the TLS session once startTls
 * ran. readPacket alternates between takeFrame, which cuts a frame out of mInput, and receiveMore,
 * which fills mInput until a deadline. mClosedByServer makes later reads give up at once.
 */
#include "tests/client/CTestClient.h"

#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Timespan.h>

#include <stdexcept>

namespace
{
// Negative durations clamp to zero, so a deadline that has passed polls without waiting.
Poco::Timespan toSpan(std::chrono::steady_clock::duration d)
{
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    return Poco::Timespan(us > 0 ? us : 0);
}
}  // namespace

CTestClient::CTestClient(Mode mode) : mMode(mode), mRandom(std::random_device{}()) {}

CTestClient::~CTestClient() { close(); }

void CTestClient::connect(const std::string& host, std::uint16_t port, Ms timeout)
{
    // mConnected is set only once connect has returned. The socket option sends small packets
    // without delay.
    mSocket.connect(Poco::Net::SocketAddress(host, port), toSpan(timeout));
    mSocket.setNoDelay(true);
    mConnected = true;
}

void CTestClient::startTls(const std::string& caFile)
{
    mTls = std::make_unique<CTestTls>(mSocket.impl()->sockfd(), caFile);
}

// Runs at most once per connection. The TLS session is dropped before the socket it sits on is
// closed.
void CTestClient::close()
{
    if (!mConnected)
        return;
    mConnected = false;
    mTls.reset();
    try
    {
        mSocket.close();
    }
    catch (const Poco::Exception&)
    {
        // Closing a socket the peer already reset: nothing left to do.
    }
}

// sendBytes may take only part of the buffer, so the loop carries on from the offset already sent
// until every byte is out.
void CTestClient::sendRaw(const CTestBytes& bytes)
{
    if (mTls)
    {
        mTls->write(bytes.data(), bytes.size());
        return;
    }
    std::size_t sent = 0;
    while (sent < bytes.size())
    {
        const int n = mSocket.sendBytes(bytes.data() + sent, static_cast<int>(bytes.size() - sent));
        if (n <= 0)
            throw Poco::Net::NetException("test client could not send");
        sent += static_cast<std::size_t>(n);
    }
}

CTestBytes CTestClient::nextFrame(const CTestBytes& packet)
{
    if (mMode != Mode::Native)
        throw std::logic_error("an HTTP client sends no frames");
    // The mask clears bit 0x0200 of the random value, so 0xFFFF becomes 0xFDFF. Only the first
    // frame this client builds is marked as first.
    const std::uint16_t trailer = static_cast<std::uint16_t>(mRandom() & 0xFDFF);
    const bool first = !mSentFirst;
    mSentFirst = true;
    return CTestFraming::clientFrame(packet, first, trailer);
}

void CTestClient::sendPacket(const CTestBytes& packet)
{
    switch (mMode)
    {
    case Mode::Native:
        sendRaw(nextFrame(packet));
        break;
    case Mode::HttpPost:
        sendRaw(CTestHttp::postRequest(packet));
        break;
    case Mode::HttpChunked:
        sendRaw(CTestHttp::chunkedRequest({packet}));
        break;
    }
}

// All packets leave in one write: either one chunked request carrying them all, or their frames or
// post requests back to back. Frames are built in packet order, so the first-frame mark lands on
// the first packet.
void CTestClient::sendTogether(const std::vector<CTestBytes>& packets)
{
    if (mMode == Mode::HttpChunked)
    {
        sendRaw(CTestHttp::chunkedRequest(packets));
        return;
    }
    CTestBytes bytes;
    for (const CTestBytes& packet : packets)
    {
        const CTestBytes one = mMode == Mode::Native ? nextFrame(packet) : CTestHttp::postRequest(packet);
        bytes.insert(bytes.end(), one.begin(), one.end());
    }
    sendRaw(bytes);
}

CTestBytes CTestClient::helloPacket(std::uint8_t version)
{
    return CTestPacketBuilder('h').u8(13).u8(10).u8(version).u8(0).str("").str("").u16(0).bytes();
}

std::uint8_t CTestClient::hello(std::uint8_t version, Ms timeout)
{
    sendPacket(helloPacket(version));
    return expectPacket('h', timeout).body().u8();
}

// If the first answer byte is not 0, the method returns false and leaves the id, name and avatar
// URL untouched.
bool CTestClient::login(const std::string& user, const std::string& password, const std::string& third,
                        const CTestVec3& position, const CTestVec3& orientation, Ms timeout)
{
    sendPacket(packet('l').str(user).str(password).str(third).vec3(position).vec3(orientation));
    const CTestPacket answer = expectPacket('A', timeout);
    CTestPacketReader r = answer.body();
    if (r.u8() != 0)
        return false;
    mClientId = r.u32();
    mUserName = r.str();
    mAvatarUrl = r.str();
    return true;
}

void CTestClient::sendChat(const std::string& text, std::uint8_t messageType)
{
    sendPacket(packet('c').u8(messageType).str(text));
}

void CTestClient::sendAvatar(const CTestVec3& position, const CTestVec3& orientation)
{
    sendPacket(packet('p').vec3(position).vec3(orientation));
}

void CTestClient::sendEvent(const std::string& node, const std::string& field, const CTestValue& value)
{
    sendPacket(packet('e').token(node).token(field).value(value));
}

void CTestClient::requestLock(const std::string& node, bool strong, std::uint16_t requestId)
{
    // The byte is 1 for a strong request and 2 otherwise. releaseLock sends 3 in the same packet
    // type.
    sendPacket(packet('L').token(node).u8(strong ? 1 : 2).u16(requestId));
}

void CTestClient::releaseLock(const std::string& node) { sendPacket(packet('L').token(node).u8(3)); }

void CTestClient::requestStreamState(const std::string& node) { sendPacket(packet('S').token(node)); }

void CTestClient::sendKeepAlive(std::uint64_t timestamp) { sendPacket(packet('k').u64(timestamp)); }

void CTestClient::sendQuit(std::uint8_t reason) { sendPacket(packet('q').u8(reason)); }

// mScanned remembers how far earlier calls looked, so bytes already checked are not checked again.
// For {5, 0, 0, 7} the pair is found at index 1: the frame is {5}, the first three bytes are
// removed and {7} stays for the next call.
std::optional<CTestPacket> CTestClient::takeFrame()
{
    // A count byte is never 0, so the first two zero bytes in a row end the frame.
    for (; mScanned + 1 < mInput.size(); ++mScanned)
    {
        if (mInput[mScanned] != 0 || mInput[mScanned + 1] != 0)
            continue;
        const CTestBytes escaped(mInput.begin(), mInput.begin() + static_cast<std::ptrdiff_t>(mScanned));
        mInput.erase(mInput.begin(), mInput.begin() + static_cast<std::ptrdiff_t>(mScanned + 2));
        mScanned = 0;
        return CTestPacket::decode(CTestFraming::serverPacket(escaped), mTokens);
    }
    return std::nullopt;
}

bool CTestClient::receiveMore(std::chrono::steady_clock::time_point deadline)
{
    if (!mConnected || mClosedByServer)
        return false;
    const auto left = deadline - std::chrono::steady_clock::now();
    const bool buffered = mTls && mTls->hasBuffered();
    // Data that TLS already holds skips the poll, since the socket may have nothing left to read.
    if (!buffered
        && (left <= std::chrono::steady_clock::duration::zero()
            || !mSocket.poll(toSpan(left), Poco::Net::Socket::SELECT_READ)))
        return false;
    std::uint8_t buffer[4096];
    int n = 0;
    try
    {
        if (mTls)
        {
            const long got = mTls->read(buffer, sizeof buffer);
            if (got < 0)
                return true;  // a record without data: the caller looks again until its deadline
            n = static_cast<int>(got);
        }
        else
            n = mSocket.receiveBytes(buffer, sizeof buffer);
    }
    catch (const Poco::Net::ConnectionResetException&)
    {
        n = 0;
    }
    // Zero bytes or a reset means the server closed the connection. The flag then makes every
    // later call return false at once.
    if (n <= 0)
    {
        mClosedByServer = true;
        return false;
    }
    // In the HTTP modes the bytes go to mReply, which is given mInput to fill, so takeFrame reads
    // frames the same way in every mode.
    if (mMode == Mode::Native)
        mInput.insert(mInput.end(), buffer, buffer + n);
    else
        mReply.feed(buffer, static_cast<std::size_t>(n), mInput);
    return true;
}

// Frames already buffered are taken first, and one deadline bounds all the reads.
std::optional<CTestPacket> CTestClient::readPacket(Ms timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        if (std::optional<CTestPacket> p = takeFrame())
            return p;
        if (!receiveMore(deadline))
            return std::nullopt;
    }
}

CTestPacket CTestClient::expectPacket(char type, Ms timeout)
{
    std::optional<CTestPacket> p = readPacket(timeout);
    if (!p)
        throw std::runtime_error(std::string("expected packet '") + type + "', got "
                                 + (mClosedByServer ? "the connection closed" : "nothing in time"));
    if (p->type != type)
        throw std::runtime_error(std::string("expected packet '") + type + "', got " + p->describe());
    return *p;
}

// Packets of other types are dropped. The remaining time is worked out anew each round and clamped
// to 0, so buffered frames are still looked at after the deadline.
CTestPacket CTestClient::waitForPacket(char type, Ms timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        const auto left = std::chrono::duration_cast<Ms>(deadline - std::chrono::steady_clock::now());
        std::optional<CTestPacket> p = readPacket(left.count() > 0 ? left : Ms(0));
        if (!p)
            throw std::runtime_error(std::string("no packet '") + type + "' arrived"
                                     + (mClosedByServer ? " before the connection closed" : " in time"));
        if (p->type == type)
            return *p;
    }
}

// Any input that arrives is thrown away. The result is true once the server has closed, and false
// if the deadline passes first.
bool CTestClient::expectClosed(Ms timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!mClosedByServer)
    {
        mInput.clear();
        mScanned = 0;
        if (!receiveMore(deadline) && !mClosedByServer)
            return false;
    }
    return true;
}
