#pragma once

#include "core/COutputAssocs.h"
#include "core/CPacketWriter.h"
#include "core/CRefPtr.h"
#include "core/CTokenList.h"
#include "core/ProtocolEnums.h"
#include "session/CAuthenticationThread.h"
#include "session/CAuthenticator.h"
#include "session/CClientIdPool.h"
#include "session/CClientInfo.h"
#include "session/CLockTable.h"
#include "session/CServerMetrics.h"
#include "session/CStateVarTable.h"
#include "session/IPacketFanOut.h"

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

class CFieldValue;
class CLogger;
class CLoginBurst;
class CPacketReader;
class CPacketWriter;
class CStateStorage;
class CStateVar;
class CToken;
class INetworkConnection;
class IServerApplication;

// The server's one session: the record of every connected client, the shared scene state (state
// variables and node locks), and the protocol that runs between them. The transport announces
// each connection (addClient), hands over every received packet (handlePacket) and reports every
// lost connection (onClientDisconnected) or failed send (scheduleDisconnect); the session reaches
// the clients only through INetworkConnection, and a relay to many of them through the network's
// IPacketFanOut in one call.
//
// Ownership: the session owns the token dictionary, the session-wide output id table, the client
// table (one record per client, holding the client's own id tables and a plain pointer to its
// connection), the id pool, the state table and the lock table, and shares the authenticator.
// It never owns a connection, but closing one (INetworkConnection::close) destroys it at once.
// A login hands the newcomer's connection a CLoginBurst (INetworkConnection::sendFrom), which the
// connection owns and which reads the session's tables as the newcomer's socket drains: the
// session outlives every connection, and so every burst.
//
// Threads: the constructor and the setters run on the main thread before the network
// thread exists, the destructor after it has ended; everything else on the network thread, one
// socket notification at a time. No locks.
//
// Failures: a malformed packet makes the packet reader throw the integer 0 out of handlePacket,
// and an authenticator's exception passes too; the transport decides what follows. A client that
// breaks the protocol is disconnected with a quit reason and a log line; the session goes on.
class CSession final : private CAuthenticationThread::IResultSink
{
public:
    CSession();
    // The application destroys the session after every connection has reported its loss; no
    // connection is touched here.
    ~CSession();
    CSession(const CSession&) = delete;
    CSession& operator=(const CSession&) = delete;

    // --- Set-up (main thread, before the network thread starts) ---

    // The application whose logger the session logs through; not owned.
    void setApplication(IServerApplication* application);
    // Attaches the storage to the state table, which at once loads every stored value. An
    // exception of the storage's load passes to the caller unchanged.
    void setStateStorage(CStateStorage* storage);
    // Shares the login check (null allowed: every login is then refused).
    void setAuthenticator(CAuthenticator* authenticator);
    // Runs the authenticator's checks on these threads from now on (null: on the network thread,
    // as for the debug authenticator). Not owned; it outlives the network thread. While a
    // client's check runs, its connection's input is held (INetworkConnection::holdInput); the
    // answer continues the login exactly where the check would have returned.
    void setCredentialChecks(CAuthenticationThread* checks);
    // Sends every relay through this fan-out from now on (null: through each recipient's
    // sendPacket). Not owned; it outlives the network thread. Every connection announced later
    // must be of the fan-out's kind.
    void setPacketFanOut(IPacketFanOut* fanOut) { mFanOut = fanOut; }
    // Sends the relays of avatar positions together from now on (needs a fan-out): each waits
    // in the session until the network's pass ends (sendBatchedRelays), or until anything else
    // is sent or the logged-in clients change, whichever comes first, and then they go through
    // the fan-out in one call (IPacketFanOut::sendEachToAllBut). Every client gets the same
    // packets in the same order as without; the relays wait only for the pass end, when the
    // network sends what the pass gave each connection anyway. A relay's send that fails is
    // removed at the end of what sends the relays.
    void batchPositionRelays(bool on) { mBatchPositions = on; }

    // --- Entries of the transport (network thread) ---

