#pragma once

#include "core/CRefCountible.h"

#include <cstdint>
#include <string>
#include <utility>

// One node or field name of the session, with its index in the session's CTokenList
// (1 for the first name, then 2, 3, ... in order of creation; never 0, never changes).
// Created only by CTokenList, which keeps every token alive for the session's lifetime; never
// changes once made.
class CToken : public CRefCountible
{
public:
    const std::string& getName() const { return mName; }
    uint32_t getIndex() const { return mIndex; }

private:
    friend class CTokenList;
    CToken(std::string name, uint32_t index) : mName(std::move(name)), mIndex(index) {}

    const std::string mName;
    const uint32_t mIndex;
};
