#pragma once

#include <cstddef>
#include <string>

// How the database storage names what it creates on the SQL server. Scene and stream names come
// from clients and the configuration; only generated names and names the server listed ever
// reach the SQL text.

// Removes every byte of the name that occurs in the UTF-8 form of the characters
//   ° ^ ! § $ % & / ( ) = ? ´ ` ' * \ ; : - _ + # . , < > | € @ [ ] ü ö ä Ü Ä Ö ß { } " and space
// (the ASCII bytes 0x20-0x2F, 0x3A-0x40, 0x5B-0x60, 0x7B-0x7D and the bytes 0x82, 0x84, 0x96,
// 0x9C, 0x9F, 0xA4, 0xA7, 0xAC, 0xB0, 0xB4, 0xB6, 0xBC, 0xC2, 0xC3, 0xE2, wherever they stand),
// then turns A-Z into a-z. Every other byte stays. The result may be empty.
std::string cleanSqlName(const std::string& name);

// The generated names below keep, of what cleaning leaves, only what the SQL server takes in an
// identifier: control bytes, and bytes that do not form a UTF-8 character of the Basic
// Multilingual Plane (such as the lone second byte that cleaning leaves of an "é"), are dropped.

// "tw_" + the first 10 bytes of the cleaned scene name + "_" + n.
std::string sceneDatabaseName(const std::string& sceneName, std::size_t n);

// "tw_" + the cleaned first 255 bytes of the stream name + "_" + n. A name that would pass the
// SQL server's 64 characters keeps only as many characters of the stream name as fit.
std::string streamTableName(const std::string& streamName, std::size_t n);

// The identifier as it goes into the SQL text: bare when the server takes it so (letters,
// digits, '_', '$' and non-ASCII characters, not digits alone, or empty), else in backquotes
// with a backquote inside doubled. A "~" that cleaning keeps, or an odd name that the server
// lists, would otherwise break the statement.
std::string sqlIdentifier(const std::string& identifier);
