// Writes the seed corpus of every fuzz target from real client traffic: the e2e test client
// connects over loopback, natively and through both HTTP upload forms, and plays a session
// (Hello, login, chat, avatar, events of many value types, stream state, locks, keep-alive,
// quit) without waiting for answers. What it sends is captured and cut into each target's input
// form. Usage: zandrel_fuzz_corpus <corpus directory>; one subdirectory per target is written.

#include "core/CPacketWriter.h"
#include "state/CFieldValue.h"
#include "storage/StoredValue.h"
#include "tests/client/CTestClient.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace
{
using Bytes = std::vector<std::uint8_t>;

std::string gRoot;

void writeSeed(const std::string& target, const std::string& name, const Bytes& bytes)
{
    const std::filesystem::path directory = std::filesystem::path(gRoot) / target;
    std::filesystem::create_directories(directory);
    std::ofstream file(directory / name, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The split seed in front of a stream (see CFuzzPieces).
Bytes withSeed(std::uint32_t seed, const Bytes& stream)
{
    Bytes bytes{static_cast<std::uint8_t>(seed), static_cast<std::uint8_t>(seed >> 8),
                static_cast<std::uint8_t>(seed >> 16), static_cast<std::uint8_t>(seed >> 24)};
    bytes.insert(bytes.end(), stream.begin(), stream.end());
    return bytes;
}

enum class tScenario
{
    Full,     // everything a client does in a session
    Short,    // Hello and login only
    Large,    // one event with a long string and a long run of zero bytes
};

// The packets of a scenario, built by the test client's own packet builder.
std::vector<Bytes> scenarioPackets(CTestClient& client, tScenario scenario)
{
    std::vector<Bytes> packets{CTestClient::helloPacket(3)};
    packets.push_back(client.packet('l').str("anna").str("anna").str("scene").vec3({1, 2, 3}).vec3({0, 1, 0}).bytes());
    if (scenario == tScenario::Short)
        return packets;
    if (scenario == tScenario::Large)
    {
        packets.push_back(client.packet('e').token("Box").token("set_text")
                              .value(CTestValue::sfString(std::string(3000, 'x'))).bytes());
        packets.push_back(client.packet('e').token("Box").token("set_data")
                              .value(CTestValue::sfBlob(Bytes(200, 0))).bytes());
        return packets;
    }
    packets.push_back(client.packet('c').u8(1).str("hello, all").bytes());
    packets.push_back(client.packet('p').vec3({4, 5, 6}).vec3({0, 0, 1}).bytes());
    packets.push_back(client.packet('e').token("Box").token("set_size").value(CTestValue::sfVec3f(1, 2, 3)).bytes());
    packets.push_back(client.packet('e').token("Box").token("set_visible").value(CTestValue::sfBool(true)).bytes());
    packets.push_back(client.packet('e').token("Box").token("set_count").value(CTestValue::sfInt32(-7)).bytes());
    packets.push_back(client.packet('e').token("Box").token("set_speed").value(CTestValue::sfFloat(0.5f)).bytes());
    packets.push_back(client.packet('e').token("Lamp").token("set_color").value(CTestValue::sfColor(1, 0, 0)).bytes());
    packets.push_back(client.packet('e').token("Lamp").token("set_label").value(CTestValue::sfString("on")).bytes());
    packets.push_back(client.packet('e').token("Lamp").token("set_steps").value(CTestValue::mfInt32({0, 1, 0, 65536})).bytes());
    packets.push_back(client.packet('e').token("Lamp").token("set_names").value(CTestValue::mfString({"a", "", "c"})).bytes());
    packets.push_back(client.packet('e').token("Box").token("add_count").value(CTestValue::sfInt32(2)).bytes());
    packets.push_back(client.packet('S').token("Box").bytes());
    packets.push_back(client.packet('L').token("Box").u8(1).u16(7).bytes());
    packets.push_back(client.packet('L').token("Lamp").u8(2).u16(8).bytes());
    packets.push_back(client.packet('L').token("Box").u8(3).bytes());
    packets.push_back(client.packet('k').u64(123456789).bytes());
    packets.push_back(client.packet('q').u8(0).bytes());
    return packets;
}

// What a client in this mode sends for the scenario, as the server receives it.
Bytes capture(CTestClient::Mode mode, tScenario scenario, std::vector<Bytes>* packets = nullptr)
{
    Poco::Net::ServerSocket listener(Poco::Net::SocketAddress("127.0.0.1", 0));
    CTestClient client(mode);
    client.connect("127.0.0.1", listener.address().port());
    Poco::Net::StreamSocket accepted = listener.acceptConnection();
    const std::vector<Bytes> sent = scenarioPackets(client, scenario);
    std::thread sender([&] {
        for (const Bytes& packet : sent)
            client.sendPacket(packet);
        client.socket().shutdownSend();
    });
    Bytes received;
    std::uint8_t buffer[4096];
    for (int n; (n = accepted.receiveBytes(buffer, sizeof buffer)) > 0;)
        received.insert(received.end(), buffer, buffer + n);
    sender.join();
    if (packets)
        *packets = sent;
    return received;
}

// The bytes behind the first request's header.
Bytes behindHeader(const Bytes& request)
{
    static const char kEnd[] = "\r\n\r\n";
    for (std::size_t i = 0; i + 4 <= request.size(); ++i)
        if (std::memcmp(request.data() + i, kEnd, 4) == 0)
            return Bytes(request.begin() + static_cast<std::ptrdiff_t>(i + 4), request.end());
    return request;
}

void storedValues()
{
    const auto store = [](const std::string& name, const CFieldValue& value) {
        CPacketWriter writer;
        writeStoredValue(value, writer);
        writeSeed("stored_value", name, Bytes(writer.getData(), writer.getData() + writer.getSize()));
    };
    const auto fixed = [](tDataType type, std::int32_t count, const Bytes& bytes) {
        CFieldValue value(type);
        value.mCount = count;
        value.mBytes = bytes;
        return value;
    };
    const auto floats = [](const std::vector<float>& numbers) {
        Bytes bytes(numbers.size() * 4);
        std::memcpy(bytes.data(), numbers.data(), bytes.size());
        return bytes;
    };
    store("sfvec3f", fixed(tDataType::SFVec3f, 1, floats({1, 2, 3})));
    store("sfcolor", fixed(tDataType::SFColor, 1, floats({1, 0, 0})));
    store("sffloat", fixed(tDataType::SFFloat, 1, floats({0.5f})));
    store("sfint32", fixed(tDataType::SFInt32, 1, {0xF9, 0xFF, 0xFF, 0xFF}));
    store("mfint32", fixed(tDataType::MFInt32, 4, {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}));
    store("mffloat", fixed(tDataType::MFFloat, 2, floats({1.5f, -2})));
    store("sfbool", fixed(tDataType::SFBool, 1, {1}));
    store("mfbool", fixed(tDataType::MFBool, 10, {0x35, 0x02}));
    store("sfdouble", fixed(tDataType::SFDouble, 1, Bytes(8, 0x40)));
    store("mfrotation", fixed(tDataType::MFRotation, 2, floats({0, 1, 0, 1, 0, 0})));
    CFieldValue label(tDataType::SFString);
    label.mCount = 1;
    label.mString = "on";
    store("sfstring", label);
    CFieldValue names(tDataType::MFString);
    names.mCount = 3;
    names.mStrings = {"a", "", "c"};
    store("mfstring", names);
}
}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 2;
    }
    gRoot = argv[1];
    using Mode = CTestClient::Mode;
    const struct
    {
        const char* name;
        tScenario scenario;
    } scenarios[] = {{"full", tScenario::Full}, {"short", tScenario::Short}, {"large", tScenario::Large}};

    for (const auto& s : scenarios)
    {
        std::vector<Bytes> packets;
        const Bytes native = capture(Mode::Native, s.scenario, &packets);
        const Bytes post = capture(Mode::HttpPost, s.scenario);
        const Bytes chunked = capture(Mode::HttpChunked, s.scenario);
        const std::string name = s.name;

        // Split seeds: one that delivers mostly whole reads, one that cuts finely.
        for (const std::uint32_t seed : {0x00000003u, 0x2545F491u})
        {
            const std::string suffix = "-" + std::to_string(seed & 0xFF);
            writeSeed("native_frame_reader", name + suffix, withSeed(seed, native));
            writeSeed("http_request_reader", name + "-post" + suffix, withSeed(seed, post));
            writeSeed("http_request_reader", name + "-chunked" + suffix, withSeed(seed, chunked));
            writeSeed("http_chunk_decoder", name + suffix, withSeed(seed, behindHeader(chunked)));
            writeSeed("transport_receive", name + "-native" + suffix, withSeed(seed, native));
            writeSeed("transport_receive", name + "-post" + suffix, withSeed(seed, post));
            writeSeed("transport_receive", name + "-chunked" + suffix, withSeed(seed, chunked));
        }

        // The packets one by one: as frame content (two bytes of trailer in front) and as the
        // text an HTTP client uploads.
        for (std::size_t i = 0; i < packets.size(); ++i)
        {
            const std::string packetName = name + "-" + std::to_string(i) + "-" + static_cast<char>(packets[i][0]);
            Bytes content{0x34, 0x12};
            content.insert(content.end(), packets[i].begin(), packets[i].end());
            writeSeed("native_frame_codec", packetName, content);
            const std::string text = CTestHttp::text64(packets[i]);
            writeSeed("text64", packetName, Bytes(text.begin(), text.end()));
        }

        // The session script: anna plays the scenario, bert logs in and listens, carl logs in,
        // fails his sends and is dropped at the next relay, and anna's connection vanishes.
        Bytes script;
        const auto packet = [&script](std::uint8_t client, const Bytes& bytes) {
            script.push_back(static_cast<std::uint8_t>(client | 1 << 2));
            script.push_back(static_cast<std::uint8_t>(bytes.size()));
            script.push_back(static_cast<std::uint8_t>(bytes.size() >> 8));
            script.insert(script.end(), bytes.begin(), bytes.end());
        };
        const char* const users[] = {"anna", "bert", "carl"};
        for (std::uint8_t client = 0; client < 3; ++client)
        {
            script.push_back(client);  // connect
            packet(client, packets[0]);
            if (client != 0)
                packet(client, CTestPacketBuilder('l').str(users[client]).str(users[client]).str("scene")
                                   .vec3({0, 0, 0}).vec3({0, 0, 0}).bytes());
        }
        for (std::size_t i = 1; i < packets.size(); ++i)
        {
            packet(0, packets[i]);
            if (i == 3)
                script.push_back(2 | 2 << 2);  // carl's sends fail from now on
        }
        script.push_back(0 | 3 << 2);  // anna vanishes
        script.push_back(1);
        writeSeed("session", name, script);
    }
    storedValues();
    return 0;
}