    // Creates the record of a new connection (state Connected, fresh id tables) and returns its
    // id, which the connection passes with every later call. Logs and sends nothing.
    uint32_t addClient(std::string peerAddress, INetworkConnection* connection);

    // Handles one received packet of the client: binds the client's input id table, reads the
    // type byte, runs the type's handler, then the deferred removals. Returns true exactly when
    // the calling connection was destroyed during the call (the caller must then touch nothing
    // of its own). Throws the integer 0 for a malformed packet (nothing more of this packet is
    // handled; the deferred removals do not run) and std::logic_error for an id without record.
    bool handlePacket(uint32_t clientId, CPacketReader& packet);

    // The client's connection ended without the session having asked: announces the leave,
    // releases the client's locks, removes the record, then runs the deferred removals (which
    // may destroy other clients' connections). Never destroys the reporting connection; the
    // caller does so after the call. Always returns false. An unknown id removes nobody.
    bool onClientDisconnected(uint32_t clientId, tJoinLeaveAction action);

    // A send to the client failed (its connection already marked itself closing): queues the
    // client for removal at the end of the packet being handled. Destroys, logs and sends
    // nothing. An id may be queued more than once; an unknown id is ignored.
    void scheduleDisconnect(uint32_t clientId, tJoinLeaveAction action);
    // Runs the queued removals when no packet is being handled: after a send that the transport
    // found failed while sending output collected earlier. May destroy any connection, the
    // caller's included.
    void runPendingDisconnects() { processPendingDisconnects(0); }

    // Whether a received packet does nothing but set its sender's avatar position: a whole
    // AvPosU (bytes after it are ignored, as its handler ignores them). For a logged-in client a
    // newer one sets and relays everything this one would, so a transport that is behind may
    // drop it unhandled when a newer position of the same client follows.
    static bool isAvatarPosition(const uint8_t* packet, size_t size)
    {
        return size >= kAvatarPositionSize && packet[0] == static_cast<uint8_t>(tPacketType::AvPosU);
    }

    // The bytes of every relay of an avatar position (onAvPos): header, sender id, two vectors of
    // three floats, a zero word.
    static constexpr size_t kPositionRelaySize = 1 + 4 + 6 * 4 + 4;
    // Whether a packet that the session sends is the relay of an avatar position, and if so
    // whose: the sender's id as the relay carries it. A newer relay of the same sender carries
    // everything this one does, so a connection whose reader is behind may send the newer one in
    // its place. The relay holds no token ids: its bytes are the same for every recipient.
    static bool isPositionRelay(const uint8_t* packet, size_t size, uint32_t& sender)
    {
        if (size != kPositionRelaySize || packet[0] != kPositionRelayHeader)
            return false;
        sender = static_cast<uint32_t>(packet[1]) | static_cast<uint32_t>(packet[2]) << 8 |
                 static_cast<uint32_t>(packet[3]) << 16 | static_cast<uint32_t>(packet[4]) << 24;
        return true;
    }

    // Traffic counters per connection kind (0 not yet detected, 1 native, 2 HTTP, 3 illegal),
    // published in metrics(). The amount is sign-extended; a kind outside 0 to 3 changes nothing.
    // Inline: every frame counts a packet and its bytes, so a relay counts once per recipient.
    void addBytesReceived(int32_t amount, int32_t connectionKind) { addTo(mMetrics.mBytesReceived, amount, connectionKind); }
    void addBytesSent(int32_t amount, int32_t connectionKind) { addTo(mMetrics.mBytesSent, amount, connectionKind); }
    void addPacketsReceived(int32_t amount, int32_t connectionKind) { addTo(mMetrics.mPacketsReceived, amount, connectionKind); }
    void addPacketsSent(int32_t amount, int32_t connectionKind) { addTo(mMetrics.mPacketsSent, amount, connectionKind); }

    // The figures that the monitoring port reads. Written on the network thread only (the
    // transport adds the output it holds); readable from any thread for the session's life.
    CServerMetrics& metrics() { return mMetrics; }
    const CServerMetrics& metrics() const { return mMetrics; }

