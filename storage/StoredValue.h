#pragma once

#include "state/CFieldValue.h"

#include <cstdint>

class CPacketWriter;

// The byte string under which both state storages keep one field value: the type code (one
// byte), for a multi-value type the element count (u32, little-endian), then the payload: the
// raw element bytes as the value holds them, MFBool's packed bits, or NUL-terminated strings.
// No length, version or checksum: the container (file, BLOB) bounds it, and bytes after the
// payload are ignored. Byte order and number formats are never converted.
//
// Values without a stored form are refused: Unknown, the image, node and blob types, and every
// code outside 1 to 34.

// Appends the stored form of `value` to a headerless writer; the caller stores the writer's
// bytes. Throws a default-constructed std::exception, before writing anything, for a refused
// type and for a value whose members contradict its type and count (it could not be read back);
// the caller then stores nothing.
void writeStoredValue(const CFieldValue& value, CPacketWriter& writer);

// Decodes a stored value; a single-value value comes back with count 1. Throws a
// default-constructed std::exception for a refused type and for a malformed value: one shorter
// than its count and payload require, a string without its NUL, or a count the bytes cannot
// hold. Never reads outside the `size` bytes at `data`.
CFieldValue readStoredValue(const uint8_t* data, int32_t size);
