#pragma once

#include "core/CRefCountible.h"

#include <cstdint>
#include <string>
#include <utility>

class CTokenList;

// One node or field name of the session, with its index in the session's CTokenList (never 0,
// never changes while the token lives; the lowest index free when it was made, so indexes stay
// as few as the names alive at once) and its serial (the order in which the names entered the
// dictionary: a later name has a larger serial, never given twice, unlike an index).
// Created only by CTokenList; never changes once made.
//
// Lifetime: the tables that use the name hold the token through CRefPtr (a connection's id
// tables, the session-wide id table); the dictionary itself does not. When the last holder lets
// go, the token leaves the dictionary and is destroyed, so a name that only one connection
// defined or looked up goes with that connection. A token that nobody ever held stays until the
// dictionary goes.
class CToken : public CRefCountible
{
public:
    const std::string& getName() const { return mName; }
    uint32_t getIndex() const { return mIndex; }
    uint64_t getSerial() const { return mSerial; }

protected:
    // Takes the token out of its dictionary (when that still exists), then deletes it.
    void destroy() override;

private:
    friend class CTokenList;
    CToken(std::string name, uint32_t index, uint64_t serial, CTokenList* list)
        : mName(std::move(name)), mIndex(index), mSerial(serial), mList(list)
    {
    }

    const std::string mName;
    const uint32_t mIndex;
    const uint64_t mSerial;
    // The dictionary that lists the token; not owned. Null once the dictionary is gone.
    CTokenList* mList;
};