    // The network's pass ends: sends the position relays that wait (batchPositionRelays) in a
    // log block of their own, and removes the clients whose sends failed. May destroy any
    // connection. Never throws.
    void sendBatchedRelays() noexcept;
    // --- Clients, sending and logging ---

    // The record of the id, or null. Valid until the record is removed.
    CClientInfo* findClient(uint32_t clientId);
    // Whether the id's client is logged in (it stays so until it is removed).
    bool isLoggedIn(uint32_t clientId)
    {
        const CClientInfo* client = findClient(clientId);
        return client && client->mState == CClientInfo::LoggedIn;
    }
    size_t getClientCount() const { return mClients.size(); }

    // Hands the packet to the client's connection; nothing when the session already closed it.
    // A failed send is not reported back: the connection queues the client for removal. The
    // writer is not changed, so one packet can go to several clients in turn.
    void sendPacket(CClientInfo& client, const CPacketWriter& packet, bool relayed);
    // One packet for one client (not relayed).
    void sendToClient(CClientInfo& client, const CPacketWriter& packet);
    // To every logged-in client but the one left out (0 leaves nobody out), in ascending id.
    void broadcast(const CPacketWriter& packet, uint32_t exceptId);
    // The same, to every connected client whatever its state.
    void sendToAllConnected(const CPacketWriter& packet, uint32_t exceptId);
    // A relay to recipients chosen one by one: addRecipient for each, in the order they are to
    // get the packet, then sendToRecipients once, which sends it to each as sendPacket(client,
    // packet, true) would and forgets the list. Nothing may be sent to an added client in
    // between. A client whose connection the session already closed is not added. Neither
    // allocates nor throws: the list has room for every connected client.
    void addRecipient(CClientInfo& client)
    {
        if (INetworkConnection* connection = client.mConnection)
            mRecipients.push_back(connection);
    }
    void sendToRecipients(const CPacketWriter& packet);

    // The application's logger. Throws std::logic_error while no application is set.
    CLogger& getLogger() const;
    // Information, warning and critical lines; a failure of the logger is swallowed, so that
    // logging never interrupts a handler.
    void logInfo(const std::string& text) const;
    void logWarning(const std::string& text) const;
    void logCritical(const std::string& text) const;

    // Removal by the session: logs by reason, sends the client a Quit packet (nothing when its
    // connection is already closing), closes (destroys) the connection, announces the leave to
    // the other logged-in clients, releases the client's locks, removes the record and logs the
    // user count. The record is gone afterwards.
    void disconnectClient(CClientInfo& client, tQuitReason reason, tJoinLeaveAction action,
                          std::string message);

    // Appends the packet form of a value (type byte, u16 count for a multi-value type, payload).
    // Returns false, appending nothing, for a value without a faithful packet form: a type that
    // has none, more than 65,535 elements (the count is 16 bits wide), or fewer element bytes
    // than its count says.
    static bool writeFieldValue(CPacketWriter& packet, const CFieldValue& value);
    // The number of bytes that writeFieldValue appends for a value that it can write.
    static uint64_t fieldValueSize(const CFieldValue& value);

private:
    // The type byte and two vectors of three floats.
    static constexpr size_t kAvatarPositionSize = 1 + 6 * 4;
    // The relay's header: its type in the session-wide id table (CPacketWriter::initBroadcastPacket).
    static constexpr uint8_t kPositionRelayHeader = static_cast<uint8_t>(tPacketType::AvPosD) | 0x80u;

    // A newcomer's login burst reads the scene through the session's own tables.
    friend class CLoginBurst;

    // Whether writeFieldValue can write the value.
    static bool hasPacketForm(const CFieldValue& value);

    // The longest token reference to a name: its definition with an id of the widest form.
    static uint64_t longestReference(const std::string& name);

