#pragma once

#include "core/CInputAssocs.h"
#include "core/COutputAssocs.h"
#include "core/CRefPtr.h"

#include <cstddef>
#include <cstdint>
#include <string>

class INetworkConnection;

// An avatar position or orientation: three 32-bit floats, carried as they arrive and never
// interpreted by the server.
struct Vec3f
{
    float mX = 0.0f;
    float mY = 0.0f;
    float mZ = 0.0f;
};

// The session's record of one connected client, kept by value in the session's client table
// under its id. Copying shares the two id tables (through their CRefPtr) and copies the
// connection pointer; the record owns neither the connection nor anything the connection holds.
// Network thread only, like the table that holds it.
struct CClientInfo
{
    // Hello accepted moves a record from Connected to HelloAccepted, a successful login to
    // LoggedIn; no operation moves it back.
    enum : uint32_t
    {
        Connected = 1,
        HelloAccepted = 2,
        LoggedIn = 3,
    };

    uint32_t mState = Connected;
    // Set once, when the client is queued for deferred removal after a failed send.
    bool mPendingDisconnect = false;
    // The tJoinLeaveAction that the deferred removal announces.
    uint32_t mPendingAction = 0;
    // Equal to the record's key in the client table; never 0.
    uint32_t mId = 0;
    // 0 until Hello; then the accepted version, 2 or 3.
    uint32_t mProtocolVersion = 0;
    std::string mPeerAddress;
    // Empty until login; then what the authenticator returned.
    std::string mUserName;
    std::string mAvatarUrl;
    Vec3f mPosition;
    Vec3f mOrientation;
    // The client's connection; not owned. Null once the session has closed it.
    INetworkConnection* mConnection = nullptr;
    // The token ids that this client assigned in the packets it sends.
    CRefPtr<CInputAssocs> mInputAssocs;
    // The token ids that the server assigned on this connection: every packet for this client
    // alone is written with them.
    CRefPtr<COutputAssocs> mOutputAssocs;
    // 0 until login; then the session's count of accepted logins at this one: who logged in
    // before whom, which a newcomer's login burst needs (client ids are not in login order).
    uint64_t mLoginSerial = 0;
    // Not 0 while a credential check of this client runs away from the network thread: the
    // session's mark of that check, which its answer must bring back.
    uint64_t mCheckSerial = 0;
};
