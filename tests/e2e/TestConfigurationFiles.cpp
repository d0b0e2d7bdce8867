// Which files beside the executable the server takes its configuration from.

#include "tests/e2e/CServerProcess.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace
{

// Each file names an authenticator that does not exist: read, it stops the start-up with exit
// code 78; ignored, the server starts on the properties file beside it.
TEST(ConfigurationFiles, IniAndXmlAreReadAndJsonIsNot)
{
    struct Case
    {
        const char* extension;
        const char* text;
        bool read;
    };
    const Case cases[] = {
        {"ini", "[Zandrel]\nauthenticator.name = Bogus\n", true},
        {"xml", "<config><Zandrel><authenticator><name>Bogus</name></authenticator></Zandrel></config>", true},
        {"json", "{\"Zandrel\": {\"authenticator\": {\"name\": \"Bogus\"}}}", false},
    };
    for (const Case& c : cases)
    {
        CServerProcess server(CServerProcess::loopbackConfig());
        std::ofstream(server.directory() + "/zandrel-server." + c.extension) << c.text;
        if (c.read)
        {
            server.start();
            EXPECT_EQ(78, server.waitForExit()) << c.extension << "\n" << server.rawLog();
        }
        else
        {
            EXPECT_TRUE(server.startAndWaitReady()) << c.extension << "\n" << server.rawLog();
            EXPECT_EQ(0, server.interrupt());
        }
    }
}

}  // namespace
