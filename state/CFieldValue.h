#pragma once

#include "core/ProtocolEnums.h"

#include <cstdint>
#include <string>
#include <vector>

// One typed value of a shared scene field: what an Event packet carries, what a state variable
// holds and what a state storage writes and loads.
//
// A plain value class: copied, moved and swapped like any value. The type decides which members
// are meaningful; the others stay empty:
// - fixed-size kinds: `mCount` elements back to back in `mBytes`, in wire byte order
//   (little-endian integers and IEEE 754 floats), so that actions can work on them in place;
// - `MFBool`: `mCount` bits packed least significant bit first into (`mCount` + 7) / 8 bytes;
// - `SFString`: `mString`; `MFString`: `mStrings`, `mCount` entries;
// - `SFBlob`: raw bytes of any length in `mBytes`.
// A single-value value has `mCount` 1 once it holds a value, 0 when it was only constructed.
//
// The members are public on purpose: the packet handlers and the storages fill and read them.
// Nothing here validates the type: a code from outside the system is checked with isValidType().
class CFieldValue
{
public:
    explicit CFieldValue(tDataType type = tDataType::Unknown);

    // True for the codes 1 to 36.
    bool isValidType() const;
    // Byte size of one element of a fixed-size type, 0 for the types without fixed-size
    // elements (bools packed as bits, strings, blobs, types without representation) and for
    // every code outside 0 to 36.
    int32_t fixedElementSize() const;
    bool isSingleValue() const;
    // Also true for `Unknown`.
    bool isMultiValue() const;

    // Exchanges all members with `other` without copying any container.
    void swap(CFieldValue& other) noexcept;

    // Turns a single-value value into the multi-value value of the same kind: its one element
    // (or string) becomes element 0; a value that was never given one (`mCount` 0) becomes an
    // empty multi-value value. Only meaningful on a single-value type.
    void toMultiValue();

    tDataType mType;
    int32_t mCount = 0;
    std::vector<uint8_t> mBytes;
    std::string mString;
    std::vector<std::string> mStrings;
};
