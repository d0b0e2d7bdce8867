#include "state/CFieldValue.h"

#include <utility>

CFieldValue::CFieldValue(tDataType type) : mType(type) {}

bool CFieldValue::isValidType() const { return isValidDataType(mType); }

int32_t CFieldValue::fixedElementSize() const { return ::fixedElementSize(mType); }

bool CFieldValue::isSingleValue() const { return isSFType(mType); }

bool CFieldValue::isMultiValue() const { return isMFType(mType); }

void CFieldValue::swap(CFieldValue& other) noexcept
{
    std::swap(mType, other.mType);
    std::swap(mCount, other.mCount);
    mBytes.swap(other.mBytes);
    mString.swap(other.mString);
    mStrings.swap(other.mStrings);
}

void CFieldValue::toMultiValue()
{
    mType = toMFType(mType);
    if (mCount == 0)
    {
        // Never given a value: a new variable's zeroed element must not become a real element.
        // The bit vector of `MFBool` has no element size and keeps its bytes.
        if (fixedElementSize() != 0)
            mBytes.clear();
        else if (mType == tDataType::MFString)
            mStrings.clear();
        return;
    }
    if (mType == tDataType::MFString)
    {
        mStrings.resize(1);
        mStrings[0].swap(mString);
        mString.clear();
    }
    // Fixed-size kinds: the one element in `mBytes` already is element 0, and `mCount` is 1.
}
