#pragma once

#include "state/CStateVar.h"

// The seventeen typed state variables: one class per field kind, differing only in their type
// codes and in their table of own actions (CTypedStateVar.cpp), which run besides the generic
// "set" and "append".
//
// Every own action first makes a single-value variable multi-value when the operand has the
// kind's multi-value type, then works in place on the value, then tells the owner, whether or
// not the value changed (an operand of a type the action does not take changes nothing).
//
// A kind without own actions (colours, images, nodes) behaves exactly as CStateVar.
template <tDataType SingleType>
class CTypedStateVar final : public CStateVar
{
public:
    // `isMulti` picks the kind's multi-value type instead of its single-value type.
    explicit CTypedStateVar(bool isMulti);

    bool supportsAction(const std::string& action) const override;
    CFieldValue* applyAction(const std::string& action, CFieldValue& operand) override;
};

using CBoolState = CTypedStateVar<tDataType::SFBool>;
using CColorState = CTypedStateVar<tDataType::SFColor>;
using CColorRGBAState = CTypedStateVar<tDataType::SFColorRGBA>;
using CDoubleState = CTypedStateVar<tDataType::SFDouble>;
using CFloatState = CTypedStateVar<tDataType::SFFloat>;
using CImageState = CTypedStateVar<tDataType::SFImage>;
using CInt32State = CTypedStateVar<tDataType::SFInt32>;
using CNodeState = CTypedStateVar<tDataType::SFNode>;
using CRotationState = CTypedStateVar<tDataType::SFRotation>;
using CStringState = CTypedStateVar<tDataType::SFString>;
using CTimeState = CTypedStateVar<tDataType::SFTime>;
using CVec2dState = CTypedStateVar<tDataType::SFVec2d>;
using CVec2fState = CTypedStateVar<tDataType::SFVec2f>;
using CVec3dState = CTypedStateVar<tDataType::SFVec3d>;
using CVec3fState = CTypedStateVar<tDataType::SFVec3f>;
using CVec4fState = CTypedStateVar<tDataType::SFVec4f>;
using CVec4dState = CTypedStateVar<tDataType::SFVec4d>;

extern template class CTypedStateVar<tDataType::SFBool>;
extern template class CTypedStateVar<tDataType::SFColor>;
extern template class CTypedStateVar<tDataType::SFColorRGBA>;
extern template class CTypedStateVar<tDataType::SFDouble>;
extern template class CTypedStateVar<tDataType::SFFloat>;
extern template class CTypedStateVar<tDataType::SFImage>;
extern template class CTypedStateVar<tDataType::SFInt32>;
extern template class CTypedStateVar<tDataType::SFNode>;
extern template class CTypedStateVar<tDataType::SFRotation>;
extern template class CTypedStateVar<tDataType::SFString>;
extern template class CTypedStateVar<tDataType::SFTime>;
extern template class CTypedStateVar<tDataType::SFVec2d>;
extern template class CTypedStateVar<tDataType::SFVec2f>;
extern template class CTypedStateVar<tDataType::SFVec3d>;
extern template class CTypedStateVar<tDataType::SFVec3f>;
extern template class CTypedStateVar<tDataType::SFVec4f>;
extern template class CTypedStateVar<tDataType::SFVec4d>;
