// Hostile and broken clients: thousands of random and half-valid packets from logged-in
// clients, some of whose sends fail, must never corrupt the session. Under the sanitizers any
// read outside a buffer, leak or use of a destroyed connection fails the run; the checks below
// catch a client table that disagrees with the connections that still exist.

#include "tests/session/SessionFixture.h"

#include <random>

namespace
{
class HostilePacketsTest : public SessionTest
{
protected:
    // A packet whose type byte is a real one most of the time, with a body that is either random
    // bytes or a valid event head followed by random value bytes (the parser's deepest path).
    std::vector<uint8_t> randomPacket(Peer& peer)
    {
        static const uint8_t kTypes[] = {'e', 'e', 'e', 'S', 'L', 'c', 'p', 'k', '0', 'l', 'h', 'q', 'T', 0x80 | 'e'};
        std::uniform_int_distribution<int> percent(0, 99);
        std::uniform_int_distribution<int> byte(0, 255);
        const uint8_t type = percent(mRandom) < 90 ? kTypes[mRandom() % sizeof(kTypes)] : static_cast<uint8_t>(byte(mRandom));

        std::vector<uint8_t> packet(1, type);
        if (type == 'e' && percent(mRandom) < 70)
        {
            CPacketWriter head(tPacketType::Event, peer.mOutIds.get(), false);
            head.writeToken("Node" + std::to_string(mRandom() % 4));
            static const char* const kFields[] = {"set_value", "evt_click", "append_list", "add_count", "x", "a_b_c"};
            head.writeToken(std::string(kFields[mRandom() % 6]));
            for (int32_t i = 1; i < head.getSize(); ++i)
                packet.push_back(head.getData()[i]);
            packet.push_back(static_cast<uint8_t>(mRandom() % 40));  // a type code, valid or not
        }
        const int extra = std::uniform_int_distribution<int>(0, 48)(mRandom);
        for (int i = 0; i < extra; ++i)
            packet.push_back(static_cast<uint8_t>(byte(mRandom)));
        return packet;
    }

    // Forgets the peers whose connection is gone, checking that the session removed their
    // records too, and that every live peer still has its record.
    void prune(std::vector<Peer*>& live)
    {
        for (size_t i = live.size(); i-- > 0;)
        {
            const bool hasRecord = mSession.findClient(live[i]->mId) != nullptr;
            if (!live[i]->mConnection)
            {
                EXPECT_FALSE(hasRecord) << "a record outlived its connection";
                live.erase(live.begin() + static_cast<std::ptrdiff_t>(i));
            }
            else
            {
                EXPECT_TRUE(hasRecord) << "a record vanished while its connection still exists";
            }
        }
        EXPECT_EQ(mSession.getClientCount(), live.size());
    }

    std::mt19937 mRandom{20261212};
};
}  // namespace

TEST_F(HostilePacketsTest, RandomPacketsNeverCorruptTheSession)
{
    std::vector<Peer*> live;
    int next = 0;
    const auto join = [&] { live.push_back(&loggedIn("peer" + std::to_string(next++))); };
    for (int i = 0; i < 4; ++i)
        join();

    for (int round = 0; round < 5000; ++round)
    {
        Peer& peer = *live[mRandom() % live.size()];
        if (mRandom() % 50 == 0)
            live[mRandom() % live.size()]->mFailSends = true;  // a socket that broke
        try
        {
            send(peer, randomPacket(peer));
        }
        catch (int)
        {
            // A malformed packet: the transport reports the client lost, then destroys itself.
            if (peer.mConnection)
                lose(peer, tJoinLeaveAction::Disappear);
        }

        // Peers whose connection is gone leave the scene; newcomers keep four in it (a login's
        // announcements can remove peers whose sends fail, so settle before the next round).
        while (prune(live), live.size() < 4)
            join();
        if (round % 500 == 0)
            forgetAll();
    }

    // The survivors still speak the protocol.
    ASSERT_EQ(mSession.getClientCount(), live.size());
    Peer& last = loggedIn("last");
    EXPECT_NE(mSession.findClient(last.mId), nullptr);
}
