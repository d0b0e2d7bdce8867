#pragma once

#include "core/CRefPtr.h"
#include "core/LittleEndian.h"
#include "state/CStateVar.h"
#include "state/IStateVarOwner.h"

#include <cstdint>
#include <initializer_list>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

// Builders and readers of field values for the state tests: components are laid out
// little-endian, as values arrive from packets.
namespace statetest
{
template <typename T>
void putComponent(std::vector<uint8_t>& bytes, T component)
{
    uint8_t raw[sizeof(T)];
    LittleEndian::store(component, raw);
    bytes.insert(bytes.end(), raw, raw + sizeof(T));
}

// A value of a fixed-size type from its components; `mCount` follows the element size
// (1 for a single-value type).
template <typename T>
CFieldValue numbers(tDataType type, std::initializer_list<T> components)
{
    CFieldValue value(type);
    for (T component : components)
        putComponent(value.mBytes, component);
    value.mCount = isSFType(type)
                       ? 1
                       : static_cast<int32_t>(value.mBytes.size() /
                                              static_cast<std::size_t>(value.fixedElementSize()));
    return value;
}

template <typename T>
std::vector<T> components(const CFieldValue& value)
{
    std::vector<T> result(value.mBytes.size() / sizeof(T));
    for (std::size_t i = 0; i < result.size(); ++i)
        result[i] = LittleEndian::load<T>(value.mBytes.data() + i * sizeof(T));
    return result;
}

inline CFieldValue sfInt(int32_t v) { return numbers<int32_t>(tDataType::SFInt32, {v}); }
inline CFieldValue mfInt(std::initializer_list<int32_t> v)
{
    return numbers<int32_t>(tDataType::MFInt32, v);
}
inline CFieldValue sfTime(double v) { return numbers<double>(tDataType::SFTime, {v}); }
inline CFieldValue sfFloat(float v) { return numbers<float>(tDataType::SFFloat, {v}); }

inline CFieldValue sfBool(bool v)
{
    CFieldValue value(tDataType::SFBool);
    value.mBytes = {static_cast<uint8_t>(v ? 1 : 0)};
    value.mCount = 1;
    return value;
}

inline CFieldValue mfBool(std::vector<uint8_t> bytes, int32_t bits)
{
    CFieldValue value(tDataType::MFBool);
    value.mBytes = std::move(bytes);
    value.mCount = bits;
    return value;
}

inline CFieldValue sfString(const std::string& v)
{
    CFieldValue value(tDataType::SFString);
    value.mString = v;
    value.mCount = 1;
    return value;
}

inline CFieldValue mfString(std::vector<std::string> v)
{
    CFieldValue value(tDataType::MFString);
    value.mCount = static_cast<int32_t>(v.size());
    value.mStrings = std::move(v);
    return value;
}

// All five members in one line, so that a mismatch shows the whole value.
inline std::string describe(const CFieldValue& value)
{
    std::ostringstream out;
    out << "type " << static_cast<int32_t>(value.mType) << ", count " << value.mCount << ", bytes [";
    for (uint8_t byte : value.mBytes)
        out << ' ' << std::hex << static_cast<unsigned>(byte) << std::dec;
    out << " ], string '" << value.mString << "', strings [";
    for (const std::string& entry : value.mStrings)
        out << " '" << entry << "'";
    out << " ]";
    return out.str();
}

// Counts the change notifications of the variables it owns.
class CRecordingOwner : public IStateVarOwner
{
public:
    void onVariableChanged(const CStateVar* variable) override { changes.push_back(variable); }
    std::vector<const CStateVar*> changes;
};

// A fresh variable for `type` (as loaded from storage: no action), owned by `owner`.
inline CRefPtr<CStateVar> newVariable(tDataType type, IStateVarOwner* owner)
{
    CRefPtr<CStateVar> variable(CStateVar::create("", type));
    if (!variable.isNull())
        variable->setOwner(owner);
    return variable;
}

// A variable of `value`'s kind that already holds `value`.
inline CRefPtr<CStateVar> holding(CFieldValue value, IStateVarOwner* owner)
{
    CRefPtr<CStateVar> variable = newVariable(value.mType, owner);
    variable->assignValue(value);
    return variable;
}

// Where a table case starts: a new variable of a type, or one holding a value.
struct Start
{
    Start(tDataType newType) : type(newType), value(newType), isNew(true) {}
    Start(CFieldValue held) : type(held.mType), value(std::move(held)), isNew(false) {}

    CRefPtr<CStateVar> make(IStateVarOwner* owner) const
    {
        return isNew ? newVariable(type, owner) : holding(value, owner);
    }

    tDataType type;
    CFieldValue value;
    bool isNew;
};
}  // namespace statetest
