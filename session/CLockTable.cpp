/*
 * Keeps two maps in step: mNodes maps each node name to its holder and mode, and mClients maps
 * each holder to the set of names it holds, so releaseAll frees a client's locks without scanning
 * every node. acquire and release update both maps, and a taken-over weak lock moves the name from
 * the old holder's set to the new one. The Iterator only reads mClients.
 */
#include "session/CLockTable.h"

bool CLockTable::acquire(const std::string& node, std::uint32_t clientId, bool strong)
{
    if (clientId == 0)
        return false;  // owner 0 means "free": a lock of client 0 could never be told from none
    auto it = mNodes.find(node);
    if (it == mNodes.end())
    {
        // The name goes into the client's set first; if the node entry then fails to allocate, the
        // catch takes it out again before rethrowing.
        NodeSet& nodes = createdClientNodes(clientId);
        nodes.insert(node);
        try
        {
            mNodes.emplace(node, CLockEntry{clientId, strong});
        }
        catch (...)
        {
            nodes.erase(node);  // keep the set and the node map in step
            throw;
        }
        return true;
    }

    CLockEntry& entry = it->second;
    if (entry.mOwner == clientId)
        return true;  // the mode stays the one the lock was taken in
    if (entry.mOwner != 0 && entry.mStrong)
        return false;

    // Inserted before anything changes, so that a failed allocation leaves the table as it was.
    createdClientNodes(clientId).insert(node);
    // Example: client 5 holds "door" weakly and client 7 asks; 7's set gains "door", 5's set loses
    // it, and the entry becomes owner 7 in 7's mode.
    if (entry.mOwner != 0)
    {
        if (NodeSet* previous = findClientNodes(entry.mOwner))
            previous->erase(node);
    }
    entry.mOwner = clientId;
    entry.mStrong = strong;
    return true;
}

bool CLockTable::release(const std::string& node, std::uint32_t clientId)
{
    const auto it = mNodes.find(node);
    // Without the clientId check, release of a free node by client 0 would match its owner 0 and
    // succeed.
    if (it == mNodes.end() || it->second.mOwner != clientId || clientId == 0)
        return false;
    // The entry stays, with its last mode, so findOwner still reports the node as locked once.
    it->second.mOwner = 0;
    if (NodeSet* nodes = findClientNodes(clientId))
        nodes->erase(node);
    return true;
}

bool CLockTable::findOwner(const std::string& node, std::uint32_t& owner) const
{
    const auto it = mNodes.find(node);
    owner = it == mNodes.end() ? 0 : it->second.mOwner;
    return it != mNodes.end();
}

void CLockTable::releaseAll(std::uint32_t clientId, std::unique_ptr<NodeSet>& holder)
{
    std::unique_ptr<NodeSet> nodes;
    const auto it = mClients.find(clientId);
    if (it != mClients.end())
    {
        nodes = std::move(it->second);
        mClients.erase(it);
        for (const std::string& node : *nodes)
        {
            const auto entry = mNodes.find(node);
            // Only entries this client still holds are freed.
            if (entry != mNodes.end() && entry->second.mOwner == clientId)
                entry->second.mOwner = 0;
        }
    }
    // Assigning deletes what holder held before; holder gets null when the client had no set.
    holder = std::move(nodes);
}

CLockTable::NodeSet& CLockTable::createdClientNodes(std::uint32_t clientId)
{
    const auto it = mClients.find(clientId);
    if (it != mClients.end())
        return *it->second;
    // Made before it is entered, so that the map never holds a null set.
    return *mClients.emplace(clientId, std::make_unique<NodeSet>()).first->second;
}

CLockTable::NodeSet* CLockTable::findClientNodes(std::uint32_t clientId)
{
    const auto it = mClients.find(clientId);
    return it == mClients.end() ? nullptr : it->second.get();
}

CLockTable::Iterator::Iterator(const CLockTable& table)
    : mTable(table), mClient(table.mClients.end())
{
}

bool CLockTable::Iterator::first()
{
    mClient = mTable.mClients.begin();
    return settleOnClient();
}

void CLockTable::Iterator::next(bool& movedToNextClient, bool& reachedEnd)
{
    movedToNextClient = false;
    reachedEnd = false;
    if (mClient == mTable.mClients.end())
    {
        reachedEnd = true;
        return;
    }
    // After a client's last node, settleOnClient moves to the next client with a non-empty set.
    if (++mNode != mClient->second->end())
        return;
    ++mClient;
    reachedEnd = !settleOnClient();
    movedToNextClient = !reachedEnd;
}

std::uint32_t CLockTable::Iterator::clientId() const
{
    return mClient->first;
}

std::string CLockTable::Iterator::nodeName() const
{
    return *mNode;
}

bool CLockTable::Iterator::settleOnClient()
{
    // Sets emptied by release stay in mClients, so they are skipped here.
    while (mClient != mTable.mClients.end() && mClient->second->empty())
        ++mClient;
    if (mClient == mTable.mClients.end())
        return false;
    mNode = mClient->second->begin();
    return true;
}
