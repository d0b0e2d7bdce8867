#pragma once

class CLogger;
class CSession;

// What the session and the transport need of the application object: its logger and its session.
// The application implements it and outlives the session and every connection, which hold it by
// plain pointer or reference. Called on the main thread during start-up and on the network thread
// afterwards. Tests implement it with a logger of their own, so that a session runs without a
// server process.
class IServerApplication
{
public:
    virtual CLogger& getLogger() = 0;
    virtual CSession* getSession() = 0;

protected:
    ~IServerApplication() = default;
};
