#pragma once

#include "tests/client/CTestFraming.h"
#include "tests/client/CTestHttp.h"
#include "tests/client/CTestPacket.h"
#include "tests/client/CTestTls.h"
#include "tests/client/CTestValue.h"

#include <Poco/Net/StreamSocket.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>

// A protocol client for end-to-end tests: one TCP connection to the server, its own framing and
// cipher (CTestFraming), packet building with the client's token ids, and decoding of the
// server's packets (CTestPacket). It speaks the native protocol, or tunnels through HTTP
// (CTestHttp): every packet in a POST request of its own, the server's frames read from the
// chunks of its reply.
//
// Typical use:
//   CTestClient a;
//   a.connect("127.0.0.1", port);
//   a.hello();                          // sends Hello (version 3), returns the server's version
//   ASSERT_TRUE(a.login("alice", "pw"));
//   a.sendEvent("Box", "set_size", CTestValue::sfVec3f(1, 2, 3));
//   CTestPacket e = a.waitForPacket('e');   // e.node, e.field, e.value
//
// Sending: every packet goes out in its own frame (HTTP: its own request); the first native frame
// of the connection keeps 'h' CR LF in plaintext, so the first packet sent must be a Hello (or a
// test of what happens otherwise). Errors while sending throw the socket library's exception.
// Receiving: readPacket() returns packets in arrival order; waitForPacket() skips other types.
// A malformed frame or packet from the server throws std::runtime_error (a server fault).
// Time-outs are per call. One thread per client; not copyable.
class CTestClient
{
public:
    using Ms = std::chrono::milliseconds;
    static constexpr Ms kDefaultTimeout{3000};

    enum class Mode
    {
        Native,
        HttpPost,     // each packet in a POST with a Content-Length body
        HttpChunked,  // each packet in a chunked POST
    };

    explicit CTestClient(Mode mode = Mode::Native);
    ~CTestClient();
    CTestClient(const CTestClient&) = delete;
    CTestClient& operator=(const CTestClient&) = delete;

    // Connects; throws the socket library's exception when the server cannot be reached.
    void connect(const std::string& host, std::uint16_t port, Ms timeout = kDefaultTimeout);
    // Speaks TLS from now on (a server's TLS port), trusting the certificate in caFile for
    // "localhost". Throws std::runtime_error when the handshake fails.
    void startTls(const std::string& caFile);
    // The TLS state once startTls has succeeded, else null.
    const CTestTls* tls() const { return mTls.get(); }
    // Closes the connection at once (no Quit packet).
    void close();
    Poco::Net::StreamSocket& socket() { return mSocket; }

    // --- sending --------------------------------------------------------------------------
    // A builder for a packet of this type, bound to this connection's token ids.
    CTestPacketBuilder packet(char type) { return CTestPacketBuilder(type, &mTokens); }
    // Frames and sends one packet (trailer drawn at random, bit 9 clear as clients do).
    void sendPacket(const CTestBytes& packet);
    void sendPacket(const CTestPacketBuilder& builder) { sendPacket(builder.bytes()); }
    // Several packets in one write, so that the server reads them together: native frames in a
    // row, POST requests in a row, or one chunked request that carries them all.
    void sendTogether(const std::vector<CTestBytes>& packets);
    // The frame of the next packet, counted as sent, for a test that sends it in pieces with
    // sendRaw (the first frame of the connection keeps its preamble in plaintext). Native only.
    CTestBytes nextFrame(const CTestBytes& packet);
    // Bytes exactly as given: broken frames, partial frames, HTTP text.
    void sendRaw(const CTestBytes& bytes);

    // The Hello packet: 'h' CR LF, the version, a 0 byte, two empty strings and a u16 0.
    static CTestBytes helloPacket(std::uint8_t version);
    // Sends Hello and waits for the server's 'h' answer; returns the version in it.
    // Throws std::runtime_error when no answer comes.
    std::uint8_t hello(std::uint8_t version = 3, Ms timeout = kDefaultTimeout);
    // Sends LoginU and waits for the AccessD answer; true when accepted (clientId(), userName()
    // and avatarUrl() are then set). Packets after the answer stay unread.
    bool login(const std::string& user, const std::string& password, const std::string& third = "",
               const CTestVec3& position = {}, const CTestVec3& orientation = {}, Ms timeout = kDefaultTimeout);
    void sendChat(const std::string& text, std::uint8_t messageType = 1);
    void sendAvatar(const CTestVec3& position, const CTestVec3& orientation);
    void sendEvent(const std::string& node, const std::string& field, const CTestValue& value);
    // Lock kinds: strong 1, weak 2; the answer (kind 5 granted, 4 refused) echoes requestId.
    void requestLock(const std::string& node, bool strong, std::uint16_t requestId);
    void releaseLock(const std::string& node);
    void requestStreamState(const std::string& node);
    void sendKeepAlive(std::uint64_t timestamp = 0);
    void sendQuit(std::uint8_t reason = 0);

    // --- receiving ------------------------------------------------------------------------
    // The next packet; nothing when none arrives in time or the connection has ended.
    std::optional<CTestPacket> readPacket(Ms timeout = kDefaultTimeout);
    // The next packet, which must be of this type; throws std::runtime_error otherwise.
    CTestPacket expectPacket(char type, Ms timeout = kDefaultTimeout);
    // The next packet of this type, skipping others; throws std::runtime_error on time-out.
    CTestPacket waitForPacket(char type, Ms timeout = kDefaultTimeout);
    // True when the server closes the connection within the time-out; packets that arrive
    // first are dropped.
    bool expectClosed(Ms timeout = kDefaultTimeout);
    // True once the server has closed the connection (seen by a read).
    bool isClosedByServer() const { return mClosedByServer; }
    // In an HTTP mode: the server's reply so far (its head and chunk sizes).
    const CTestHttpReply& httpReply() const { return mReply; }
    Mode mode() const { return mMode; }

    std::uint32_t clientId() const { return mClientId; }
    const std::string& userName() const { return mUserName; }
    const std::string& avatarUrl() const { return mAvatarUrl; }
    const CTestTokenIds& tokenIds() const { return mTokens; }

private:
    // Reads from the socket until a frame is complete, the deadline passes or the peer closes.
    bool receiveMore(std::chrono::steady_clock::time_point deadline);
    // Takes the first complete frame out of the input, if any.
    std::optional<CTestPacket> takeFrame();

    Mode mMode;
    Poco::Net::StreamSocket mSocket;
    std::unique_ptr<CTestTls> mTls;
    bool mConnected = false;
    bool mSentFirst = false;
    bool mClosedByServer = false;
    CTestBytes mInput;  // received frames (HTTP: the reply's chunk data) not yet taken
    CTestHttpReply mReply;
    std::size_t mScanned = 0;  // input bytes known to hold no frame end
    CTestTokenIds mTokens;
    std::mt19937 mRandom;
    std::uint32_t mClientId = 0;
    std::string mUserName;
    std::string mAvatarUrl;
};
