#pragma once

class CLogger;
class CSession;

// What the session and the transport need of the application object: its logger and its session.
// The application implements it; tests implement it with a logger of their own, so that a
// session runs without a server process.
class IServerApplication
{
public:
    virtual CLogger& getLogger() = 0;
    virtual CSession* getSession() = 0;

protected:
    ~IServerApplication() = default;
};
