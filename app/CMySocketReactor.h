#pragma once

#include "app/ZandrelServerApp.h"
#include "transport/CNetworkReactor.h"

// The network thread's socket reactor, carrying a link to the application so that the acceptor
// can hand it to every connection it creates. The reactor's own lines go to the application's
// logger.
//
// The link is set once on the main thread before the acceptor registers and is only read on the
// network thread afterwards, so it needs no lock. The application is not owned.
class CMySocketReactor : public CNetworkReactor
{
public:
    CMySocketReactor() = default;

    void setApplication(ZandrelServerApp* application)
    {
        mApplication = application;
        setLogSource(application);
    }
    ZandrelServerApp* getApplication() const { return mApplication; }

private:
    ZandrelServerApp* mApplication = nullptr;
};
