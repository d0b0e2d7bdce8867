// zandrel-storage-rate: how many distinct changes per second the write-behind storage gets into
// its back end (the database or the files), in this process, without the network.
//
// It loads what the scene already holds (and says how long that took), then offers changes of
// SFInt32 fields at each of the given rates for a few seconds: every change a new value, the
// fields spread over the given number of nodes (one table or directory each). For each rate it
// reports the changes stored per second while the load lasted, how long the storage took to
// catch up after it stopped, and the CPU seconds per 1,000 stored changes of this process and,
// when given its pid, of the database server. --batch=1 hands the back end one change at a
// time, as a storage without batches would. It measures only; it exits with 0 whenever the
// run could be carried out.

#include "storage/CDataBaseStateStorage.h"
#include "storage/CFileStateStorage.h"
#include "storage/CWriteBehindStorage.h"
#include "tests/storage/StorageTestSupport.h"

#include <Poco/AutoPtr.h>
#include <Poco/ConsoleChannel.h>
#include <Poco/Logger.h>
#include <Poco/Util/MapConfiguration.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

const char* const kHelp =
    "usage: zandrel-storage-rate [OPTIONS]\n"
    "  --system=S        DataBase (default) or SimpleFileSystem\n"
    "  --dsn=NAME        ODBC data source (default ZandrelTest); --user=, --password= its login\n"
    "                    (default the test database's)\n"
    "  --directory=DIR   the file storage's directory (default /tmp/zandrel-storage-rate)\n"
    "  --scene=NAME      the scene the rows or files belong to (default StorageRate)\n"
    "  --fields=N        fields changed, in turn (default 10000)\n"
    "  --nodes=N         nodes they belong to: tables or directories (default 100)\n"
    "  --rates=R,R,...   changes offered per second, one step each (default 2000,5000,10000,20000,40000)\n"
    "  --seconds=S       how long each step offers changes (default 5)\n"
    "  --batch=N         the most changes handed to the back end at once (default: the storage's)\n"
    "  --db-pid=PID      the database server's process, for its CPU time\n"
    "  --burst=N         after the steps: N changes at once, then the drain of an orderly stop,\n"
    "                    timed, with what it stored\n";

// mBatch 0 keeps the storage's own batch limit, mDbPid 0 leaves the database CPU column at 0, and
// mBurst 0 skips the burst.
struct Options
{
    std::string mSystem = "DataBase";
    std::string mDsn = "ZandrelTest";
    std::string mUser = "zandrel_test";
    std::string mPassword = "zandrel-test-pw";
    std::string mDirectory = "/tmp/zandrel-storage-rate";
    std::string mScene = "StorageRate";
    int mFields = 10000;
    int mNodes = 100;
    std::vector<int> mRates{2000, 5000, 10000, 20000, 40000};
    int mSeconds = 5;
    int mBatch = 0;
    int mDbPid = 0;
    int mBurst = 0;
};

bool parse(int argc, char** argv, Options& options)
{
    const std::pair<const char*, std::string*> texts[] = {
        {"--system=", &options.mSystem},       {"--dsn=", &options.mDsn},     {"--user=", &options.mUser},
        {"--password=", &options.mPassword}, {"--directory=", &options.mDirectory}, {"--scene=", &options.mScene}};
    const std::pair<const char*, int*> numbers[] = {{"--fields=", &options.mFields}, {"--nodes=", &options.mNodes},
                                                    {"--seconds=", &options.mSeconds}, {"--batch=", &options.mBatch},
                                                    {"--burst=", &options.mBurst},     {"--db-pid=", &options.mDbPid}};
    // Each argument is matched by prefix: first the text options, then the numbers, then --rates.
    // An argument that matches none makes parse fail, and main then prints the help and returns 2.
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        // rfind(name, 0) == 0 is true only when arg starts with name.
        const auto starts = [&arg](const char* name) { return arg.rfind(name, 0) == 0; };
        bool known = false;
        // The assignment inside the condition sets known on the first match, so later entries are
        // skipped even if they share a prefix.
        for (const auto& [name, target] : texts)
            if (!known && (known = starts(name)))
                *target = arg.substr(std::strlen(name));
        for (const auto& [name, target] : numbers)
            if (!known && (known = starts(name)))
                *target = std::atoi(arg.c_str() + std::strlen(name));
        if (!known && starts("--rates="))
        {
            known = true;
            options.mRates.clear();
            std::stringstream list(arg.substr(std::strlen("--rates=")));
            // atoi turns an entry that is not a number into rate 0. A step with rate 0 offers
            // nothing for its seconds. "--rates=" with nothing after it leaves the list empty,
            // which the check below rejects.
            for (std::string rate; std::getline(list, rate, ',');)
                options.mRates.push_back(std::atoi(rate.c_str()));
        }
        if (!known)
            return false;
    }
    return options.mFields > 0 && options.mNodes > 0 && options.mSeconds > 0 && !options.mRates.empty();
}

