// What a login costs the password-file authenticator, per hash method, and whether an unknown
// user costs what a known one does (its time must not tell which users exist). Compare the rows
// of one run as ratios.

#include "core/CLogger.h"
#include "core/CRefPtr.h"
#include "session/CPasswordFileAuthenticator.h"
#include "session/CPasswordHash.h"
#include "session/IServerApplication.h"

#include <Poco/Logger.h>
#include <Poco/Util/LayeredConfiguration.h>
#include <Poco/Util/MapConfiguration.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

namespace
{
class CBenchApplication final : public IServerApplication
{
public:
    CLogger& getLogger() override { return mLogger; }
    CSession* getSession() override { return nullptr; }

private:
    CLogger mLogger{Poco::Logger::get("bench")};
};

struct CMethod
{
    const char* mPrefix;
    unsigned long mCount;
};
// The tool's yescrypt, bcrypt and sha512-crypt at their default costs.
constexpr CMethod kMethods[] = {{"$y$", 0}, {"$2b$", 0}, {"$6$", 0}};

// user: 0 the right password, 1 a wrong one, 2 an unknown user.
void login(benchmark::State& state)
{
    const CMethod& method = kMethods[state.range(0)];
    const std::string path = "/tmp/zandrel-bench-passwords-" + std::to_string(getpid());
    std::ofstream(path) << "alice:" << CPasswordHash::make("right", method.mPrefix, method.mCount) << "\n";
    CBenchApplication application;
    Poco::AutoPtr<Poco::Util::MapConfiguration> settings(new Poco::Util::MapConfiguration);
    settings->setString("Zandrel.authenticator.passwordFile", path);
    Poco::AutoPtr<Poco::Util::LayeredConfiguration> config(new Poco::Util::LayeredConfiguration);
    config->add(settings);
    CRefPtr<CPasswordFileAuthenticator> authenticator(
        new CPasswordFileAuthenticator(application, *config, "Zandrel.authenticator"));
    std::remove(path.c_str());

    const std::string user = state.range(1) == 2 ? "mallory" : "alice";
    const std::string password = state.range(1) == 0 ? "right" : "wrong";
    for (auto _ : state)
    {
        bool accepted = false;
        std::string name;
        std::string avatar;
        authenticator->authenticate(user, password, "", accepted, name, avatar);
        benchmark::DoNotOptimize(accepted);
    }
    state.SetLabel(std::string(method.mPrefix) + (state.range(1) == 0 ? " right" : state.range(1) == 1 ? " wrong" : " unknown user"));
}
BENCHMARK(login)->ArgsProduct({{0, 1, 2}, {0, 1, 2}})->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
}  // namespace

BENCHMARK_MAIN();
