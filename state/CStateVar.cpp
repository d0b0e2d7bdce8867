/*
 * Builds state variables and applies the generic actions to them. create picks the class from a
 * table indexed by the type code, after a special case for time Events, and the typed classes pass
 * actions they do not own back to applyBaseAction. Every change path first promotes a single value
 * to multi-value when the operand has the kind's multi-value type, then swaps or appends into
 * mValue and tells the owner. mIsSingle must follow mValue's type, so each place that changes the
 * type also resets it.
 */
#include "state/CStateVar.h"

#include "state/BitVector.h"
#include "state/CTypedStateVar.h"
#include "state/IStateVarOwner.h"

#include <array>
#include <cstdint>
#include <exception>
#include <memory>

namespace
{
using MakeFn = CStateVar* (*)(bool isMulti);

template <typename TState>
CStateVar* make(bool isMulti)
{
    return new TState(isMulti);
}

// The class of each kind, indexed by (code - 1) / 2 for the codes 1 to 34.
constexpr std::array<MakeFn, 17> kMakers = {
    &make<CBoolState>,   &make<CColorState>,    &make<CColorRGBAState>, &make<CDoubleState>,
    &make<CFloatState>,  &make<CImageState>,    &make<CInt32State>,     &make<CNodeState>,
    &make<CRotationState>, &make<CStringState>, &make<CTimeState>,      &make<CVec2dState>,
    &make<CVec2fState>,  &make<CVec3dState>,    &make<CVec3fState>,     &make<CVec4fState>,
    &make<CVec4dState>,
};
}  // namespace

CStateVar* CStateVar::create(const std::string& action, tDataType type)
{
    // A time Event may drive a Bool or a counter: the action, not the value, picks the class.
    if (type == tDataType::SFTime)
    {
        // Checked before the table, which would otherwise make a time variable for these actions.
        if (action == "toggle" || action == "setTrue" || action == "setFalse")
            return new CBoolState(false);
        if (action == "inc" || action == "dec")
            return new CInt32State(false);
    }

    const auto code = static_cast<int32_t>(type);
    // Each table entry serves two neighbouring codes, e.g. 33 and 34 both give (34 - 1) / 2 = 16,
    // the Vec4d class; isMFType picks the form.
    if (code < 1 || code > 34)
        return nullptr;
    // Held in a unique_ptr so that a variable rejected below is deleted before null is returned.
    std::unique_ptr<CStateVar> variable(
        kMakers[static_cast<std::size_t>(code - 1) / 2](isMFType(type)));
    // An empty action comes from a stored value and skips the check.
    if (!action.empty() && !variable->supportsAction(action))
        return nullptr;
    return variable.release();
}

// mIsSingle is initialised after mValue because it is declared after it, so reading mValue here is
// valid.
CStateVar::CStateVar(tDataType type) : mValue(type), mIsSingle(!mValue.isMultiValue())
{
    if (mIsSingle)
        mValue.mBytes.assign(static_cast<std::size_t>(mValue.fixedElementSize()), 0);
}

CStateVar::~CStateVar() = default;

bool CStateVar::supportsAction(const std::string& action) const
{
    return action == "set" || action == "append";
}

CFieldValue* CStateVar::applyAction(const std::string& action, CFieldValue& operand)
{
    // Promoting first lets a multi-value operand pass the exact type test of "set".
    promoteToMulti(operand);
    return applyBaseAction(action, operand);
}

void CStateVar::setNames(const std::string& eventStreamName, const std::string& variableName)
{
    mEventStreamName = eventStreamName;
    mVariableName = variableName;
}

void CStateVar::setOwner(IStateVarOwner* owner) { mOwner = owner; }

void CStateVar::assignValue(CFieldValue& value)
{
    // Compared in multi-value form, so both forms of the kind are accepted; the throw comes before
    // the swap.
    if (toMFType(value.mType) != toMFType(mValue.mType))
        throw std::exception();
    mValue.swap(value);
    mIsSingle = !mValue.isMultiValue();
}

void CStateVar::promoteToMulti(const CFieldValue& operand)
{
    // A single-value operand never promotes, so the variable stays single.
    if (mIsSingle && operand.mType == toMFType(mValue.mType))
    {
        mValue.toMultiValue();
        mIsSingle = false;
    }
}

void CStateVar::notifyOwner()
{
    if (mOwner != nullptr)
        mOwner->onVariableChanged(this);
}

CFieldValue* CStateVar::applyBaseAction(const std::string& action, CFieldValue& operand)
{
    if (action == "set")
    {
        // After promotion an exact type match is required; e.g. a single-value operand on a
        // multi-value variable is ignored.
        if (operand.mType == mValue.mType)
        {
            mValue.swap(operand);
            notifyOwner();
        }
    }
    else if (action == "append")
    {
        if (toMFType(operand.mType) == toMFType(mValue.mType))
        {
            append(operand);
            notifyOwner();
        }
    }
    // The value is returned even when the operand was rejected.
    return &mValue;
}

void CStateVar::append(const CFieldValue& operand)
{
    // Append always leaves the variable multi-value.
    if (mIsSingle)
    {
        // A variable never given a value drops its zeroed element here.
        mValue.toMultiValue();
        mIsSingle = false;
    }

    if (mValue.mType == tDataType::MFBool)
    {
        // Bits, not bytes: an SFBool adds one bit, an MFBool its bit count, so that the vector
        // always holds exactly (mCount + 7) / 8 bytes. A count larger than the operand's bytes
        // can hold is cut to what they hold.
        if (operand.mType == tDataType::SFBool)
        {
            if (operand.mBytes.empty())
                return;
            // Any non-zero byte becomes bit 1.
            const std::vector<uint8_t> bitValue{static_cast<uint8_t>(operand.mBytes[0] != 0)};
            BitVector::append(mValue.mBytes, mValue.mCount, bitValue, 1);
        }
        else
        {
            BitVector::append(mValue.mBytes, mValue.mCount, operand.mBytes,
                              BitVector::heldBits(operand.mCount, operand.mBytes));
        }
        return;
    }

    const int32_t elementSize = operand.fixedElementSize();
    if (elementSize != 0)
    {
        // Only whole elements: a malformed operand must not leave a partial element behind.
        const std::size_t whole =
            operand.mBytes.size() - operand.mBytes.size() % static_cast<std::size_t>(elementSize);
        mValue.mBytes.insert(mValue.mBytes.end(), operand.mBytes.begin(),
                             operand.mBytes.begin() + static_cast<std::ptrdiff_t>(whole));
        // The count is recomputed from the total bytes instead of being incremented.
        mValue.mCount = static_cast<int32_t>(mValue.mBytes.size() /
                                             static_cast<std::size_t>(mValue.fixedElementSize()));
    }
    if (mValue.mType == tDataType::MFString)
    {
        if (operand.mType == tDataType::SFString)
            mValue.mStrings.push_back(operand.mString);
        else
            mValue.mStrings.insert(mValue.mStrings.end(), operand.mStrings.begin(),
                                   operand.mStrings.end());
        // The count follows the entries, whether one was pushed or a list was appended.
        mValue.mCount = static_cast<int32_t>(mValue.mStrings.size());
    }
}
