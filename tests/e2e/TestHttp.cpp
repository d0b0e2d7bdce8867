// Clients that tunnel through HTTP: a stock HTTP client (curl) posting packets and reading the
// reply's chunks, HTTP and native clients together in one scene, and how rejected requests end.

#include "session/CClientIdPool.h"
#include "tests/e2e/CServerTest.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace
{

// The exact head of every tunnel reply. It is chunked and keep-alive with no length, so the reply
// can stay open for as long as the connection lives.
const std::string kReplyHead = "HTTP/1.1 200 OK\r\n"
                               "Connection: Keep-Alive\r\n"
                               "Content-Type: application/x-octettstream\r\n"
                               "Transfer-Encoding: chunked\r\n"
                               "\r\n";

class HttpTest : public CServerTest
{
protected:
    // `command -v` exits with 0 only when curl is found on the path; the curl tests skip
    // otherwise.
    static bool haveCurl() { return std::system("command -v curl >/dev/null 2>&1") == 0; }

    // Posts the body with curl and returns everything it received, the reply's head and raw
    // chunks. The reply never ends while the connection lives, so curl gives up after a while
    // and closes the connection.
    std::string curlPost(const std::string& body, const std::vector<std::string>& headers)
    {
        // Both files live in the server's directory; the body is written in binary, so its bytes
        // reach curl unchanged.
        const std::string bodyFile = server().directory() + "/curl-body";
        const std::string outFile = server().directory() + "/curl-out";
        std::ofstream(bodyFile, std::ios::binary) << body;
        // --raw keeps the chunk framing in the output, -i keeps the head, and --max-time bounds
        // the wait on a reply that never ends. An empty Expect header stops curl from sending one.
        std::string command = "curl -s --raw -i --max-time 2 -H 'Expect:'";
        for (const std::string& header : headers)
            command += " -H '" + header + "'";
        command += " --data-binary @" + bodyFile + " -o " + outFile + " http://127.0.0.1:" +
                   std::to_string(server().port()) + "/zandrel";
        // The exit code is ignored, since curl always stops on its time-out here; the output file
        // still holds whatever arrived before that.
        std::system(command.c_str());  // ends with curl's time-out code by design
        std::ifstream in(outFile, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // The packets in a reply: each chunk must hold exactly one whole frame.
    static std::vector<CTestPacket> packetsOf(const std::string& reply, CTestHttpReply& parsed)
    {
        CTestBytes body;
        // feed splits off the head, appends the chunk payloads to body and records each chunk's
        // size.
        parsed.feed(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size(), body);
        CTestTokenIds ids;
        std::vector<CTestPacket> packets;
        std::size_t at = 0;
        // `at` is the offset of the current chunk in body; for example, sizes 5 and 9 give frames
        // at 0..5 and 5..14.
        for (std::size_t size : parsed.chunkSizes())
        {
            const CTestBytes frame(body.begin() + static_cast<std::ptrdiff_t>(at),
                                   body.begin() + static_cast<std::ptrdiff_t>(at + size));
            at += size;
            // A frame is at least its two end bytes.
            EXPECT_GE(size, 2u);
            // Two zero bytes end a frame and may appear only as the last two bytes of a chunk,
            // which proves each chunk carries exactly one frame.
            for (std::size_t i = 0; i + 1 < size; ++i)
                EXPECT_FALSE(frame[i] == 0 && frame[i + 1] == 0 && i + 2 != size) << "a frame end inside a chunk";
            // The two end bytes are dropped before decoding; one token-id table is shared by all
            // the reply's packets.
            packets.push_back(CTestPacket::decode(
                CTestFraming::serverPacket(CTestBytes(frame.begin(), frame.end() - 2)), ids));
        }
        return packets;
    }

    // A log-in packet with the user in both of its first two strings, an empty string, and two
    // default vectors.
    static CTestBytes loginPacket(const std::string& user)
    {
        return CTestPacketBuilder('l').str(user).str(user).str("").vec3({}).vec3({}).bytes();
    }

    std::unique_ptr<CTestClient> loggedIn(const std::string& user, CTestClient::Mode mode)
    {
        auto client = std::make_unique<CTestClient>(mode);
        client->connect("127.0.0.1", server().port());
        client->hello();
        // A refused log-in is recorded as a non-fatal failure, and the client is still returned,
        // so the test goes on.
        if (!client->login(user, user))
            ADD_FAILURE() << "login of " << user << " refused";
        return client;
    }

    // The block of a connection that the transport ended after this critical line.
    static std::vector<std::string> endedBlock(const std::string& peer, const std::string& critical)
    {
        // The block starts at the accept notice because the request is read on that same
        // connection, and the transport's line comes before the disconnect lines.
        return {
            "Connection from " + peer,
            critical,
            "Zandrel Server: Client [*], user \"\" has been disconnected non-gracefully by the network layer.",
            "Releasing locks for client [*] (*): <client did not own locks.>",
            "Zandrel Server: Number of users in session: 0",
            "Disconnecting " + peer,
            "--",
        };
    }
};

TEST_F(HttpTest, CurlPostsAHelloAndReadsTheAnswerAsAChunk)
{
    if (!haveCurl())
        GTEST_SKIP() << "curl is not installed";
    // A form-encoded body whose single field "_" carries the hello packet as text64; the reply
    // hello echoes the 3.
    const std::string reply = curlPost("_=" + CTestHttp::text64(CTestClient::helloPacket(3)),
                                       {"Content-Type: application/x-www-form-urlencoded"});
    CTestHttpReply parsed;
    const std::vector<CTestPacket> packets = packetsOf(reply, parsed);
    EXPECT_EQ(kReplyHead, parsed.head());
    ASSERT_EQ(1u, packets.size());
    EXPECT_EQ('h', packets[0].type);
    EXPECT_EQ(3, packets[0].body().u8());
    // No final chunk arrived before curl timed out.
    EXPECT_FALSE(parsed.ended());  // the reply stays open

    // curl gave up and closed between requests: a clean leave.
    EXPECT_TRUE(waitForBlock({
        "Zandrel Server: Client [*], user \"\" has been disconnected gracefully by the network layer.",
        "Releasing locks for client [*] (*): <client did not own locks.>",
        "Zandrel Server: Number of users in session: 0",
        "Disconnecting 127.0.0.1:*",
        "--",
    }));
}

TEST_F(HttpTest, CurlLogsInWithAChunkedUploadOfTwoPackets)
{
    if (!haveCurl())
        GTEST_SKIP() << "curl is not installed";
    // Two form fields in one upload, sent as chunks because of the Transfer-Encoding header, with
    // a trailing '&'.
    const std::string body = "hello=" + CTestHttp::text64(CTestClient::helloPacket(3)) + "&login=" +
                             CTestHttp::text64(loginPacket("curly")) + "&";
    const std::string reply = curlPost(body, {"Transfer-Encoding: chunked"});
    CTestHttpReply parsed;
    const std::vector<CTestPacket> packets = packetsOf(reply, parsed);
    EXPECT_EQ(kReplyHead, parsed.head());
    // More packets may follow the hello and the access reply.
    ASSERT_GE(packets.size(), 2u);
    EXPECT_EQ('h', packets[0].type);
    EXPECT_EQ('A', packets[1].type);
    CTestPacketReader access = packets[1].body();
    EXPECT_EQ(0, access.u8());  // accepted
    // After the status byte come the id the server assigned and the accepted name.
    const std::uint32_t id = access.u32();
    EXPECT_EQ("curly", access.str());

    const std::string idText = formatPronounceable(id);
    EXPECT_TRUE(waitForBlock({
        "Connection from 127.0.0.1:*",
        "Zandrel Server: Client [" + idText + "], log-in as \"curly\" accepted.",
        "Zandrel Server: Number of users in session: 1",
        "--",
    }));
    // The graceful leave comes only after curl's time-out, and it falls outside the log-in block,
    // which already ended with "--".
    EXPECT_TRUE(waitForBlock({
        "Zandrel Server: Client [" + idText + "], user \"curly\" has been disconnected gracefully by the network layer.",
    }));
}

TEST_F(HttpTest, NativeAndHttpClientsShareAScene)
{
    auto anna = loggedIn("anna", CTestClient::Mode::Native);
    auto hanna = loggedIn("hanna", CTestClient::Mode::HttpPost);
    auto chuck = loggedIn("chuck", CTestClient::Mode::HttpChunked);
    // The first join notice that anna sees is hanna's, because hanna logs in before chuck; the
    // kind byte is skipped and the id compared.
    EXPECT_EQ(hanna->clientId(), [&] {
        CTestPacketReader r = anna->waitForPacket('J').body();
        r.u8();
        return r.u32();
    }());
    EXPECT_EQ(kReplyHead, hanna->httpReply().head());
    EXPECT_EQ(kReplyHead, chuck->httpReply().head());

    // Chat from an HTTP client reaches everyone, the sender included.
    hanna->sendChat("hi from the tunnel");
    for (CTestClient* client : {anna.get(), hanna.get(), chuck.get()})
    {
        CTestPacketReader c = client->waitForPacket('C').body();
        EXPECT_EQ(hanna->clientId(), c.u32());
        EXPECT_EQ(1, c.u8());
        EXPECT_EQ("hi from the tunnel", c.str());
    }

    // Avatar positions from a native client reach the HTTP clients.
    anna->sendAvatar({1, 2, 3}, {0, 1, 0});
    for (CTestClient* client : {hanna.get(), chuck.get()})
    {
        CTestPacketReader p = client->waitForPacket('P').body();
        EXPECT_EQ(anna->clientId(), p.u32());
        EXPECT_EQ((CTestVec3{1, 2, 3}), p.vec3());
    }

    // Events with token references travel both ways; the stream state reports them.
    const CTestValue size = CTestValue::sfVec3f(4, 5, 6);
    // The event goes out as size_changed to every client, the sender included.
    chuck->sendEvent("Box", "set_size", size);
    for (CTestClient* client : {anna.get(), hanna.get(), chuck.get()})
    {
        const CTestPacket e = client->waitForPacket('e');
        EXPECT_EQ("Box", e.node);
        EXPECT_EQ("size_changed", e.field);
        EXPECT_EQ(size, e.value);
    }
    anna->sendEvent("Box", "set_size", CTestValue::sfVec3f(7, 8, 9));
    for (CTestClient* client : {anna.get(), hanna.get(), chuck.get()})
        EXPECT_EQ(CTestValue::sfVec3f(7, 8, 9), client->waitForPacket('e').value);
    // The stream state keeps one field, holding the last value sent, 7,8,9 from anna, which
    // replaced chuck's.
    hanna->requestStreamState("Box");
    const CTestPacket state = hanna->waitForPacket('s');
    EXPECT_EQ("Box", state.node);
    ASSERT_EQ(1u, state.fields.size());
    EXPECT_EQ(CTestValue::sfVec3f(7, 8, 9), state.fields[0].second);

    // Locks: an HTTP client holds one, and the native client's events on the node are dropped.
    hanna->requestLock("Box", true, 11);
    const CTestPacket granted = hanna->waitForPacket('L');
    EXPECT_EQ(5, granted.lockKind);
    EXPECT_EQ(11, granted.requestId);
    // Events reach chuck in order, so the next event being on Ball shows that anna's Box event was
    // dropped.
    anna->sendEvent("Box", "set_size", CTestValue::sfVec3f(0, 0, 0));
    anna->sendEvent("Ball", "set_size", CTestValue::sfVec3f(1, 1, 1));
    EXPECT_EQ("Ball", chuck->waitForPacket('e').node);

    // A quit from an HTTP client is answered and announced; a closed tunnel is a lost client.
    hanna->sendQuit();
    EXPECT_EQ(0, hanna->waitForPacket('q').body().u8());
    EXPECT_TRUE(hanna->expectClosed());
    CTestPacketReader left = anna->waitForPacket('J').body();
    EXPECT_EQ(2, left.u8());  // Leave
    EXPECT_EQ(hanna->clientId(), left.u32());
    const std::string hannaId = formatPronounceable(hanna->clientId());
    // The release line ends in Box, so the lock that hanna held goes with hanna.
    EXPECT_TRUE(waitForBlock({
        "Client [" + hannaId + "], user \"hanna\" is disconnected gracefully. disconnect on client request",
        "Disconnecting *",
        "Releasing locks for client [" + hannaId + "] (" + std::to_string(hanna->clientId()) + "): *Box",
    }));
    // Closing with unread packets resets the connection: a lost client.
    chuck->close();
    CTestPacketReader lost = anna->waitForPacket('J').body();
    lost.u8();
    EXPECT_EQ(chuck->clientId(), lost.u32());
    EXPECT_TRUE(waitForBlock({"Zandrel Server: Client [" + formatPronounceable(chuck->clientId()) +
                              "], user \"chuck\" has been disconnected * by the network layer."}));
}

TEST_F(HttpTest, RejectedAndBrokenRequestsEndTheConnectionWithTheirLines)
{
    struct Case
    {
        std::string sent;
        bool thenClose;         // the client closes after sending, instead of the server
        std::string critical;   // the line the transport logs before the client's end
        std::string priority;
    };
    // The five requests: a GET; a POST whose form field is "a" instead of "_"; a POST whose header
    // line ends in a bare line feed; a chunked POST followed by a trailer; and a request line cut
    // short and then closed by the client.
    const std::vector<Case> cases = {
        {"GET /zandrel HTTP/1.1\r\nHost: x\r\n\r\n", false,
         "Client has sent unsupported HTTP header or there was an error decoding it. Disconnecting.  "
         "Connectoin Type<HTTP>  Client<*>  Packet<<<<GET /zandrel HTTP/1.1<0d><0a>Host: x<0d><0a><0d><0a>>>>>.",
         "Critical"},
        {"POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\na=X1", false,
         "Client has sent unsupported HTTP body or there was an error decoding it. Disconnecting.  "
         "Connectoin Type<HTTP>  Client<*>  Packet<<<POST / HTTP/1.1<0d><0a>Content-Length: 4<0d><0a><0d><0a>>>>.",
         "Critical"},
        {"POST / HTTP/1.1\r\nContent-Length: 4\n\r\n_=X1", false, "[*]: Unknown exception while receiving.",
         "Warning"},
        {"POST / HTTP/1.1\r\n\r\n5\r\na=X1&\r\n0\r\nTrailer: 1\r\n\r\n", false,
         "[*]: Unknown exception while receiving.", "Warning"},
        {"POST /zandrel HT", true,
         "Client disconnected with incomplete packet.  Connectoin Type<HTTP>  Client<*>  Packet<<<<POST /zandrel HT>>>>.",
         "Critical"},
    };
    // Each case runs on a fresh connection that only sends raw bytes.
    for (const Case& c : cases)
    {
        CTestClient client;
        client.connect("127.0.0.1", server().port());
        const std::string peer = client.socket().address().toString();
        client.sendRaw(CTestHttp::bytes(c.sent));
        // For the cut-short request the client closes after the accept is logged; in every other
        // case the server must end the connection itself.
        if (c.thenClose)
        {
            ASSERT_GE(server().waitForLine("Connection from " + peer), 0);
            client.close();
        }
        else
            EXPECT_TRUE(client.expectClosed()) << c.sent;
        std::vector<std::string> block = endedBlock(peer, c.critical);
        if (c.thenClose)
            block.insert(block.begin() + 1, "--");  // the partial read logs nothing but ends the accept's block
        EXPECT_TRUE(waitForBlock(block)) << c.sent;
        // The log builds up over the cases, and every line that matches must carry this case's
        // priority; the two "Unknown exception" cases share a pattern and are both Warning, so
        // earlier matches agree.
        bool found = false;
        for (const CServerProcess::LogLine& line : server().log())
            if (matches(line.text, c.critical))
            {
                EXPECT_EQ(c.priority, line.priority) << line.text;
                found = true;
            }
        EXPECT_TRUE(found) << c.critical;
    }
}
}  // namespace
