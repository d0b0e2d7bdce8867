// The TLS port with real clients: the test client, curl, Python's ssl module and openssl s_client,
// beside plain clients of the same scene; broken handshakes; the certificate's start-up errors.

#include "tests/client/CTestCertificates.h"
#include "tests/client/CTestHttp.h"
#include "tests/e2e/CServerTest.h"

#include "session/CClientIdPool.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace
{
// Runs a shell command and returns what it wrote to standard output.
std::string output(const std::string& command)
{
    std::string text;
    if (std::FILE* pipe = ::popen(command.c_str(), "r"))
    {
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            text.append(buffer, n);
        ::pclose(pipe);
    }
    return text;
}

std::string hex(const CTestBytes& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t b : bytes)
    {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

bool have(const char* program) { return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0; }

class TlsTest : public CServerTest
{
protected:
    void SetUp() override
    {
        mPair = mFiles.make("server", "zandrel-test", "5EED01");
        CServerProcess::Config config = CServerProcess::loopbackConfig();
        mTlsPort = CServerProcess::freePort();
        config["Zandrel.tls.port"] = std::to_string(mTlsPort);
        config["Zandrel.tls.certificate"] = mPair.certificate;
        config["Zandrel.tls.privateKey"] = mPair.privateKey;
        for (const auto& [key, value] : mExtraConfig)
            config[key] = value;
        mServer = std::make_unique<CServerProcess>(config);
        ASSERT_TRUE(mServer->startAndWaitReady()) << mServer->rawLog();
    }

    // A client of the TLS port, handshake done, nothing else sent.
    std::unique_ptr<CTestClient> tlsConnected(CTestClient::Mode mode = CTestClient::Mode::Native)
    {
        auto client = std::make_unique<CTestClient>(mode);
        client->connect("127.0.0.1", mTlsPort);
        client->startTls(mPair.certificate);
        return client;
    }

    std::unique_ptr<CTestClient> tlsLoggedIn(const std::string& user,
                                             CTestClient::Mode mode = CTestClient::Mode::Native)
    {
        auto client = tlsConnected(mode);
        client->hello();
        if (!client->login(user, user))
            ADD_FAILURE() << "login of " << user << " refused";
        return client;
    }

    // Lines that name this peer.
    std::vector<std::string> linesOf(const std::string& peer) const
    {
        std::vector<std::string> lines;
        for (const std::string& text : mServer->logTexts())
            if (text.find(peer) != std::string::npos)
                lines.push_back(text);
        return lines;
    }

    // Runs a Python script with the port and the CA file as its arguments; its standard output.
    std::string python(const std::string& script)
    {
        const std::string file = mServer->directory() + "/client.py";
        std::ofstream(file) << script;
        return output("python3 " + file + " " + std::to_string(mTlsPort) + " " + mPair.certificate + " 2>&1");
    }

    // A chat line that the listener must receive from the speaker (every client hears every
    // line, its own included, so earlier ones are skipped).
    static void expectChatArrives(CTestClient& speaker, CTestClient& listener, const std::string& text)
    {
        speaker.sendChat(text);
        for (;;)
        {
            const CTestPacket chat = listener.waitForPacket('C');
            CTestPacketReader body = chat.body();
            const std::uint32_t from = body.u32();
            body.u8();
            if (body.str() != text)
                continue;
            EXPECT_EQ(speaker.clientId(), from);
            return;
        }
    }

    CServerProcess::Config mExtraConfig;
    CTestCertificates mFiles;
    CTestCertificates::Pair mPair;
    std::uint16_t mTlsPort = 0;
};
}  // namespace

TEST_F(TlsTest, PlainAndTlsClientsNativeAndHttpShareOneScene)
{
    auto plain = loggedIn("plain");
    auto native = tlsLoggedIn("native");
    auto http = tlsLoggedIn("tunnel", CTestClient::Mode::HttpChunked);
    ASSERT_NE(nullptr, native->tls());
    EXPECT_EQ("CN=zandrel-test", native->tls()->peerSubject());

    expectChatArrives(*plain, *native, "from the plain port");
    expectChatArrives(*native, *http, "through TLS");
    expectChatArrives(*http, *plain, "tunnelled through TLS");

    // The same lines as on the plain port, and one more that says how the connection came.
    const std::string peer = native->socket().address().toString();
    const std::string id = formatPronounceable(native->clientId());
    EXPECT_TRUE(logHasBlock({
        "Connection from " + peer,
        "Connection from " + peer + " uses TLSv1.3, *.",
        "--",
    }));
    EXPECT_TRUE(waitForBlock({
        "Zandrel Server: Client [" + id + "], log-in as \"native\" accepted.",
        "Zandrel Server: Number of users in session: 2",
        "--",
    }));
    native->sendQuit();
    EXPECT_TRUE(native->expectClosed());
    EXPECT_TRUE(waitForBlock({
        "Client [" + id + "], user \"native\" is disconnected gracefully. disconnect on client request",
        "Disconnecting " + peer,
        "Releasing locks for client [" + id + "] (*): <client did not own locks.>",
        "Zandrel Server: Number of users in session: 2",
        "--",
    }));
}

TEST_F(TlsTest, PythonSslSpeaksNativeFramesAndTheHttpTunnel)
{
    if (!have("python3"))
        GTEST_SKIP() << "python3 is not installed";
    CTestClient frames;  // only makes the frames; never connected
    const std::string hello = hex(frames.nextFrame(CTestClient::helloPacket(3)));
    const std::string login =
        hex(frames.nextFrame(CTestPacketBuilder('l').str("py").str("py").str("").vec3({}).vec3({}).bytes()));
    const std::string post = hex(CTestHttp::postRequest(CTestClient::helloPacket(3)));
    const std::string reply = python(
        "import socket, ssl, sys, time\n"
        "context = ssl.create_default_context(cafile=sys.argv[2])\n"
        "def talk(data, want):\n"
        "    with context.wrap_socket(socket.create_connection(('127.0.0.1', int(sys.argv[1]))),\n"
        "                             server_hostname='localhost') as s:\n"
        "        s.sendall(bytes.fromhex(data))\n"
        "        s.settimeout(3)\n"
        "        got = b''\n"
        "        while len(got) < want:\n"
        "            more = s.recv(4096)\n"
        "            if not more: break\n"
        "            got += more\n"
        "        return got\n"
        "native = talk('" + hello + login + "', 20)\n"
        "print('native', len(native) >= 20)\n"
        "http = talk('" + post + "', 12)\n"
        "print('http', http[:12].decode())\n");
    EXPECT_NE(std::string::npos, reply.find("native True")) << reply;
    EXPECT_NE(std::string::npos, reply.find("http HTTP/1.1 200")) << reply;
    EXPECT_TRUE(waitForBlock({"Zandrel Server: Client [*], log-in as \"py\" accepted.",
                              "Zandrel Server: Number of users in session: 1", "--"}));
}

TEST_F(TlsTest, CurlTunnelsOverHttpsWithTheCertificateAsItsCa)
{
    if (!have("curl"))
        GTEST_SKIP() << "curl is not installed";
    const std::string bodyFile = mServer->directory() + "/curl-body";
    std::ofstream(bodyFile, std::ios::binary)
        << "hello=" + CTestHttp::text64(CTestClient::helloPacket(3)) + "&login="
               + CTestHttp::text64(CTestPacketBuilder('l').str("curly").str("curly").str("").vec3({}).vec3({}).bytes())
               + "&";
    // The reply lasts as long as the connection, so curl gives up after a while by design.
    const std::string reply =
        output("curl -s --raw -i --max-time 2 -H 'Expect:' -H 'Transfer-Encoding: chunked' --cacert "
               + mPair.certificate + " --data-binary @" + bodyFile + " https://localhost:" + std::to_string(mTlsPort)
               + "/zandrel");
    EXPECT_EQ(0u, reply.rfind("HTTP/1.1 200", 0)) << reply;
    EXPECT_TRUE(waitForBlock({"Zandrel Server: Client [*], log-in as \"curly\" accepted.",
                              "Zandrel Server: Number of users in session: 1", "--"}));
    // Without the certificate as its CA, curl refuses the server and nothing reaches the session.
    EXPECT_EQ("", output("curl -s --max-time 2 --data-binary @" + bodyFile + " https://localhost:"
                         + std::to_string(mTlsPort) + "/zandrel"));
    EXPECT_TRUE(waitForBlock({"TLS handshake with 127.0.0.1:* failed: tlsv1 alert unknown ca.", "--"}));
}

TEST_F(TlsTest, BrokenHandshakesCloseOnlyTheirConnectionWithOneLine)
{
    auto witness = tlsLoggedIn("witness");
    auto other = loggedIn("other");

    // Plain protocol bytes on the TLS port.
    auto plain = std::make_unique<CTestClient>();
    plain->connect("127.0.0.1", mTlsPort);
    const std::string plainPeer = plain->socket().address().toString();
    plain->sendRaw(CTestClient::helloPacket(3));
    EXPECT_TRUE(plain->expectClosed());
    ASSERT_GE(mServer->waitForLine("TLS handshake with " + plainPeer + " failed: wrong version number."), 0);
    EXPECT_EQ(std::vector<std::string>{"TLS handshake with " + plainPeer + " failed: wrong version number."},
              linesOf(plainPeer));

    // A client that offers TLS 1.1 at most.
    if (have("openssl"))
    {
        const std::string answer = output("echo | openssl s_client -connect 127.0.0.1:" + std::to_string(mTlsPort)
                                          + " -tls1_1 2>&1");
        EXPECT_EQ(std::string::npos, answer.find("BEGIN CERTIFICATE")) << answer;
        EXPECT_TRUE(waitForBlock({"TLS handshake with 127.0.0.1:* failed: unsupported protocol.", "--"}));
    }
    // A client that leaves in the middle of its handshake.
    {
        CTestClient leaving;
        leaving.connect("127.0.0.1", mTlsPort);
        const std::string peer = leaving.socket().address().toString();
        leaving.sendRaw({0x16, 0x03, 0x01, 0x00, 0x40, 0x01});  // the start of a ClientHello
        leaving.close();
        ASSERT_GE(mServer->waitForLine("TLS handshake with " + peer + " failed: the client closed the connection."),
                  0);
        EXPECT_EQ(1u, linesOf(peer).size());
    }

    // The session heard of none of them; the others go on.
    for (const std::string& text : mServer->logTexts())
        EXPECT_EQ(std::string::npos, text.find("Number of users in session: 3")) << text;
    expectChatArrives(*witness, *other, "still here");
    expectChatArrives(*other, *witness, "me too");
}

TEST_F(TlsTest, SighupServesARenewedCertificateToNewConnectionsAndKeepsItWhenTheNewOneIsBroken)
{
    auto before = tlsLoggedIn("before");
    EXPECT_EQ("5EED01", before->tls()->peerSerial());

    // Renewal writes the new pair where the configuration points.
    mFiles.make("server", "zandrel-renewed", "5EED02");
    ASSERT_EQ(0, ::kill(mServer->pid(), SIGHUP));
    ASSERT_TRUE(waitForBlock({"Zandrel Server: TLS certificate loaded again: subject CN=zandrel-renewed, serial "
                              "5EED02, valid until *."}));
    auto after = tlsLoggedIn("after");
    EXPECT_EQ("5EED02", after->tls()->peerSerial());
    EXPECT_EQ("CN=zandrel-renewed", after->tls()->peerSubject());
    // The connection from before keeps its session and speaks with the new one.
    expectChatArrives(*before, *after, "old pair");
    expectChatArrives(*after, *before, "new pair");

    // A renewal caught half done: a key of another certificate.
    const CTestCertificates::Pair stray = mFiles.make("stray", "stray", "5EED03");
    std::filesystem::copy_file(stray.privateKey, mPair.privateKey, std::filesystem::copy_options::overwrite_existing);
    ASSERT_EQ(0, ::kill(mServer->pid(), SIGHUP));
    EXPECT_TRUE(waitForBlock({"Zandrel Server: Cannot load the TLS certificate again, the old one stays in use: "
                              "Zandrel.tls.privateKey: the key in \"" + mPair.privateKey
                              + "\" does not match the certificate in \"" + mPair.certificate
                              + "\" (Zandrel.tls.certificate)"}));
    bool warned = false;
    for (const CServerProcess::LogLine& line : mServer->log())
        warned = warned || (line.priority == "Warning" && line.text.find("Cannot load the TLS certificate") != std::string::npos);
    EXPECT_TRUE(warned);
    auto later = tlsLoggedIn("later");
    EXPECT_EQ("5EED02", later->tls()->peerSerial());
    expectChatArrives(*later, *before, "still served");
}

namespace
{
// The TLS port with one limit set.
template <const char* Key, const char* Value>
class TlsLimitTest : public TlsTest
{
protected:
    TlsLimitTest() { mExtraConfig[Key] = Value; }
};
constexpr char kHelloTimeout[] = "Zandrel.limits.helloTimeout";
// Long enough that the witness's own handshake and login fit in it on a busy machine.
constexpr char kTwoSeconds[] = "2";
constexpr char kConnectionsPerAddress[] = "Zandrel.limits.connectionsPerAddress";
constexpr char kThree[] = "3";
using TlsHelloTimeoutTest = TlsLimitTest<kHelloTimeout, kTwoSeconds>;
using TlsAddressLimitTest = TlsLimitTest<kConnectionsPerAddress, kThree>;
}  // namespace

TEST_F(TlsHelloTimeoutTest, TheHandshakeCountsInsideTheHelloTime)
{
    auto witness = tlsLoggedIn("witness");
    // Connected, never a byte of a handshake.
    CTestClient silent;
    silent.connect("127.0.0.1", mTlsPort);
    const std::string silentPeer = silent.socket().address().toString();
    // A handshake done, never a Hello: the hello time counts from the accept, not from the end
    // of the handshake.
    auto mute = tlsConnected();
    const std::string mutePeer = mute->socket().address().toString();

    EXPECT_TRUE(silent.expectClosed(std::chrono::seconds(10)));
    EXPECT_TRUE(mute->expectClosed(std::chrono::seconds(10)));
    // A close's line reaches the log when the notification that closed it ends, which may be
    // just after the client sees the close.
    EXPECT_TRUE(waitForBlock({"TLS handshake with " + silentPeer + " failed: not done within 2000 ms."}));
    EXPECT_EQ(1u, linesOf(silentPeer).size());
    EXPECT_TRUE(waitForBlock({"Zandrel Server: Connection from " + mutePeer + " closed: no first packet within 2 s."}));
    expectChatArrives(*witness, *witness, "unaffected");
}

TEST_F(TlsAddressLimitTest, HandshakesUnderWayCountForTheirAddress)
{
    auto witness = tlsLoggedIn("witness");
    // Two connections of the TLS port that never finish a handshake fill the address's limit.
    CTestClient first;
    first.connect("127.0.0.1", mTlsPort);
    CTestClient second;
    second.connect("127.0.0.1", mTlsPort);
    // The TLS port first: its listener hands out connections in order, so the two are in.
    for (std::uint16_t port : {mTlsPort, server().port()})
    {
        CTestClient beyond;
        beyond.connect("127.0.0.1", port);
        EXPECT_TRUE(beyond.expectClosed(std::chrono::seconds(5))) << port;
    }
    EXPECT_TRUE(logHasBlock({"Zandrel Server: Connections from 127.0.0.1 refused: it has 3 open, the most allowed "
                             "from one address.",
                             "--"}));
    // One that gives up makes room.
    first.close();
    ASSERT_TRUE(waitForBlock({"TLS handshake with * failed: the client closed the connection.", "--"}));
    auto newcomer = tlsLoggedIn("newcomer");
    expectChatArrives(*newcomer, *witness, "room again");
}

namespace
{
// Servers of its own, each expected to stop during its start-up.
class TlsStartupTest : public CServerTest
{
protected:
    void SetUp() override {}
    void TearDown() override {}
};
}  // namespace

TEST_F(TlsStartupTest, UnusableCertificateOrKeyStopsTheStartUpNamingKeyAndPath)
{
    CTestCertificates files;
    const CTestCertificates::Pair good = files.make("good", "good", "01");
    const CTestCertificates::Pair other = files.make("other", "other", "02");
    const std::string missing = files.directory() + "/missing.pem";
    struct Case
    {
        std::string port;
        std::string certificate;
        std::string privateKey;
        std::string line;  // '*' stands for any text
    };
    const std::vector<Case> cases = {
        {"70000", good.certificate, good.privateKey,
         "Zandrel Server: Configuration key Zandrel.tls.port = \"70000\" is not valid: *"},
        {"", missing, good.privateKey,
         "Zandrel Server: Cannot set up TLS: Zandrel.tls.certificate: cannot read \"" + missing
             + "\": No such file or directory"},
        {"", good.certificate, "", "Zandrel Server: Cannot set up TLS: Zandrel.tls.privateKey: *required*"},
        {"", good.certificate, other.privateKey,
         "Zandrel Server: Cannot set up TLS: Zandrel.tls.privateKey: the key in \"" + other.privateKey
             + "\" does not match the certificate in \"" + good.certificate + "\" (Zandrel.tls.certificate)"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.line);
        CServerProcess::Config config = CServerProcess::loopbackConfig();
        config["Zandrel.tls.port"] = c.port.empty() ? std::to_string(CServerProcess::freePort()) : c.port;
        config["Zandrel.tls.certificate"] = c.certificate;
        if (!c.privateKey.empty())
            config["Zandrel.tls.privateKey"] = c.privateKey;
        CServerProcess server(config);
        server.start();
        EXPECT_EQ(78, server.waitForExit());
        bool found = false;
        for (const CServerProcess::LogLine& line : server.log())
            found = found || (line.priority == "Error" && matches(line.text, c.line));
        EXPECT_TRUE(found) << server.rawLog();
    }
}