    // Packet sizing. No packet the session builds may pass INetworkConnection::kMaxPacket: the
    // transport cannot frame it, and its receiver would lose the connection over a packet that
    // it did not send. Where a packet goes to clients whose id tables differ (a state reply),
    // a size is taken at its longest (every name a fresh definition with an id of the widest
    // form), so that it holds for every id table; a packet written with one table now (a relay,
    // a lock answer) is measured exactly.
    //
    // The longest stream-state reply that holds this one variable: every variable must fit one,
    // so this is the bound on a state variable's value (which also covers its Event relay).
    static uint64_t longestStateReply(const std::string& node, const std::string& field,
                                      const CFieldValue& value);
    // Logs the warning and returns true when the value cannot travel in one packet: it has no
    // packet form (too many elements) or `size`, the packet that must carry it, passes the limit;
    // the warning states that size. `field` is the received name.
    bool refuseEvent(const CClientInfo& client, const std::string& node, const std::string& field,
                     const CFieldValue& value, uint64_t size) const;
    // Whether the action would leave the variable's value too large to travel (refuseEvent
    // logs why); changes nothing of the variable. Throws what the action throws.
    bool refuseChange(const CClientInfo& client, const std::string& node, const std::string& field,
                      const std::string& variableName, const CStateVar& variable, const std::string& action,
                      const CFieldValue& operand) const;
    // The Event relay to every logged-in client, the sender too.
    void relayEvent(CToken* node, const std::string& field, const CFieldValue& value);
    // The bytes of a reference to the name as the table would write it now: its id when it has
    // one, else a definition with newId (the id the table would give it).
    uint64_t referenceSize(const COutputAssocs& table, const std::string& name, uint32_t newId) const;
    // The exact size of the Event relay of the value under these names, as it would be written now.
    uint64_t eventRelaySize(const std::string& node, const std::string& field, const CFieldValue& value) const;

    using Handler = bool (CSession::*)(CClientInfo&, CPacketReader&);

    // The handler of a received type byte, or null for an unsupported type.
    static Handler handlerFor(uint8_t type);
    // Sign-extended, so that a negative amount lowers the counter.
    static void addTo(CServerMetrics::tTraffic& counters, int32_t amount, int32_t connectionKind)
    {
        if (connectionKind >= 0 && connectionKind < static_cast<int32_t>(counters.size()))
            counters[static_cast<size_t>(connectionKind)].add(static_cast<uint64_t>(static_cast<int64_t>(amount)));
    }
    // Publishes the counts of connections, logged-in clients and state variables.
    void publishCounts();
    // Handlers: the sender's record and the packet behind its type byte. Each returns true
    // exactly when it removed its own client (disconnectClient), false otherwise.
    bool onNoOp(CClientInfo& client, CPacketReader& packet);
    bool onHello(CClientInfo& client, CPacketReader& packet);
    bool onKeepAlive(CClientInfo& client, CPacketReader& packet);
    bool onQuit(CClientInfo& client, CPacketReader& packet);
    bool onServerOnlyPacket(CClientInfo& client, CPacketReader& packet);
    bool onLogin(CClientInfo& client, CPacketReader& packet);
    bool onAvPos(CClientInfo& client, CPacketReader& packet);
    bool onChatMsg(CClientInfo& client, CPacketReader& packet);
    bool onEvent(CClientInfo& client, CPacketReader& packet);
    bool onStreamStateRequest(CClientInfo& client, CPacketReader& packet);
    bool onLock(CClientInfo& client, CPacketReader& packet);
    // The rest of a login once the authenticator has answered: the refusal or the acceptance
    // with everything that follows it. Returns whether it removed the client.
    bool finishLogin(CClientInfo& client, const CAuthenticationThread::CCheck& check);
    // An answer of the credential threads (network thread): continues the login of the client
    // that asked, through its connection; an answer for a client that has gone is dropped.
    void onCheckDone(CAuthenticationThread::CCheck& check) override;
    // Removes a client that is not logged in, as a protocol error with the message; returns
    // whether it did (the handler then returns true at once).
    bool disconnectUnlessLoggedIn(CClientInfo& client, const char* message);

