#include "state/CTypedStateVar.h"

#include "core/LittleEndian.h"
#include "state/BitVector.h"

#include <algorithm>
#include <cstdint>
#include <type_traits>

namespace
{
// How an own action changes the value. `isSingle` says which form the value has; an operand
// of a type the action does not take leaves the value unchanged.
using ActionFn = void (*)(CFieldValue& value, bool isSingle, const CFieldValue& operand);

struct COwnAction
{
    tDataType mKind;  // the single-value type of the class that has the action
    const char* mName;
    ActionFn mApply;
};

// Signed integers wrap; 32-bit floats are rounded to 32 bits after each operation.
template <typename T>
T add(T a, T b)
{
    if constexpr (std::is_integral_v<T>)
        return static_cast<T>(static_cast<std::make_unsigned_t<T>>(a) +
                              static_cast<std::make_unsigned_t<T>>(b));
    else
        return static_cast<T>(a + b);
}

template <typename T>
T subtract(T a, T b)
{
    if constexpr (std::is_integral_v<T>)
        return static_cast<T>(static_cast<std::make_unsigned_t<T>>(a) -
                              static_cast<std::make_unsigned_t<T>>(b));
    else
        return static_cast<T>(a - b);
}

// Rotations are carried, never combined.
template <typename T>
T keep(T a, T)
{
    return a;
}

// Components stay in wire byte order inside the value's bytes, whatever the host's.
template <typename T, T (*Op)(T, T)>
void combineComponents(uint8_t* target, const uint8_t* operand, std::size_t components)
{
    for (std::size_t i = 0; i < components; ++i, target += sizeof(T), operand += sizeof(T))
    {
        const T combined = Op(LittleEndian::load<T>(target), LittleEndian::load<T>(operand));
        LittleEndian::store<T>(combined, target);
    }
}

std::size_t wholeBytes(const std::vector<uint8_t>& bytes, std::size_t elementSize)
{
    return bytes.size() - bytes.size() % elementSize;
}

// "add"/"sub" of numbers, times, vectors and rotations: element 0 of a single value; element by
// element with the multi-value operand (growing the value with zero elements to the operand's
// length); the one element of a single-value operand on every element of a multi value.
template <typename T, T (*Op)(T, T)>
void arithmetic(CFieldValue& value, bool isSingle, const CFieldValue& operand)
{
    const tDataType singleType = toSFType(value.mType);
    const auto elementSize = static_cast<std::size_t>(fixedElementSize(singleType));
    const std::size_t componentsPerElement = elementSize / sizeof(T);

    if (isSingle)
    {
        if (operand.mType != singleType || operand.mBytes.size() < elementSize)
            return;
        if (value.mBytes.size() < elementSize)
            value.mBytes.resize(elementSize, 0);
        combineComponents<T, Op>(value.mBytes.data(), operand.mBytes.data(), componentsPerElement);
        value.mCount = 1;
        return;
    }

    if (operand.mType == value.mType)
    {
        const std::size_t length = wholeBytes(operand.mBytes, elementSize);
        if (value.mBytes.size() < length)
            value.mBytes.resize(length, 0);
        combineComponents<T, Op>(value.mBytes.data(), operand.mBytes.data(), length / sizeof(T));
    }
    else if (operand.mType == singleType && operand.mBytes.size() >= elementSize)
    {
        const std::size_t length = wholeBytes(value.mBytes, elementSize);
        for (std::size_t at = 0; at < length; at += elementSize)
            combineComponents<T, Op>(value.mBytes.data() + at, operand.mBytes.data(),
                                     componentsPerElement);
    }
    else
    {
        return;
    }
    value.mCount = static_cast<int32_t>(value.mBytes.size() / elementSize);
}

// "inc"/"dec": the operand only triggers the step: any time, or a TRUE Bool.
template <int32_t Step>
void step(CFieldValue& value, bool isSingle, const CFieldValue& operand)
{
    const bool trigger =
        operand.mType == tDataType::SFTime ||
        (operand.mType == tDataType::SFBool && !operand.mBytes.empty() && operand.mBytes[0] != 0);
    if (!trigger)
        return;
    constexpr std::size_t size = sizeof(int32_t);
    auto stepAt = [](uint8_t* element) {
        LittleEndian::store<int32_t>(add<int32_t>(LittleEndian::load<int32_t>(element), Step), element);
    };
    if (isSingle)
    {
        if (value.mBytes.size() < size)
            value.mBytes.resize(size, 0);
        stepAt(value.mBytes.data());
        value.mCount = 1;
        return;
    }
    const std::size_t length = wholeBytes(value.mBytes, size);
    for (std::size_t at = 0; at < length; at += size)
        stepAt(value.mBytes.data() + at);
    value.mCount = static_cast<int32_t>(value.mBytes.size() / size);
}

// ---- Bool logic -----------------------------------------------------------------------------

// Every Bool action is one byte function of the value's byte v and the operand's byte o. A
// single value works on truth values, taken as 0x00 / 0xFF, so that the same functions serve
// the single value, whole bytes of the bit vector and a single-value operand on every byte.
using ByteFn = uint8_t (*)(uint8_t v, uint8_t o);

uint8_t toggleByte(uint8_t v, uint8_t) { return static_cast<uint8_t>(~v); }
uint8_t trueByte(uint8_t, uint8_t) { return 0xFF; }
uint8_t falseByte(uint8_t, uint8_t) { return 0x00; }
uint8_t andByte(uint8_t v, uint8_t o) { return static_cast<uint8_t>(v & o); }
uint8_t orByte(uint8_t v, uint8_t o) { return static_cast<uint8_t>(v | o); }
uint8_t inhByte(uint8_t v, uint8_t o) { return static_cast<uint8_t>(v & ~o); }
uint8_t xorByte(uint8_t v, uint8_t o) { return static_cast<uint8_t>(v ^ o); }
uint8_t equByte(uint8_t v, uint8_t o) { return static_cast<uint8_t>(~(v ^ o)); }

uint8_t truthMask(uint8_t byte) { return byte != 0 ? 0xFF : 0x00; }

// A multi-value Bool combined byte by byte with a multi-value operand. Whole bytes are combined,
// spare bits included. A longer operand extends the vector: the variable then takes the
// operand's bit count, so that its bytes never hold more than its bits; the bits it gains read
// as FALSE before they are combined.
void combineBitVectors(CFieldValue& value, const CFieldValue& operand, ByteFn fn)
{
    const int32_t operandBits = BitVector::heldBits(operand.mCount, operand.mBytes);
    if (operandBits > value.mCount)
    {
        value.mBytes.resize(BitVector::bytesFor(value.mCount), 0);
        BitVector::clearSpareBits(value.mBytes, value.mCount);
        value.mCount = operandBits;
    }
    const std::size_t length = BitVector::bytesFor(operandBits);
    if (value.mBytes.size() < length)
        value.mBytes.resize(length, 0);
    for (std::size_t i = 0; i < length; ++i)
        value.mBytes[i] = fn(value.mBytes[i], operand.mBytes[i]);
}

// `TakesTime`: "toggle", "setTrue" and "setFalse" take any time and ignore its value; the logic
// actions take a Bool.
template <ByteFn Fn, bool TakesTime>
void boolAction(CFieldValue& value, bool isSingle, const CFieldValue& operand)
{
    uint8_t operandMask = 0;
    if constexpr (TakesTime)
    {
        if (operand.mType != tDataType::SFTime)
            return;
    }
    else if (operand.mType == tDataType::SFBool && !operand.mBytes.empty())
    {
        operandMask = truthMask(operand.mBytes[0]);
    }
    else if (operand.mType == tDataType::MFBool && !isSingle)
    {
        combineBitVectors(value, operand, Fn);
        return;
    }
    else
    {
        return;
    }

    if (isSingle)
    {
        if (value.mBytes.empty())
            value.mBytes.resize(1, 0);
        value.mBytes[0] = Fn(truthMask(value.mBytes[0]), operandMask) != 0 ? 1 : 0;
        value.mCount = 1;
        return;
    }
    for (uint8_t& byte : value.mBytes)
        byte = Fn(byte, operandMask);
}

// ---- strings --------------------------------------------------------------------------------

// "cat": appended to the single string; entry by entry with a multi-value operand (whose extra
// entries become new entries); to every entry with a single-value operand.
void concatenate(CFieldValue& value, bool isSingle, const CFieldValue& operand)
{
    if (isSingle)
    {
        if (operand.mType != tDataType::SFString)
            return;
        value.mString += operand.mString;
        value.mCount = 1;
        return;
    }
    if (operand.mType == tDataType::MFString)
    {
        const std::size_t common = std::min(value.mStrings.size(), operand.mStrings.size());
        for (std::size_t i = 0; i < common; ++i)
            value.mStrings[i] += operand.mStrings[i];
        value.mStrings.insert(value.mStrings.end(),
                              operand.mStrings.begin() + static_cast<std::ptrdiff_t>(common),
                              operand.mStrings.end());
    }
    else if (operand.mType == tDataType::SFString)
    {
        for (std::string& entry : value.mStrings)
            entry += operand.mString;
    }
    else
    {
        return;
    }
    value.mCount = static_cast<int32_t>(value.mStrings.size());
}

// ---- the action table -----------------------------------------------------------------------

using D = double;
using F = float;
using I = int32_t;

// The own actions of every kind; a kind without rows has only "set" and "append".
const COwnAction kOwnActions[] = {
    {tDataType::SFBool, "toggle", &boolAction<toggleByte, true>},
    {tDataType::SFBool, "setTrue", &boolAction<trueByte, true>},
    {tDataType::SFBool, "setFalse", &boolAction<falseByte, true>},
    {tDataType::SFBool, "and", &boolAction<andByte, false>},
    {tDataType::SFBool, "or", &boolAction<orByte, false>},
    {tDataType::SFBool, "inh", &boolAction<inhByte, false>},
    {tDataType::SFBool, "xor", &boolAction<xorByte, false>},
    {tDataType::SFBool, "equ", &boolAction<equByte, false>},
    {tDataType::SFDouble, "add", &arithmetic<D, add<D>>},
    {tDataType::SFDouble, "sub", &arithmetic<D, subtract<D>>},
    {tDataType::SFFloat, "add", &arithmetic<F, add<F>>},
    {tDataType::SFFloat, "sub", &arithmetic<F, subtract<F>>},
    {tDataType::SFInt32, "add", &arithmetic<I, add<I>>},
    {tDataType::SFInt32, "sub", &arithmetic<I, subtract<I>>},
    {tDataType::SFInt32, "inc", &step<1>},
    {tDataType::SFInt32, "dec", &step<-1>},
    {tDataType::SFRotation, "add", &arithmetic<F, keep<F>>},
    {tDataType::SFRotation, "sub", &arithmetic<F, keep<F>>},
    {tDataType::SFString, "cat", &concatenate},
    {tDataType::SFTime, "add", &arithmetic<D, add<D>>},
    {tDataType::SFTime, "sub", &arithmetic<D, subtract<D>>},
    {tDataType::SFVec2d, "add", &arithmetic<D, add<D>>},
    {tDataType::SFVec2d, "sub", &arithmetic<D, subtract<D>>},
    {tDataType::SFVec2f, "add", &arithmetic<F, add<F>>},
    {tDataType::SFVec2f, "sub", &arithmetic<F, subtract<F>>},
    {tDataType::SFVec3d, "add", &arithmetic<D, add<D>>},
    {tDataType::SFVec3d, "sub", &arithmetic<D, subtract<D>>},
    {tDataType::SFVec3f, "add", &arithmetic<F, add<F>>},
    {tDataType::SFVec3f, "sub", &arithmetic<F, subtract<F>>},
    {tDataType::SFVec4f, "add", &arithmetic<F, add<F>>},
    {tDataType::SFVec4f, "sub", &arithmetic<F, subtract<F>>},
    {tDataType::SFVec4d, "add", &arithmetic<D, add<D>>},
    {tDataType::SFVec4d, "sub", &arithmetic<D, subtract<D>>},
};

const COwnAction* findOwnAction(tDataType kind, const std::string& name)
{
    for (const COwnAction& action : kOwnActions)
    {
        if (action.mKind == kind && name == action.mName)
            return &action;
    }
    return nullptr;
}
}  // namespace

