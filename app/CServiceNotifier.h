#pragma once

// Tells the service manager how the server stands, through sd_notify: READY=1 once the port
// accepts connections, STOPPING=1 when the shutdown begins. Without NOTIFY_SOCKET in the
// environment (the server was not started by systemd as Type=notify) both do nothing.
//
// A failure to send is not an error of the server: systemd then times the start out on its own.
// Any thread; sd_notify keeps no state between calls.
class CServiceNotifier
{
public:
    static void ready();
    static void stopping();
};
