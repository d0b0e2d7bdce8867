#include "app/StartStopMessageWriter.h"

#include "app/CMySocketReactor.h"
#include "app/CServiceNotifier.h"
#include "app/ZandrelServerApp.h"
#include "core/CLogger.h"

StartStopMessageWriter::StartStopMessageWriter(ZandrelServerApp& application, CMySocketReactor& reactor)
    : mApplication(application), mReactor(reactor)
{
}

void StartStopMessageWriter::run()
{
    CLogger& logger = mApplication.getLogger();
    logger.information("Zandrel Server: ready for requests...");
    logger.information("");
    // The listening socket accepts from here on: connections that came meanwhile wait in its
    // queue for the loop's first pass.
    CServiceNotifier::ready();
    mReactor.run();
    logger.information("Zandrel Server: terminating.");
}