template <tDataType SingleType>
CTypedStateVar<SingleType>::CTypedStateVar(bool isMulti)
    : CStateVar(isMulti ? toMFType(SingleType) : SingleType)
{
}

template <tDataType SingleType>
bool CTypedStateVar<SingleType>::supportsAction(const std::string& action) const
{
    return findOwnAction(SingleType, action) != nullptr || CStateVar::supportsAction(action);
}

template <tDataType SingleType>
CFieldValue* CTypedStateVar<SingleType>::applyAction(const std::string& action,
                                                     CFieldValue& operand)
{
    promoteToMulti(operand);
    const COwnAction* own = findOwnAction(SingleType, action);
    if (own == nullptr)
        return applyBaseAction(action, operand);
    own->mApply(value(), isSingle(), operand);
    notifyOwner();
    return &value();
}

template class CTypedStateVar<tDataType::SFBool>;
template class CTypedStateVar<tDataType::SFColor>;
template class CTypedStateVar<tDataType::SFColorRGBA>;
template class CTypedStateVar<tDataType::SFDouble>;
template class CTypedStateVar<tDataType::SFFloat>;
template class CTypedStateVar<tDataType::SFImage>;
template class CTypedStateVar<tDataType::SFInt32>;
template class CTypedStateVar<tDataType::SFNode>;
template class CTypedStateVar<tDataType::SFRotation>;
template class CTypedStateVar<tDataType::SFString>;
template class CTypedStateVar<tDataType::SFTime>;
template class CTypedStateVar<tDataType::SFVec2d>;
template class CTypedStateVar<tDataType::SFVec2f>;
template class CTypedStateVar<tDataType::SFVec3d>;
template class CTypedStateVar<tDataType::SFVec3f>;
template class CTypedStateVar<tDataType::SFVec4f>;
template class CTypedStateVar<tDataType::SFVec4d>;
