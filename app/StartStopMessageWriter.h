#pragma once

#include <Poco/Runnable.h>

class CMySocketReactor;
class ZandrelServerApp;

// The network thread's body: announces readiness (in the log and to the service manager), runs the reactor loop until the main thread
// stops it (the reactor then sends every connection its shutdown notice) and announces the end.
// Neither the application nor the reactor is owned; both outlive the thread.
class StartStopMessageWriter : public Poco::Runnable
{
public:
    StartStopMessageWriter(ZandrelServerApp& application, CMySocketReactor& reactor);

    void run() override;

private:
    ZandrelServerApp& mApplication;
    CMySocketReactor& mReactor;
};
