// The database storage against a throwaway MariaDB server (CTest fixture "zandrel_mariadb").

#include "storage/CDataBaseStateStorage.h"

#include "tests/storage/CTestDataBase.h"
#include "tests/storage/StorageTestSupport.h"

#include <Poco/AutoPtr.h>
#include <Poco/Util/MapConfiguration.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <thread>

using namespace storagetest;
using namespace std::chrono_literals;

namespace
{

// The storage is given this same prefix and reads DSN, User, PassWd, DbSystem and Location beneath
// it.
const char* const kPrefix = "Zandrel.StateStore.Params";

// Members are built in declaration order. mDb's constructor, which throws when no server is
// running, therefore runs before the logger and the configuration are made.
class DataBaseStorageTest : public ::testing::Test
{
protected:
    // Copies the test server's keys, so each test starts from a complete, working configuration
    // that setKey can then break or change.
    DataBaseStorageTest() : mConfig(new Poco::Util::MapConfiguration)
    {
        for (const auto& [key, value] : mDb.storageKeys())
            mConfig->setString(std::string(kPrefix) + "." + key, value);
    }

    void SetUp() override
    {
        // Dropping the tw_ databases restarts numbering at 0, which expected names such as
        // tw_default_0 and tw_box_0 rely on.
        mDb.dropStorageDatabases();
        // Each test connects afresh, as a new server process would.
        CDataBaseStateStorage::resetSharedConnection();
    }

    void TearDown() override
    {
        // The reset keeps a session opened with this test's keys from reaching the next test. The
        // recorded log is printed only when the test failed.
        CDataBaseStateStorage::resetSharedConnection();
        if (HasFailure())
            for (const std::string& line : mLog.lines())
                std::cerr << "log: " << line << "\n";
    }

    void setKey(const std::string& key, const std::string& value)
    {
        mConfig->setString(std::string(kPrefix) + "." + key, value);
    }

    // Builds a new storage on the current mConfig each time. The scene "Default" becomes
    // tw_default_0. Construction may throw, which the parameter and password tests check.
    CRefPtr<CDataBaseStateStorage> storage(const std::string& scene = "Default")
    {
        return CRefPtr<CDataBaseStateStorage>(new CDataBaseStateStorage(mLog.logger(), *mConfig, kPrefix, scene));
    }
    // A storage as the next start of the server makes it: a new connection.
    CRefPtr<CDataBaseStateStorage> restarted()
    {
        // Without the reset, the new storage would reuse the open session and skip the connect
        // steps that a real restart runs.
        CDataBaseStateStorage::resetSharedConnection();
        return storage();
    }

    // ASSERT_FALSE in a void helper returns only from the helper. A null variable therefore skips
    // this store, while the calling test goes on and its later expectations report the gap.
    static void store(CStateStorage& target, const std::string& stream, const std::string& name, CFieldValue value)
    {
        CRefPtr<CStateVar> v = variable(stream, name, std::move(value));
        ASSERT_FALSE(v.isNull());
        target.storeVariable(v.get());
    }

    // Variable, Tiny_Value and Large_Value of every row, values in hex.
    std::vector<std::string> tableRows(const std::string& table)
    {
        // Always reads the Default scene's database. HEX turns the BLOB columns into upper-case
        // text, and ORDER BY Variable makes the row order fixed for comparison.
        return mDb.rows("SELECT Variable, HEX(Tiny_Value), HEX(Large_Value) FROM tw_default_0." + table +
                            " ORDER BY Variable",
                        3);
    }

    std::vector<std::string> logSince(std::size_t from) const
    {
        const std::vector<std::string> lines = mLog.lines();
        // from must not exceed the current number of lines. Tests take it from mLog.lines().size()
        // before acting, and lines are only ever appended.
        return std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end());
    }

    bool logged(const std::string& prefix) const
    {
        const std::vector<std::string> lines = mLog.lines();
        // rfind with position 0 matches only at the start. Since every line begins with its
        // priority letter, logged("W") finds any warning.
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
    }

    CTestDataBase mDb;
    CRecordingLogger mLog;
    Poco::AutoPtr<Poco::Util::MapConfiguration> mConfig;
};