    // Runs the queued removals; true when the caller's own client (not 0) was among them.
    bool processPendingDisconnects(uint32_t callerId);
    // Sends the position relays that wait, before anything else is sent or the logged-in clients
    // change: inline, as every send asks.
    void sendBatchedFirst()
    {
        if (!mBatched.empty())
            sendBatched();
    }
    void sendBatched();
    // The leave announcement, then the release of the client's locks.
    void releaseClient(CClientInfo& client, tJoinLeaveAction action);
    void announceLeave(const CClientInfo& client, tJoinLeaveAction action);
    void releaseLocksOf(const CClientInfo& client);
    // Closes the client's connection (which destroys it) and forgets the pointer.
    void closeConnection(CClientInfo& client);
    // Removes the record and returns its id to the pool.
    void removeClient(uint32_t clientId);
    void logUserCount() const;
    // A lock line: cut to its first 1233 characters, logged without catching the logger's errors.
    void logLockLine(std::string text) const;

    // A join announcement about `about`, written into a packet whose header is already set.
    static void writeJoin(CPacketWriter& packet, const CClientInfo& about);
    // A new-owner lock message for every logged-in client.
    void broadcastNewOwner(CToken* node, uint32_t owner);

    CRefPtr<CTokenList> mTokenList;
    CRefPtr<COutputAssocs> mBroadcastAssocs;
    CRefPtr<CAuthenticator> mAuthenticator;
    CAuthenticationThread* mChecks = nullptr;
    IPacketFanOut* mFanOut = nullptr;
    // The position relays that wait to be sent together, with their senders' connections; and
    // the lists of the call that sends them, kept for their storage.
    struct CBatchedRelay
    {
        CPacketWriter mPacket;
        INetworkConnection* mSender;
    };
    std::vector<CBatchedRelay> mBatched;
    // The most relays that wait: their frames to one client stay well below what makes its
    // output count as behind (CConnectionOutput::behind), and those of the relays that wait
    // are few for the memory and the delay.
    static constexpr size_t kBatchedMost = 128;
    std::vector<IPacketFanOut::CRelay> mBatchRelays;
    std::vector<INetworkConnection*> mBatchRecipients;
    bool mBatchPositions = false;
    // The connections of the relay being gathered (addRecipient); its capacity grows with the
    // client table, so that gathering never allocates.
    std::vector<INetworkConnection*> mRecipients;
    uint64_t mLastCheckSerial = 0;
    IServerApplication* mApplication = nullptr;
    std::map<uint32_t, CClientInfo> mClients;
    // The records of the logged-in clients, in ascending id: what every relay walks. A record
    // enters at log-in and leaves with the record; the map keeps the records where they are.
    std::vector<CClientInfo*> mLoggedIn;
    CClientIdPool mClientIds;
    CStateVarTable mStateTable;
    CLockTable mLockTable;
    std::deque<uint32_t> mPendingDisconnects;
    CServerMetrics mMetrics;
    // The login bursts still under way, in the order of their logins; each adds and removes
    // itself (the session outlives every connection, and so every burst).
    std::vector<CLoginBurst*> mBursts;
    // The join of a logged-in client that left while a burst under way began after its login and
    // may still owe it (the leave relay follows that burst): one copy for all bursts, by client
    // id, so that clients leaving during a storm of logins cost the joins once, not once per
    // newcomer. Dropped when no burst under way began before the client left.
    struct CDepartedJoin
    {
        uint64_t mLoginSerial;  // the departed client's
        uint64_t mLeftAfter;    // the last login serial given when it left
        CPacketWriter mJoin;    // as told to a newcomer: it holds no names, so it suits every one
    };
    std::multimap<uint32_t, CDepartedJoin> mDepartedJoins;
    // The same joins in the order their clients left (so by mLeftAfter): the first ones are those
    // that no burst owes any more once the oldest burst ends.
    std::deque<std::multimap<uint32_t, CDepartedJoin>::iterator> mDepartedByLeave;
    // Accepted logins so far: the last one's CClientInfo::mLoginSerial.
    uint64_t mLastLoginSerial = 0;
};
