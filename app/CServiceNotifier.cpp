#include "app/CServiceNotifier.h"

#include <systemd/sd-daemon.h>

void CServiceNotifier::ready()
{
    // NOTIFY_SOCKET stays set (0): STOPPING=1 goes through it later.
    sd_notify(0, "READY=1");
}

void CServiceNotifier::stopping()
{
    sd_notify(0, "STOPPING=1");
}