// Returns the text of a std::exception that action throws, or a marker when nothing is thrown, so
// one EXPECT_EQ covers both outcomes. Exceptions of other types pass through.
std::string wholeMessage(const std::function<void()>& action)
{
    try
    {
        action();
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    return "(nothing thrown)";
}

// Key changes applied on top of the complete configuration; an empty value stands for a blank key.
struct IncompleteCase
{
    const char* name;
    std::vector<std::pair<std::string, std::string>> changes;
};

// gtest prints only the case's name for this parameter.
void PrintTo(const IncompleteCase& c, std::ostream* os)
{
    *os << c.name;
}

class IncompleteParametersTest : public DataBaseStorageTest, public ::testing::WithParamInterface<IncompleteCase>
{
};

TEST_P(IncompleteParametersTest, AreRefusedBeforeAnythingHappens)
{
    // NeitherDsnNorSystem blanks both keys. A later test shows that blanking only DbSystem, with
    // the DSN set, is accepted.
    for (const auto& [key, value] : GetParam().changes)
        setKey(key, value);
    EXPECT_EQ("Data base parameters are incompletely specified.", wholeMessage([&] { storage(); }));
    // An empty log shows the refusal comes before the storage logs anything, even its system line.
    EXPECT_TRUE(mLog.lines().empty());
}

INSTANTIATE_TEST_SUITE_P(Keys, IncompleteParametersTest,
                         ::testing::Values(IncompleteCase{"NoUser", {{"User", ""}}},
                                           IncompleteCase{"NoLocation", {{"Location", ""}}},
                                           IncompleteCase{"NeitherDsnNorSystem", {{"DSN", ""}, {"DbSystem", ""}}}),
                         [](const ::testing::TestParamInfo<IncompleteCase>& param) {
                             return std::string(param.param.name);
                         });

TEST_F(DataBaseStorageTest, AnEmptyServerGetsTheCatalogueAndTheSceneDatabase)
{
    CRefPtr<CDataBaseStateStorage> s = storage();
    // Construction on an empty server logs exactly these two information lines, in this order. The
    // name shown is the DSN that dsn() returns.
    EXPECT_EQ((std::vector<std::string>{"I Zandrel Server: Using for storage MariaDB",
                                        "I Zandrel Server: Connected to ZandrelTest"}),
              mLog.lines());
    EXPECT_EQ("tw_default_0", s->getCurrentDatabase());
    // Both the catalogue database tw_config and the scene's own database are created.
    EXPECT_EQ((std::vector<std::string>{"tw_config", "tw_default_0"}), mDb.column("SHOW DATABASES LIKE 'tw\\_%'"));
    EXPECT_EQ((std::vector<std::string>{"tw_default_0|Default"}),
              mDb.rows("SELECT DataBaseName, SceneName FROM tw_config.databases", 2));
    // A new scene database holds only the event stream table until a variable is stored.
    EXPECT_EQ((std::vector<std::string>{"eventstreamtable"}), mDb.column("SHOW TABLES FROM tw_default_0"));

    // The next start finds it again and creates nothing.
    s = restarted();
    EXPECT_EQ("tw_default_0", s->getCurrentDatabase());
    // A single catalogue row after the restart shows that the existing scene database was found by
    // its scene name rather than made again.
    EXPECT_EQ(1u, mDb.column("SELECT DataBaseName FROM tw_config.databases").size());

    // Another scene is numbered after the databases listed.
    s = storage("My Scene!");
    // The number 1 follows the one listed database, and "My Scene!" is cleaned to myscene. The
    // catalogue keeps the scene name as given.
    EXPECT_EQ("tw_myscene_1", s->getCurrentDatabase());
    EXPECT_EQ((std::vector<std::string>{"tw_default_0|Default", "tw_myscene_1|My Scene!"}),
              mDb.rows("SELECT DataBaseName, SceneName FROM tw_config.databases ORDER BY DataBaseName", 2));
    EXPECT_FALSE(logged("W"));
}

TEST_F(DataBaseStorageTest, AnUnlistedDatabaseOfTheGeneratedNameIsPassedOver)
{
    // A database with the generated name but no catalogue row still takes that number, so the
    // storage moves on to 1 without a warning.
    mDb.run("CREATE DATABASE tw_default_0");
    CRefPtr<CDataBaseStateStorage> s = storage();
    EXPECT_EQ("tw_default_1", s->getCurrentDatabase());
    EXPECT_FALSE(logged("W"));
}

TEST_F(DataBaseStorageTest, VariablesAreRowsThatTheNextStartLoads)
{
    CRefPtr<CDataBaseStateStorage> s = storage();
    store(*s, "Box", "translation", sfVec3f(1, 2, 3));
    // The first store of a stream creates its table, named from the cleaned stream name and a
    // number, and registers it in eventstreamtable.
    EXPECT_EQ((std::vector<std::string>{"tw_box_0|Box"}),
              mDb.rows("SELECT TableName, EventStreamName FROM tw_default_0.eventstreamtable", 2));
    // A single-value type fills Tiny_Value and leaves Large_Value NULL. The bytes are compared as
    // the upper-case hex of the storage's encoding.
    EXPECT_EQ((std::vector<std::string>{"translation|1D0000803F0000004000004040|NULL"}), tableRows("tw_box_0"));

    store(*s, "Box", "translation", sfVec3f(4, 5, 6));
    store(*s, "Box", "names", mfString({"a", "bc"}));
    // A variable whose value became multi-value moves to the other column.
    store(*s, "Box", "count", sfInt32(1));
    // count is stored again as a multi-value type. Its row below shows Tiny_Value emptied to NULL
    // and the value in Large_Value.
    store(*s, "Box", "count", mfInt32({1, 2}));
    store(*s, "Door-1.Left", "open", raw(tDataType::SFBool, 1, "01"));
    EXPECT_EQ((std::vector<std::string>{"count|NULL|0E020000000100000002000000", "names|NULL|14020000006100626300",
                                        "translation|1D000080400000A0400000C040|NULL"}),
              tableRows("tw_box_0"));
    // The second stream's table gets number 1. Numbers count on across all streams of the scene,
    // not per name.
    EXPECT_EQ((std::vector<std::string>{"open|0101|NULL"}), tableRows("tw_door1left_1"));
    EXPECT_FALSE(logged("W"));

    s = restarted();
    CStateStorage::StoredState loaded;
    s->loadState(loaded);
    // Loaded state is keyed by the original stream names, which is how "Door-1.Left" comes back
    // rather than its table name.
    ASSERT_EQ(2u, loaded.size());
    const CStateStorage::VariableValues& box = loaded["Box"];
    ASSERT_EQ(3u, box.size());
    EXPECT_EQ(describe(mfInt32({1, 2})), describe(box.at("count")));
    EXPECT_EQ(describe(mfString({"a", "bc"})), describe(box.at("names")));
    EXPECT_EQ(describe(sfVec3f(4, 5, 6)), describe(box.at("translation")));
    EXPECT_EQ(describe(raw(tDataType::SFBool, 1, "01")), describe(loaded["Door-1.Left"].at("open")));

    // After the restart the rows are updated, not inserted twice.
    store(*s, "Box", "translation", sfVec3f(7, 8, 9));
    // back() is the translation row because ORDER BY Variable sorts it after count and names.
    EXPECT_EQ("translation|1D0000E0400000004100001041|NULL", tableRows("tw_box_0").back());
    EXPECT_FALSE(logged("W"));
}

TEST_F(DataBaseStorageTest, ValuesUpToTheColumnSizesRoundTrip)
{
    CRefPtr<CDataBaseStateStorage> s = storage();
    // 5009 bytes need the BLOB column, and 255 bytes is the most Tiny_Value takes, as the next
    // test's message states.
    const CFieldValue longList = mfString(std::vector<std::string>(1000, "abcd"));  // 5009 bytes stored
    const CFieldValue longestTiny = sfString(std::string(253, 'x'));               // 255 bytes stored
    store(*s, "Board", "lines", longList);
    store(*s, "Board", "title", longestTiny);

    s = restarted();
    CStateStorage::StoredState loaded;
    s->loadState(loaded);
    EXPECT_EQ(describe(longList), describe(loaded["Board"].at("lines")));
    EXPECT_EQ(describe(longestTiny), describe(loaded["Board"].at("title")));
}

TEST_F(DataBaseStorageTest, AValueTooLargeForItsColumnIsNotStoredAndKeepsTheOldOne)
{
    CRefPtr<CDataBaseStateStorage> s = storage();
    store(*s, "Board", "title", sfString("short"));
    const std::size_t before = mLog.lines().size();
    // 254 characters take 256 bytes, one past Tiny_Value's 255. The limit therefore lies between
    // this string and the 253 characters of the previous test.
    store(*s, "Board", "title", sfString(std::string(254, 'x')));
    // One string of 70000 characters takes 70006 bytes, above Large_Value's 65535, so it is
    // refused too.
    store(*s, "Board", "lines", mfString({std::string(70000, 'y')}));
    EXPECT_EQ((std::vector<std::string>{"W Cannot store title of Board: its value takes 256 bytes, Tiny_Value holds 255.",
                                        "W Cannot store lines of Board: its value takes 70006 bytes, Large_Value holds "
                                        "65535."}),
              logSince(before));
    // The refused update left the earlier short value in place, and no lines row was created.
    EXPECT_EQ((std::vector<std::string>{"title|1373686F727400|NULL"}), tableRows("tw_board_0"));
}

TEST_F(DataBaseStorageTest, AnEmptyLargeValueReadsTheTinyValue)
{
    CRefPtr<CDataBaseStateStorage> s = storage();
    store(*s, "Box", "size", sfInt32(5));
    // An empty string in Large_Value, rather than NULL, must still let the loader fall back to
    // Tiny_Value.
    mDb.run("UPDATE tw_default_0.tw_box_0 SET Large_Value = '' WHERE Variable = 'size'");
    s = restarted();
    CStateStorage::StoredState loaded;
    s->loadState(loaded);
    EXPECT_EQ(describe(sfInt32(5)), describe(loaded["Box"].at("size")));
}

TEST_F(DataBaseStorageTest, ARefusedTypeIsLoggedAtStoreAndThrowsAtLoad)
{
    CRefPtr<CDataBaseStateStorage> s = storage();
    // SFImage has a variable class, since the helper's result is not null, but no stored form, so
    // storing it only logs a warning.
    CRefPtr<CStateVar> image = variable("Poster", "image", raw(tDataType::SFImage, 1, "01"));
    ASSERT_FALSE(image.isNull());
    s->storeVariable(image.get());
    EXPECT_EQ("W Cannot store image of Poster: its type has no stored form.", mLog.lines().back());
    // The stream's table exists although the value was refused, which the REPLACE INTO below
    // relies on.
    EXPECT_TRUE(tableRows("tw_poster_0").empty());

    // A stored value that cannot be decoded ends the loading.
    for (const char* stored : {"2301", "0E0200000001000000", ""})
    {
        // Each text goes straight into Tiny_Value, past the storage, and X'' gives a zero-length
        // value. loadState must throw for each one rather than skip the variable.
        mDb.run(std::string("REPLACE INTO tw_default_0.tw_poster_0 (Variable, Tiny_Value) VALUES ('image', X'") +
                stored + "')");
        // A new storage for each pass, so each written value is read by a fresh load.
        s = restarted();
        CStateStorage::StoredState loaded;
        EXPECT_THROW(s->loadState(loaded), std::exception) << stored;
    }
}

TEST_F(DataBaseStorageTest, ATableWithoutStreamIsSkippedAndItsNameNotReused)
{
    storage();
    // The columns match what the storage creates, but no eventstreamtable row names this table.
    mDb.run("CREATE TABLE tw_default_0.tw_box_0 (Variable VARCHAR(255) CHARACTER SET utf8 COLLATE utf8_bin UNIQUE, "
            "Tiny_Value TINYBLOB, Large_Value BLOB, KEY (Variable))");
    mDb.run("INSERT INTO tw_default_0.tw_box_0 (Variable, Tiny_Value) VALUES ('stray', X'FF')");

    CRefPtr<CDataBaseStateStorage> s = restarted();
    CStateStorage::StoredState loaded;
    s->loadState(loaded);
    EXPECT_TRUE(loaded.empty());
    // An unregistered table is reported and its rows are not loaded, so state cannot enter through
    // a stray table.
    EXPECT_TRUE(logged("W Zandrel Server: Table tw_box_0 belongs to no event stream; its values are not loaded."));

    store(*s, "Box", "size", sfInt32(1));
    // The Box stream's new table skips the taken name tw_box_0 and gets number 1.
    EXPECT_EQ((std::vector<std::string>{"tw_box_1|Box"}),
              mDb.rows("SELECT TableName, EventStreamName FROM tw_default_0.eventstreamtable", 2));
    EXPECT_EQ((std::vector<std::string>{"size|0D01000000|NULL"}), tableRows("tw_box_1"));
}

TEST_F(DataBaseStorageTest, NamesFromClientsReachTheServerOnlyAsValues)
{
    CRefPtr<CDataBaseStateStorage> s = storage();
    // The last one is cut to the server's 64 characters.
    const std::string longName(100, 'n');
    // The stream names include a backquote followed by a statement, a multi-byte letter, a tilde
    // that needs backquotes, a single quote, and a name past the identifier limit.
    const std::vector<std::string> streams{"x`; DROP DATABASE tw_config; --", "Caf\xC3\xA9", "a~b", "it's", longName};
    for (const std::string& stream : streams)
        store(*s, stream, "it's \"quoted\"", sfInt32(3));
    // Numbers follow the store order, 0 to 4, while ORDER BY TableName sorts the rows otherwise.
    // Each stream name comes back unchanged as a stored value.
    EXPECT_EQ((std::vector<std::string>{"tw_a~b_2|a~b", "tw_caf_1|Caf\xC3\xA9", "tw_its_3|it's",
                                        "tw_" + std::string(59, 'n') + "_4|" + longName,
                                        "tw_xdropdatabasetwconfig_0|x`; DROP DATABASE tw_config; --"}),
              mDb.rows("SELECT TableName, EventStreamName FROM tw_default_0.eventstreamtable ORDER BY TableName", 2));
    EXPECT_FALSE(logged("W"));
    EXPECT_FALSE(logged("F"));

    s = restarted();
    CStateStorage::StoredState loaded;
    s->loadState(loaded);
    ASSERT_EQ(streams.size(), loaded.size());
    for (const std::string& stream : streams)
        EXPECT_EQ(describe(sfInt32(3)), describe(loaded[stream].at("it's \"quoted\""))) << stream;
}

TEST_F(DataBaseStorageTest, FailuresAfterStartUpAreLoggedAndTheStorageGoesOn)
{
    CRefPtr<CDataBaseStateStorage> s = storage();
    store(*s, "Box", "size", sfInt32(1));
    // Dropping the scene database under the storage makes its later statements fail while the
    // connection stays up.
    mDb.run("DROP DATABASE tw_default_0");

    const std::size_t before = mLog.lines().size();
    store(*s, "Box", "size", sfInt32(2));
    store(*s, "Lamp", "on", raw(tDataType::SFBool, 1, "01"));
    // The statement's line gives the reason, the next one the names.
    const std::vector<std::string> lines = logSince(before);
    // The existing stream fails at its upsert with two lines. The new stream fails at creating its
    // table with three. Neither store throws.
    ASSERT_EQ(5u, lines.size());
    EXPECT_EQ(0u, lines[0].rfind("W Syntax ERROR: ODBC Error: ", 0)) << lines[0];
    EXPECT_EQ("W Cannot store size of Box: the database refused the statement.", lines[1]);
    EXPECT_EQ(0u, lines[2].rfind("W Syntax ERROR: ODBC Error: ", 0)) << lines[2];
    EXPECT_EQ("F Cannot create Table Lamp", lines[3]);
    EXPECT_EQ("W Cannot store on of Lamp: the table of its event stream cannot be created.", lines[4]);
}

// The changes of one batch, with their names and values kept alive.
class CBatch
{
public:
    using tStoreResult = CStorageBackEnd::tStoreResult;

    // Items are held by unique_ptr so their addresses stay fixed as mItems grows; the changes
    // built in store point into them.
    CBatch& add(const std::string& stream, const std::string& name, CFieldValue value)
    {
        mItems.push_back(std::make_unique<CItem>(CItem{stream, name, std::move(value)}));
        return *this;
    }
    // Stores every change in one batch; the names of those that failed for good, in the order
    // they were reported.
    std::vector<std::string> store(CStorageBackEnd& backEnd)
    {
        // Rebuilt on every call from default CChange values, which clears mDone and mResult. A
        // batch can therefore be stored again after a lost connection.
        mChanges.assign(mItems.size(), CStorageBackEnd::CChange());
        for (std::size_t i = 0; i < mItems.size(); ++i)
        {
            mChanges[i].mStream = &mItems[i]->mStream;
            mChanges[i].mName = &mItems[i]->mName;
            mChanges[i].mValue = &mItems[i]->mValue;
        }
        std::vector<std::string> failed;
        // The callback runs for each change that failed for good. The backend records mDone and
        // mResult in mChanges, which results reads.
        backEnd.storeValues(mChanges, [&](CStorageBackEnd::CChange& c) { failed.push_back(*c.mName); });
        return failed;
    }
    std::vector<tStoreResult> results() const
    {
        std::vector<tStoreResult> results;
        for (const CStorageBackEnd::CChange& change : mChanges)
            results.push_back(change.mDone ? change.mResult : tStoreResult::NotStored);
        return results;
    }

private:
    struct CItem
    {
        std::string mStream;
        std::string mName;
        CFieldValue mValue;
    };
    std::vector<std::unique_ptr<CItem>> mItems;
    std::vector<CStorageBackEnd::CChange> mChanges;
};

// Every kind of row a single store makes or changes, once one store at a time and once as a
// batch: the tables must come out the same.
TEST_F(DataBaseStorageTest, ABatchStoresExactlyWhatSingleStoresWould)
{
    using tPut = std::function<void(const std::string&, const std::string&, CFieldValue)>;
    // fill writes both columns across two streams. change then updates a row, empties a list,
    // switches a variable to the other column, adds a row and a stream, and uses a 255-character
    // name, the longest that VARCHAR(255) takes.
    const std::function<void(const tPut&)> fill = [&](const tPut& put) {
        put("Box", "size", sfInt32(1));
        put("Box", "names", mfString({"a", "b"}));
        put("Box", "kind", sfInt32(5));
        put("Lamp", "on", raw(tDataType::SFBool, 1, "01"));
    };
    const std::function<void(const tPut&)> change = [&](const tPut& put) {
        put("Box", "size", sfInt32(2));
        put("Box", "names", mfString({}));
        // From a single to a multi-value type: the other column empties.
        put("Box", "kind", mfString({"x"}));
        put("Box", "new", sfInt32(3));
        put("Door", "open", raw(tDataType::SFBool, 1, "00"));
        put("Lamp", std::string(255, 'l'), sfInt32(4));
    };
    // Tables are numbered in creation order: Box 0, Lamp 1, Door 2. Both runs create them in that
    // order.
    const auto everything = [&] {
        return std::vector<std::vector<std::string>>{tableRows("tw_box_0"), tableRows("tw_lamp_1"),
                                                     tableRows("tw_door_2")};
    };

    CRefPtr<CDataBaseStateStorage> s = storage();
    const auto single = [&](const std::string& stream, const std::string& name, CFieldValue value) {
        store(*s, stream, name, std::move(value));
    };
    fill(single);
    change(single);
    const auto singly = everything();
    // size, names, kind and new make four rows, which guards against comparing two empty results.
    ASSERT_EQ(4u, singly[0].size());

    // Dropping the databases and restarting gives the batch run the same empty server and
    // numbering.
    mDb.dropStorageDatabases();
    s = restarted();
    for (const auto& round : {fill, change})
    {
        CBatch batch;
        round([&](const std::string& stream, const std::string& name, CFieldValue value) {
            batch.add(stream, name, std::move(value));
        });
        // Each round is one batch; no change may reach the failure callback, and every result must
        // be Stored.
        EXPECT_TRUE(batch.store(*s).empty());
        for (const CBatch::tStoreResult result : batch.results())
            EXPECT_EQ(CBatch::tStoreResult::Stored, result);
    }
    // The whole tables, values included, must equal those made one store at a time.
    EXPECT_EQ(singly, everything());
}

// A name longer than the column is refused by the server itself: only that change fails, with
// the statement's line and the names' line once each.
TEST_F(DataBaseStorageTest, AChangeTheServerRefusesIsDroppedAloneFromItsBatch)
{
    using tStoreResult = CBatch::tStoreResult;
    CRefPtr<CDataBaseStateStorage> s = storage();
    store(*s, "Box", "size", sfInt32(1));
    const std::size_t before = mLog.lines().size();
    CBatch batch;
    // A 256-character name is longer than the VARCHAR(255) Variable column, so the server refuses
    // that row even though its value is valid.
    batch.add("Box", "size", sfInt32(2))
        .add("Box", std::string(256, 'n'), sfInt32(3))
        .add("Lamp", "on", raw(tDataType::SFBool, 1, "01"))
        .add("Box", "names", mfString({"a"}));
    // Only the oversized name comes back through the failure callback.
    EXPECT_EQ(std::vector<std::string>{std::string(256, 'n')}, batch.store(*s));
    EXPECT_EQ((std::vector<tStoreResult>{tStoreResult::Stored, tStoreResult::Failed, tStoreResult::Stored,
                                         tStoreResult::Stored}),
              batch.results());
    const std::vector<std::string> box = tableRows("tw_box_0");
    ASSERT_EQ(2u, box.size());
    // Only the start of the names row is checked.
    EXPECT_EQ(0u, box[0].rfind("names|NULL|", 0)) << box[0];
    EXPECT_EQ("size|0D02000000|NULL", box[1]);
    EXPECT_EQ((std::vector<std::string>{"on|0101|NULL"}), tableRows("tw_lamp_1"));
    const std::vector<std::string> lines = logSince(before);
    ASSERT_EQ(1u, lines.size());
    // The batch adds a single line, the statement's ODBC error.
    EXPECT_EQ(0u, lines[0].rfind("W Syntax ERROR: ODBC Error: ", 0)) << lines[0];
}

// The connection is cut while the batch waits for a row lock in its second table, after its
// first table's rows were written: nothing of the batch stays, and all of it comes back lost,
// to be written whole after reconnecting.
TEST_F(DataBaseStorageTest, ABatchCutOffByALostConnectionComesBackWhole)
{
    using tStoreResult = CBatch::tStoreResult;
    CRefPtr<CDataBaseStateStorage> s = storage();
    store(*s, "Box", "size", sfInt32(1));
    store(*s, "Lamp", "on", raw(tDataType::SFBool, 1, "00"));
    mDb.run("START TRANSACTION");
    // The administrator's open transaction locks the lamp table's rows. The batch's insert into
    // that table then blocks after the box rows were sent.
    mDb.run("SELECT * FROM tw_default_0.tw_lamp_1 FOR UPDATE");

    CBatch batch;
    batch.add("Box", "size", sfInt32(2)).add("Box", "weight", sfInt32(3)).add("Lamp", "on",
                                                                               raw(tDataType::SFBool, 1, "01"));
    // The batch runs on another thread because it blocks on the lock. The test thread stays free
    // to find and kill its connection.
    auto stored = std::async(std::launch::async, [&] { return batch.store(*s); });
    std::vector<std::string> waiting;
    // Polls up to 500 times, sleeping 10 ms after each poll (about five seconds), until the
    // blocked insert shows in PROCESSLIST.
    for (int i = 0; i < 500 && waiting.empty(); ++i, std::this_thread::sleep_for(10ms))
        waiting = mDb.column("SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE 'INSERT INTO "
                             "tw_default_0.tw_lamp_1%'");
    ASSERT_EQ(1u, waiting.size());
    // Killing the storage's connection ends the waiting statement. The batch then returns with no
    // change reported as failed for good.
    mDb.run("KILL CONNECTION " + waiting[0]);
    EXPECT_TRUE(stored.get().empty());
    // The lock is released only after the batch has returned, so none of the batch's statements
    // could have finished.
    mDb.run("ROLLBACK");
    EXPECT_EQ((std::vector<tStoreResult>(3, tStoreResult::ConnectionLost)), batch.results());
    // The box row still holds its first value, so the rows written before the lock wait were
    // undone with the rest of the batch.
    EXPECT_EQ((std::vector<std::string>{"size|0D01000000|NULL"}), tableRows("tw_box_0"));

    std::string reason;
    // On failure, reconnect fills reason, and the assertion prints it.
    ASSERT_TRUE(s->reconnect(reason)) << reason;
    // Storing the same CBatch again rebuilds its changes, so every item is retried on the new
    // connection.
    EXPECT_TRUE(batch.store(*s).empty());
    EXPECT_EQ((std::vector<tStoreResult>(3, tStoreResult::Stored)), batch.results());
    EXPECT_EQ((std::vector<std::string>{"size|0D02000000|NULL", "weight|0D03000000|NULL"}), tableRows("tw_box_0"));
    EXPECT_EQ((std::vector<std::string>{"on|0101|NULL"}), tableRows("tw_lamp_1"));
}

TEST_F(DataBaseStorageTest, AWrongPasswordEndsTheConstructionAfterErrorLinesThatSayWhy)
{
    setKey("PassWd", "wrong");
    // The exception carries only "NoODBC"; the reasons are in the log lines checked below.
    EXPECT_EQ("NoODBC", wholeMessage([&] { storage(); }));
    const std::vector<std::string> lines = mLog.lines();
    ASSERT_EQ(4u, lines.size());
    EXPECT_EQ("I Zandrel Server: Using for storage MariaDB", lines[0]);
    EXPECT_EQ("E Zandrel Server: Connection to database failed!\n", lines[1]);
    EXPECT_EQ(0u, lines[2].rfind("E ERROR REASON: ODBC Error: ", 0)) << lines[2];
    EXPECT_NE(std::string::npos, lines[2].find("Access denied")) << lines[2];
    EXPECT_EQ('\n', lines[2].back());
    // Neither the library's error line nor the summary below may contain the password.
    EXPECT_EQ(std::string::npos, lines[2].find("wrong")) << "the password must not be logged";
    EXPECT_EQ(0u, lines[3].rfind("E Zandrel Server: Cannot connect to the data base: the data base refused the user "
                                 "or the password (Zandrel.StateStore.Params.User, "
                                 "Zandrel.StateStore.Params.PassWd). SQLSTATE 28000: ",
                                 0))
        << lines[3];
    EXPECT_EQ(std::string::npos, lines[3].find("wrong")) << "the password must not be logged";
}

TEST_F(DataBaseStorageTest, WithoutDriverOrDataSourceThereIsNoSession)
{
    setKey("DbSystem", "NoSuchSystem");
    setKey("DSN", "NoSuchSource");
    ::testing::internal::CaptureStdout();
    // Without a driver or a source the constructor does not throw; the storage is built without a
    // session.
    CRefPtr<CDataBaseStateStorage> s = storage();
    EXPECT_EQ("WARNING: No driver OR DSN found.", ::testing::internal::GetCapturedStdout());
    EXPECT_EQ(std::vector<std::string>{"I Zandrel Server: Using for storage NoSuchSystem"}, mLog.lines());

    CStateStorage::StoredState loaded;
    // Loading then throws, while a store only logs, as the next lines show.
    EXPECT_EQ("No DataBase Session", wholeMessage([&] { s->loadState(loaded); }));
    store(*s, "Box", "size", sfInt32(1));
    const std::vector<std::string> lines = mLog.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ("F Cannot create Table Box", lines[lines.size() - 2]);
    EXPECT_EQ("W Cannot store size of Box: the table of its event stream cannot be created.", lines.back());
}

TEST_F(DataBaseStorageTest, AMatchingDriverIsEnoughAndTheConfiguredSourceIsUsed)
{
    // The driver's name contains "MariaDB", so the search succeeds; the source does not exist.
    setKey("DSN", "NoSuchSource");
    // A matching driver passes the search, but connecting to the nonexistent source fails just as
    // a wrong password does.
    EXPECT_EQ("NoODBC", wholeMessage([&] { storage(); }));

    // Without a system every installed driver matches.
    CDataBaseStateStorage::resetSharedConnection();
    // After the reset, a blank DbSystem with the right DSN connects, since every installed driver
    // matches.
    setKey("DSN", CTestDataBase::dsn());
    setKey("DbSystem", "");
    EXPECT_EQ("tw_default_0", storage()->getCurrentDatabase());
    EXPECT_TRUE(logged("I Zandrel Server: Connected to ZandrelTest"));
}

TEST_F(DataBaseStorageTest, OneSessionServesEveryStorageOfTheProcess)
{
    // The first storage opens the shared session with the right password.
    storage();
    // A second storage reuses the open session: a broken password no longer matters.
    setKey("PassWd", "wrong");
    // The second scene gets number 1 after tw_default_0, and no error line appears although the
    // configured password is now wrong.
    CRefPtr<CDataBaseStateStorage> second = storage("Other");
    EXPECT_EQ("tw_other_1", second->getCurrentDatabase());
    EXPECT_FALSE(logged("E"));
}

// The server's general log, as a table: what the storage sent, statement by statement.
class CStatementLog
{
public:
    explicit CStatementLog(CTestDataBase& db) : mDb(db)
    {
        // Statements go to the mysql.general_log table, emptied first so only this test's
        // statements remain. These are global server settings, so the destructor turns logging off
        // again.
        mDb.run("SET GLOBAL log_output = 'TABLE'");
        mDb.run("TRUNCATE TABLE mysql.general_log");
        mDb.run("SET GLOBAL general_log = 1");
    }
    ~CStatementLog() { mDb.run("SET GLOBAL general_log = 0"); }
    CStatementLog(const CStatementLog&) = delete;
    CStatementLog& operator=(const CStatementLog&) = delete;

    // The texts of the other connections' statements as sent (placeholders unfilled), without
    // the driver's own session set-up and type queries, in the order logged (the log table
    // keeps its rows in that order).
    std::vector<std::string> statements()
    {
        // Logging stops before reading, so this SELECT and the destructor's statement stay out of
        // the result.
        mDb.run("SET GLOBAL general_log = 0");
        // The WHERE clause drops the administrator's own statements through CONNECTION_ID(), along
        // with the SET statements and the type query that the driver sends. CONVERT reads argument
        // as utf8 text.
        return mDb.column("SELECT CONVERT(argument USING utf8) FROM mysql.general_log WHERE thread_id <> "
                          "CONNECTION_ID() AND command_type IN ('Query', 'Prepare') AND argument NOT LIKE 'SET %' "
                          "AND argument NOT LIKE 'SELECT ''BIT'' AS TYPE_NAME%'");
    }

private:
    CTestDataBase& mDb;
};

TEST_F(DataBaseStorageTest, TheStatementsAreSentAsTheseTexts)
{
    CStatementLog log(mDb);
    CRefPtr<CDataBaseStateStorage> s = storage();
    store(*s, "Box", "translation", sfVec3f(1, 2, 3));
    store(*s, "Box", "translation", sfVec3f(4, 5, 6));
    store(*s, "Box", "names", mfString({"a"}));
    // A name that the server takes only in backquotes.
    store(*s, "a~b", "on", raw(tDataType::SFBool, 1, "01"));
    s = restarted();
    CStateStorage::StoredState loaded;
    s->loadState(loaded);

    // The columns every stream table gets. With the ON DUPLICATE KEY clause, an INSERT for an
    // existing Variable replaces both value columns.
    const std::string streamTableColumns =
        " (Variable VARCHAR(255) CHARACTER SET utf8 COLLATE utf8_bin UNIQUE, Tiny_Value TINYBLOB, Large_Value BLOB, "
        "KEY (Variable))";
    const std::string upsert = " ON DUPLICATE KEY UPDATE Tiny_Value=VALUES(Tiny_Value),Large_Value=VALUES(Large_Value)";
    // Generated identifiers are written into the text, and a tilde name is backquoted. Scene,
    // stream and variable names go only as ? placeholders. After the restart, tables are read in
    // SHOW TABLES order.
    EXPECT_EQ((std::vector<std::string>{
                  "SHOW DATABASES",
                  "CREATE DATABASE tw_config",
                  "CREATE TABLE tw_config.databases (DataBaseName VARCHAR (255) CHARACTER SET utf8 COLLATE utf8_bin "
                  "UNIQUE, SceneName VARCHAR (255) CHARACTER SET utf8 COLLATE utf8_bin, KEY (DataBaseName))",
                  "SELECT DataBaseName, SceneName FROM tw_config.databases",
                  "CREATE DATABASE tw_default_0",
                  "INSERT INTO tw_config.databases (DataBaseName,SceneName) VALUES('tw_default_0',?)",
                  "CREATE TABLE tw_default_0.eventstreamtable (TableName VARCHAR (255) CHARACTER SET utf8 COLLATE "
                  "utf8_bin UNIQUE, EventStreamName VARCHAR (255) CHARACTER SET utf8 COLLATE utf8_bin, KEY "
                  "(TableName))",
                  "SHOW TABLES FROM tw_default_0",
                  "SELECT TableName, EventStreamName FROM tw_default_0.eventstreamtable",
                  "CREATE TABLE tw_default_0.tw_box_0" + streamTableColumns,
                  "INSERT INTO tw_default_0.eventstreamtable (tablename, eventstreamname) VALUES('tw_box_0',?)",
                  "INSERT INTO tw_default_0.tw_box_0 (Variable,Tiny_Value,Large_Value) VALUES (?,?,NULL)" + upsert,
                  "INSERT INTO tw_default_0.tw_box_0 (Variable,Tiny_Value,Large_Value) VALUES (?,?,NULL)" + upsert,
                  "INSERT INTO tw_default_0.tw_box_0 (Variable,Tiny_Value,Large_Value) VALUES (?,NULL,?)" + upsert,
                  "CREATE TABLE tw_default_0.`tw_a~b_1`" + streamTableColumns,
                  "INSERT INTO tw_default_0.eventstreamtable (tablename, eventstreamname) VALUES('tw_a~b_1',?)",
                  "INSERT INTO tw_default_0.`tw_a~b_1` (Variable,Tiny_Value,Large_Value) VALUES (?,?,NULL)" + upsert,
                  "SHOW DATABASES",
                  "SELECT DataBaseName, SceneName FROM tw_config.databases",
                  "SHOW TABLES FROM tw_default_0",
                  "SELECT TableName, EventStreamName FROM tw_default_0.eventstreamtable",
                  "SELECT Variable, Tiny_Value, Large_Value FROM tw_default_0.`tw_a~b_1`",
                  "SELECT Variable, Tiny_Value, Large_Value FROM tw_default_0.tw_box_0",
              }),
              log.statements());
    // Both streams load from the statements above.
    EXPECT_EQ(2u, loaded.size());
}

TEST_F(DataBaseStorageTest, ALostConnectionIsReportedWithoutThePasswordAndOpenedAgain)
{
    CRefPtr<CDataBaseStateStorage> s = storage();
    store(*s, "Box", "size", sfInt32(1));
    // Kills every other connection of the test user, which cuts the storage's session while the
    // server stays up. The administrator's own connection is skipped by its ID.
    for (const std::string& id : mDb.column("SELECT ID FROM information_schema.PROCESSLIST WHERE ID <> "
                                            "CONNECTION_ID() AND USER = '" + mDb.user() + "'"))
        mDb.run("KILL CONNECTION " + id);

    using tStoreResult = CStorageBackEnd::tStoreResult;
    const auto storeValue = [&s](const std::string& stream, const std::string& name, const CFieldValue& value) {
        std::string reason;
        return s->storeValue(stream, name, value, reason);
    };
    const std::size_t before = mLog.lines().size();
    // A lost connection reports ConnectionLost, not Failed, so the caller can keep the value and
    // retry.
    EXPECT_EQ(tStoreResult::ConnectionLost, storeValue("Box", "size", sfInt32(2)));
    // A stream without table waits for the connection too, instead of being given up.
    EXPECT_EQ(tStoreResult::ConnectionLost, storeValue("Lamp", "on", raw(tDataType::SFBool, 1, "01")));
    // The library's only detail for this failure is the connection string: it is left out.
    const std::string lost = "W ERROR: ODBC Error: Not connected to data source\n===================\n\n";
    // Each store logs the same line, the library's text ending in a rule and newlines, with
    // nothing after it.
    EXPECT_EQ((std::vector<std::string>{lost, lost}), logSince(before));
    EXPECT_EQ((std::vector<std::string>{"size|0D01000000|NULL"}), tableRows("tw_box_0"));

    std::string reason;
    ASSERT_TRUE(s->reconnect(reason)) << reason;
    // After reconnecting both stores succeed; the Lamp table is only created now, with number 1.
    EXPECT_EQ(tStoreResult::Stored, storeValue("Box", "size", sfInt32(2)));
    EXPECT_EQ(tStoreResult::Stored, storeValue("Lamp", "on", raw(tDataType::SFBool, 1, "01")));
    EXPECT_EQ((std::vector<std::string>{"size|0D02000000|NULL"}), tableRows("tw_box_0"));
    EXPECT_EQ((std::vector<std::string>{"on|0101|NULL"}), tableRows("tw_lamp_1"));
    // Reconnecting adds no lines; only the two lines for the lost connection remain.
    EXPECT_EQ(2u, logSince(before).size());
}

TEST_F(DataBaseStorageTest, WorkDoneByAStatementWhoseConnectionWasLostIsFoundAfterReconnecting)
{
    CRefPtr<CDataBaseStateStorage> s = storage();
    store(*s, "Box", "size", sfInt32(1));
    // As if the connection broke after the server had carried out a table's creation, its
    // registration and a row's insertion, before the storage heard of it.
    mDb.run("CREATE TABLE tw_default_0.tw_lamp_1 (Variable VARCHAR(255) CHARACTER SET utf8 COLLATE utf8_bin "
            "UNIQUE, Tiny_Value TINYBLOB, Large_Value BLOB, KEY (Variable))");
    // The table and its registration already exist, as if created before the break. Storing to
    // Lamp must reuse them rather than fail on the duplicates.
    mDb.run("INSERT INTO tw_default_0.eventstreamtable (TableName, EventStreamName) VALUES('tw_lamp_1', 'Lamp')");
    // The storage does not know of this row; storing color must update it rather than insert a
    // second row.
    mDb.run("INSERT INTO tw_default_0.tw_box_0 (Variable, Tiny_Value) VALUES('color', x'0D07000000')");

    std::string reason;
    ASSERT_TRUE(s->reconnect(reason)) << reason;
    store(*s, "Lamp", "on", raw(tDataType::SFBool, 1, "01"));
    store(*s, "Box", "color", sfInt32(8));
    EXPECT_EQ((std::vector<std::string>{"on|0101|NULL"}), tableRows("tw_lamp_1"));
    EXPECT_EQ((std::vector<std::string>{"color|0D08000000|NULL", "size|0D01000000|NULL"}), tableRows("tw_box_0"));
    EXPECT_EQ((std::vector<std::string>{"tw_box_0|Box", "tw_lamp_1|Lamp"}),
              mDb.rows("SELECT TableName, EventStreamName FROM tw_default_0.eventstreamtable ORDER BY TableName", 2));
    // Finding the existing work logs no warning.
    EXPECT_FALSE(logged("W"));
}

// A user that may read the server but not create databases.
class RestrictedUserTest : public DataBaseStorageTest
{
protected:
    void SetUp() override
    {
        DataBaseStorageTest::SetUp();
        // A user left by an aborted run is dropped first so that CREATE USER does not fail; the
        // account is made for both host names.
        mDb.run("DROP USER IF EXISTS 'zandrel_limited'@'127.0.0.1', 'zandrel_limited'@'localhost'");
        for (const char* host : {"127.0.0.1", "localhost"})
            mDb.run(std::string("CREATE USER 'zandrel_limited'@'") + host + "' IDENTIFIED BY 'limited-pw'");
        setKey("User", "zandrel_limited");
        setKey("PassWd", "limited-pw");
    }
    void TearDown() override
    {
        mDb.run("DROP USER IF EXISTS 'zandrel_limited'@'127.0.0.1', 'zandrel_limited'@'localhost'");
        DataBaseStorageTest::TearDown();
    }
};

TEST_F(RestrictedUserTest, ACatalogueThatCannotBeCreatedEndsTheConstruction)
{
    // Without the right to create tw_config, the constructor throws, and the last log line is the
    // refused statement.
    EXPECT_EQ("SQL Syntax Error", wholeMessage([&] { storage(); }));
    EXPECT_EQ(0u, mLog.lines().back().rfind("W Syntax ERROR: ODBC Error: ", 0)) << mLog.lines().back();
}

TEST_F(RestrictedUserTest, ASceneDatabaseThatCannotBeCreatedLeavesEveryStoreFailing)
{
    // The catalogue is made beforehand and the user may read and insert there, so construction
    // gets past it and fails only at the scene database.
    mDb.run("CREATE DATABASE tw_config");
    mDb.run("CREATE TABLE tw_config.databases (DataBaseName VARCHAR (255) CHARACTER SET utf8 COLLATE utf8_bin "
            "UNIQUE, SceneName VARCHAR (255) CHARACTER SET utf8 COLLATE utf8_bin, KEY (DataBaseName))");
    for (const char* host : {"127.0.0.1", "localhost"})
        mDb.run(std::string("GRANT SELECT, INSERT ON tw_config.* TO 'zandrel_limited'@'") + host + "'");

    CRefPtr<CDataBaseStateStorage> s = storage();
    // An empty current database marks a storage without a scene database, while construction
    // itself still succeeds.
    EXPECT_EQ("", s->getCurrentDatabase());
    EXPECT_TRUE(logged("W Syntax ERROR: ODBC Error: "));
    store(*s, "Box", "size", sfInt32(1));
    const std::vector<std::string> lines = mLog.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ("F Cannot create Table Box", lines[lines.size() - 2]);
    EXPECT_EQ("W Cannot store size of Box: the table of its event stream cannot be created.", lines.back());
    // No catalogue row was written for the scene database that could not be created.
    EXPECT_TRUE(mDb.column("SELECT DataBaseName FROM tw_config.databases").empty());
}

}  // namespace
