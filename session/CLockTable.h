#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

// The session's node locks: which client holds which scene node, and whether it took the lock in
// strong mode (only the holder can give it up) or weak mode (the next client that asks takes it
// over). Knows nothing of packets; the session's lock, event and disconnect handling call it.
//
// A node that was locked once keeps its entry for the life of the table (owner 0 once released,
// with the mode of its last holder), so findOwner tells "never locked" from "free".
// Node names compare byte-wise. Network thread only; no locks. Nothing here throws except
// std::bad_alloc.
class CLockTable
{
public:
    using NodeSet = std::set<std::string>;

    CLockTable() = default;
    CLockTable(const CLockTable&) = delete;
    CLockTable& operator=(const CLockTable&) = delete;

    // True when the client holds the node's lock afterwards. A client that already holds the lock
    // keeps the mode it took it in, whatever it asks for now. A weak lock of another client is
    // taken over; a strong one refuses. Client id 0 (no client) is always refused.
    bool acquire(const std::string& node, std::uint32_t clientId, bool strong);

    // True when the client held the node's lock and gave it up; false, changing nothing, otherwise.
    bool release(const std::string& node, std::uint32_t clientId);

    // Returns whether the node was ever locked; owner receives the holder, 0 when nobody holds it
    // (and 0 when the node was never locked).
    bool findOwner(const std::string& node, std::uint32_t& owner) const;

    // Gives up every lock of the client and forgets the client. The holder receives the client's
    // set of node names (deleting what it held before), or null when the client never locked
    // anything; the set may be empty when the client released all its locks itself.
    void releaseAll(std::uint32_t clientId, std::unique_ptr<NodeSet>& holder);

    // Walks every (client id, node name) pair: clients in ascending id, each client's nodes in
    // ascending byte order, clients without locks skipped. The table must not change during the
    // walk.
    class Iterator
    {
    public:
        explicit Iterator(const CLockTable& table);

        // Positions on the first pair; false when there is none.
        bool first();
        // Steps to the next pair. movedToNextClient is true when the new pair belongs to another
        // client than the previous one; reachedEnd is true when there is no further pair (the
        // iterator must then not be read).
        void next(bool& movedToNextClient, bool& reachedEnd);

        std::uint32_t clientId() const;
        std::string nodeName() const;

    private:
        using ClientIt = std::map<std::uint32_t, std::unique_ptr<NodeSet>>::const_iterator;

        // Moves mClient forward to the first client with a non-empty set, from mClient on.
        bool settleOnClient();

        const CLockTable& mTable;
        ClientIt mClient;
        NodeSet::const_iterator mNode;
    };

private:
    struct CLockEntry
    {
        std::uint32_t mOwner = 0;  // 0: nobody holds the node
        bool mStrong = false;
    };

    NodeSet& createdClientNodes(std::uint32_t clientId);
    NodeSet* findClientNodes(std::uint32_t clientId);

    std::map<std::string, CLockEntry> mNodes;
    std::map<std::uint32_t, std::unique_ptr<NodeSet>> mClients;
};