double processCpuSeconds()
{
    rusage usage{};
    // RUSAGE_SELF counts every thread of the process, so any storage threads it runs are included.
    // The sum covers user and system time.
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// User and system time of another process, from /proc; 0 when it cannot be read.
double otherCpuSeconds(int pid)
{
    if (pid <= 0)
        return 0;
    // A stat file that cannot be read gives empty text, no ')' is found, and the result is 0.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name in parentheses may contain spaces, so fields are counted from after the
    // last ')'. close + 2 skips ") ", and the first field read is field 3.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    // Fields 14 and 15 are user and system time in clock ticks. For example, 250 + 50 ticks at 100
    // ticks a second give 3.0 s.
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15)
            ticks += std::atof(field.c_str());
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parse(argc, argv, options))
    {
        std::cerr << kHelp;
        return 2;
    }
    Poco::Logger& logger = Poco::Logger::get("StorageRate");
    logger.setChannel(new Poco::ConsoleChannel);
    // Only warnings and worse reach the console, so the storage's routine messages do not mix with
    // the table.
    logger.setLevel(Poco::Message::PRIO_WARNING);
    CLogger log(logger);

    const std::string prefix = "Zandrel.StateStore.Params";
    Poco::AutoPtr<Poco::Util::MapConfiguration> config(new Poco::Util::MapConfiguration);
    CRefPtr<CStorageBackEnd> backEnd;
    if (options.mSystem == "DataBase")
    {
        config->setString(prefix + ".DSN", options.mDsn);
        config->setString(prefix + ".User", options.mUser);
        config->setString(prefix + ".PassWd", options.mPassword);
        config->setString(prefix + ".DbSystem", "MariaDB");
        config->setString(prefix + ".Location", "127.0.0.1");
        // The database back end reads its login from MapConfiguration keys under prefix, with the
        // system and location fixed as set above.
        backEnd = new CDataBaseStateStorage(log, *config, prefix, options.mScene);
    }
    else
    {
        // The file back end takes its directory from the ".dbsystem" key under the same prefix.
        config->setString(prefix + ".dbsystem", options.mDirectory);
        backEnd = new CFileStateStorage(*config, prefix, options.mScene);
    }
    CWriteBehindStorage::Timing timing;
    // The batch limit is overridden only when --batch was given above 0. --batch=1 hands over one
    // change at a time.
    if (options.mBatch > 0)
        timing.mBatchLimit = static_cast<std::size_t>(options.mBatch);
    CRefPtr<CWriteBehindStorage> storage(new CWriteBehindStorage(backEnd, logger, timing));

    const Clock::time_point loadStart = Clock::now();
    CStateStorage::StoredState stored;
    // The load is timed before any change is offered, so what the scene held already does not
    // count in the steps.
    storage->loadState(stored);
    std::size_t values = 0;
    for (const auto& stream : stored)
        values += stream.second.size();
    std::printf("loaded %zu stored values in %.3f s\n", values,
                std::chrono::duration<double>(Clock::now() - loadStart).count());

    // Field i belongs to node i % mNodes. With 100 nodes, field0 and field100 both belong to Node0
    // and field101 to Node1. Every field starts at 0.
    std::vector<CRefPtr<CStateVar>> fields;
    for (int i = 0; i < options.mFields; ++i)
        fields.push_back(storagetest::variable("Node" + std::to_string(i % options.mNodes),
                                               "field" + std::to_string(i), storagetest::sfInt32(0)));

    std::printf("%-10s %-12s %-12s %-10s %-16s %-16s\n", "offered/s", "changes", "stored/s", "lag s",
                "cpu ms/1000 own", "cpu ms/1000 db");
    // next and field carry on across steps and the burst: values keep rising so that every change
    // is a new value, and the fields are changed in round-robin order.
    std::int32_t next = 0;
    std::size_t field = 0;
    for (const int rate : options.mRates)
    {
        // Counts and CPU times are taken at the start of each step so that only this step's work
        // is reported.
        const CWriteBehindStorage::Counts before = storage->counts();
        const double ownBefore = processCpuSeconds();
        const double dbBefore = otherCpuSeconds(options.mDbPid);
        const Clock::time_point start = Clock::now();
        const Clock::time_point end = start + std::chrono::seconds(options.mSeconds);
        std::size_t offered = 0;
        for (Clock::time_point now = start; now < end; now = Clock::now())
        {
            // due is how many changes should have been offered by now. At rate 2000 after 0.25 s,
            // due = 500. The inner loop catches up in one go and then sleeps 0.5 ms. If
            // storeVariable is slower than the rate, offered falls short of rate × seconds.
            const auto due = static_cast<std::size_t>(std::chrono::duration<double>(now - start).count() * rate);
            for (; offered < due; ++offered)
            {
                CStateVar& variable = *fields[field];
                field = (field + 1) % fields.size();
                CFieldValue value = storagetest::sfInt32(++next);
                // The new value is assigned before storeVariable, so the storage is handed the
                // variable already holding it.
                variable.assignValue(value);
                storage->storeVariable(&variable);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        // atEnd is taken before the wait below, so stored/s counts only what was stored while the
        // load lasted. seconds runs to the loop's end, which can pass end by one sleep.
        const CWriteBehindStorage::Counts atEnd = storage->counts();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        // The lag is the time from the end of the offer until nothing is waiting. It is polled
        // every millisecond.
        while (storage->counts().mWaiting > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const double lag = std::chrono::duration<double>(Clock::now() - end).count();
        const CWriteBehindStorage::Counts after = storage->counts();
        // The CPU columns divide by everything this step stored, catch-up included. CPU seconds ×
        // 1e6 / stored gives ms per 1,000: 2 s for 20,000 stored gives 100. A step that stored
        // nothing shows 0.
        const double storedTotal = static_cast<double>(after.mStored - before.mStored);
        std::printf("%-10d %-12zu %-12.0f %-10.3f %-16.1f %-16.1f\n", rate, offered,
                    static_cast<double>(atEnd.mStored - before.mStored) / seconds, lag,
                    storedTotal > 0 ? (processCpuSeconds() - ownBefore) * 1e6 / storedTotal : 0.0,
                    storedTotal > 0 ? (otherCpuSeconds(options.mDbPid) - dbBefore) * 1e6 / storedTotal : 0.0);
        std::fflush(stdout);
    }
    if (options.mBurst > 0)
    {
        const Clock::time_point start = Clock::now();
        for (int i = 0; i < options.mBurst; ++i)
        {
            CStateVar& variable = *fields[field];
            field = (field + 1) % fields.size();
            CFieldValue value = storagetest::sfInt32(++next);
            variable.assignValue(value);
            storage->storeVariable(&variable);
        }
        const Clock::time_point offered = Clock::now();
        const std::size_t waiting = storage->counts().mWaiting;
        const CWriteBehindStorage::DrainResult result = storage->drain(std::chrono::seconds(60));
        std::printf("burst: %d changes offered in %.3f s, %zu waited at the stop; drain took %.3f s: %zu stored, "
                    "%zu not stored, %zu failed\n",
                    options.mBurst, std::chrono::duration<double>(offered - start).count(), waiting,
                    std::chrono::duration<double>(Clock::now() - offered).count(), result.mStored, result.mNotStored,
                    result.mFailed);
    }
    // The final drain runs whether or not there was a burst, so changes still queued after the
    // last step are handed on before the tool exits.
    storage->drain();
    return 0;
}
