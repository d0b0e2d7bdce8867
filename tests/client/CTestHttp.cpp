/*
 * Implements the client side of the HTTP tunnel. text64 turns packet bytes into upload text, and
 * the request builders wrap that text in complete request bytes. CTestHttpReply takes the server's
 * reply in pieces of any size, checks its head once and then hands on the data of each complete
 * chunk. Partial input stays buffered in the reply object until a later feed completes it.
 */
#include "tests/client/CTestHttp.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace
{
const char kSymbols[] = "_abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789*";

// The symbols of a group's value, all four or without the trailing zeros.
void putGroup(std::string& text, std::uint32_t value, bool whole)
{
    // Six bits per symbol, low bits first; for a partial group the trailing '_' symbols (value 0)
    // are trimmed, keeping at least one, so a single byte of value 5 becomes "e".
    std::string group;
    for (int i = 0; i < 4; ++i, value >>= 6)
        group += kSymbols[value % 64];
    if (!whole)
        while (group.size() > 1 && group.back() == '_')
            group.pop_back();
    text += group;
}

std::size_t find(const std::vector<std::uint8_t>& bytes, const std::string& what, std::size_t from = 0)
{
    const auto at = std::search(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end(), what.begin(), what.end());
    return at == bytes.end() ? std::string::npos : static_cast<std::size_t>(at - bytes.begin());
}
}  // namespace

std::string CTestHttp::text64(const Bytes& bytes)
{
    std::string text;
    std::size_t i = 0;
    for (; bytes.size() - i >= 3; i += 3)
        putGroup(text, bytes[i] + 256u * bytes[i + 1] + 65536u * bytes[i + 2], true);
    const std::size_t rest = bytes.size() - i;
    // An empty packet yields empty text with no count digit. Any other length ends with the
    // leftover digit, so four bytes give four symbols, the leftover byte's symbols and '1'.
    if (rest == 0 && bytes.empty())
        return text;
    if (rest != 0)
        putGroup(text, bytes[i] + (rest == 2 ? 256u * bytes[i + 1] : 0u), false);
    return text + static_cast<char>('0' + rest);
}

CTestHttp::Bytes CTestHttp::postRequest(const Bytes& packet)
{
    const std::string body = "_=" + text64(packet);
    return bytes("POST /zandrel HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size())
                 + "\r\n\r\n" + body);
}

CTestHttp::Bytes CTestHttp::chunk(const std::string& data)
{
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return bytes(size + data + "\r\n");
}

CTestHttp::Bytes CTestHttp::chunkedRequest(const std::vector<Bytes>& packets)
{
    Bytes request = bytes("POST /zandrel HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (const Bytes& packet : packets)
    {
        const Bytes c = chunk("p=" + text64(packet) + "&");
        request.insert(request.end(), c.begin(), c.end());
    }
    const Bytes last = bytes("0\r\n\r\n");
    request.insert(request.end(), last.begin(), last.end());
    return request;
}

void CTestHttpReply::feed(const std::uint8_t* bytes, std::size_t n, std::vector<std::uint8_t>& body)
{
    mInput.insert(mInput.end(), bytes, bytes + n);
    if (!mHeadDone)
    {
        // The head may arrive split across reads; nothing is consumed until its blank line is
        // buffered.
        const std::size_t end = find(mInput, "\r\n\r\n");
        if (end == std::string::npos)
            return;
        mHead.assign(mInput.begin(), mInput.begin() + static_cast<std::ptrdiff_t>(end + 4));
        mInput.erase(mInput.begin(), mInput.begin() + static_cast<std::ptrdiff_t>(end + 4));
        mHeadDone = true;
        // Both checks are exact, case-sensitive text matches on the head.
        if (mHead.rfind("HTTP/1.1 200 ", 0) != 0 || mHead.find("\r\nTransfer-Encoding: chunked\r\n") == std::string::npos)
            throw std::runtime_error("the server's reply is no chunked 200 response: " + mHead);
    }
    while (!mEnded)
    {
        const std::size_t lineEnd = find(mInput, "\r\n");
        if (lineEnd == std::string::npos)
            return;
        const std::string line(mInput.begin(), mInput.begin() + static_cast<std::ptrdiff_t>(lineEnd));
        std::size_t size = 0;
        std::size_t digits = 0;
        try
        {
            // The size line must be hexadecimal digits only; a failed parse leaves digits at 0,
            // which the check below rejects, as it rejects trailing text such as a chunk
            // extension.
            size = std::stoul(line, &digits, 16);
        }
        catch (const std::exception&)
        {
        }
        if (line.empty() || digits != line.size())
            throw std::runtime_error("broken chunk size line in the server's reply: " + line);
        const std::size_t dataStart = lineEnd + 2;
        // Waits until the whole chunk and its closing CR LF are buffered, so a chunk split between
        // reads is handed on in one piece.
        if (mInput.size() < dataStart + size + 2)
            return;
        if (mInput[dataStart + size] != '\r' || mInput[dataStart + size + 1] != '\n')
            throw std::runtime_error("chunk in the server's reply not ended by CR LF");
        body.insert(body.end(), mInput.begin() + static_cast<std::ptrdiff_t>(dataStart),
                    mInput.begin() + static_cast<std::ptrdiff_t>(dataStart + size));
        mInput.erase(mInput.begin(), mInput.begin() + static_cast<std::ptrdiff_t>(dataStart + size + 2));
        mChunkSizes.push_back(size);
        // The size-0 last chunk stops parsing; any bytes after it stay in mInput.
        mEnded = size == 0;
    }
}
