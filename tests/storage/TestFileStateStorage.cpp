// The file storage: one file per variable below a configured directory.

#include "storage/CFileStateStorage.h"

#include "tests/storage/StorageTestSupport.h"

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/Util/MapConfiguration.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

using namespace storagetest;
namespace fs = std::filesystem;

namespace
{

const char* const kPrefix = "Zandrel.StateStore.Params";
const char* const kDirectoryKey = "Zandrel.StateStore.Params.dbsystem";

// Fixture: each test gets a fresh temporary directory mRoot, removed with everything below it on
// destruction, and an empty in-memory configuration that storage() fills in before each
// construction.
class FileStorageTest : public ::testing::Test
{
protected:
    FileStorageTest()
    {
        // mkdtemp replaces the trailing XXXXXX in place, so pattern must be a writable array, and
        // afterwards it holds the path that was created.
        char pattern[] = "/tmp/zandrel-files-XXXXXX";
        // mkdtemp returns null on failure; throwing here stops the test before any path below an
        // unset root is used.
        if (!mkdtemp(pattern))
            throw std::runtime_error("cannot create a temporary directory");
        mRoot = pattern;
        mConfig = new Poco::Util::MapConfiguration;
    }
    ~FileStorageTest() override
    {
        // The error_code overload keeps remove_all from throwing out of the destructor if
        // something below the root cannot be removed.
        std::error_code ignored;
        fs::remove_all(mRoot, ignored);
    }

    // A storage below mRoot/state, or the directory given.
    CRefPtr<CFileStateStorage> storage(const std::string& directory)
    {
        // Each call overwrites the same key, so a later call with another directory replaces the
        // earlier setting. The "Default" argument becomes the subdirectory that defaultDirectory()
        // expects.
        mConfig->setString(kDirectoryKey, directory);
        return CRefPtr<CFileStateStorage>(new CFileStateStorage(*mConfig, kPrefix, "Default"));
    }
    CRefPtr<CFileStateStorage> storage() { return storage(mRoot + "/state"); }

    // ASSERT_FALSE returns only from this helper, not from the calling test, so a null variable
    // skips the store while the test goes on. storeVariable is the synchronous path, which throws
    // on failure as the later tests show.
    void store(CFileStateStorage& files, const std::string& stream, const std::string& name, CFieldValue value)
    {
        CRefPtr<CStateVar> v = variable(stream, name, std::move(value));
        ASSERT_FALSE(v.isNull());
        files.storeVariable(v.get());
    }

    // The whole file is read as raw bytes and returned as hex text, so expectations compare exact
    // bytes. An empty or unopenable file reads as an empty string.
    static std::string contents(const fs::path& file)
    {
        std::ifstream in(file, std::ios::binary);
        const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return hex(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    }

    // Every entry below the directory, relative to it, in order.
    static std::vector<std::string> tree(const fs::path& directory)
    {
        std::vector<std::string> entries;
        // The recursive listing includes directories as well as files, so each stream appears as
        // its own entry just before its variables. Sorting makes the comparisons independent of
        // iteration order.
        for (const auto& entry : fs::recursive_directory_iterator(directory))
            entries.push_back(fs::relative(entry.path(), directory).string());
        std::sort(entries.begin(), entries.end());
        return entries;
    }

    // The names directly in the directory, in order.
    static std::vector<std::string> entries(const fs::path& directory)
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(directory))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Every variable file in these tests lives below this directory, mRoot/state plus the third
    // constructor argument.
    fs::path defaultDirectory() const { return fs::path(mRoot) / "state" / "Default"; }

    std::string mRoot;
    Poco::AutoPtr<Poco::Util::MapConfiguration> mConfig;
};

// A missing key and an empty value must both make the constructor throw a runtime_error with the
// same message.
TEST_F(FileStorageTest, WithoutDirectoryTheConstructorRefuses)
{
    // First without the key, then with an empty value.
    for (const bool withKey : {false, true})
    {
        // The first pass runs with the fresh, empty configuration; only the second pass sets the
        // key.
        if (withKey)
            mConfig->setString(kDirectoryKey, "");
        try
        {
            CFileStateStorage files(*mConfig, kPrefix, "Default");
            // This line is reached only if construction did not throw.
            FAIL() << "constructed";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ("No storage directory specified.", e.what());
        }
    }
}

// The constructor creates every missing level of the configured path plus the Default level, and a
// probe entry named "._test" must not remain afterwards.
TEST_F(FileStorageTest, CreatesTheMissingDirectoriesAndLeavesNoProbeBehind)
{
    const std::string deep = mRoot + "/a/b";
    CRefPtr<CFileStateStorage> files = storage(deep);
    EXPECT_TRUE(fs::is_directory(deep + "/Default"));
    EXPECT_EQ(std::vector<std::string>{}, tree(deep + "/Default"));

    // A probe entry left by an interrupted start is removed again.
    std::ofstream(deep + "/Default/._test") << "x";
    // Assigning a new storage releases the previous one, and the new constructor removes the
    // leftover probe.
    files = storage(deep);
    EXPECT_EQ(std::vector<std::string>{}, tree(deep + "/Default"));
}

TEST_F(FileStorageTest, AFileInPlaceOfTheDirectoryIsRefused)
{
    // A plain file at the configured path makes construction throw Poco::FileException.
    std::ofstream(mRoot + "/plain") << "x";
    EXPECT_THROW(storage(mRoot + "/plain"), Poco::FileException);

    // The storage level itself is a file.
    fs::create_directory(mRoot + "/dir");
    std::ofstream(mRoot + "/dir/Default") << "x";
    // Here the configured path is a directory but its Default entry is a file. message() names the
    // configured path, while what() gives only the generic Poco text.
    try
    {
        storage(mRoot + "/dir");
        FAIL() << "constructed";
    }
    catch (const Poco::FileException& e)
    {
        EXPECT_EQ("Path for storing state values does not specify a directory:\n  \"" + mRoot + "/dir\"", e.message());
        EXPECT_STREQ("File access error", e.what());
    }
}

// Streams become directories and variables become files inside them, each holding the exact bytes
// compared below.
TEST_F(FileStorageTest, EachVariableIsOneFileHoldingItsStoredValue)
{
    CRefPtr<CFileStateStorage> files = storage();
    store(*files, "Box", "translation", sfVec3f(1, 2, 3));
    store(*files, "Box", "names", mfString({"a", "bc"}));
    store(*files, "Lamp", "on", raw(tDataType::SFBool, 1, "01"));

    EXPECT_EQ((std::vector<std::string>{"Box", "Box/names", "Box/translation", "Lamp", "Lamp/on"}),
              tree(defaultDirectory()));
    EXPECT_EQ("1D 00 00 80 3F 00 00 00 40 00 00 40 40", contents(defaultDirectory() / "Box" / "translation"));
    EXPECT_EQ("14 02 00 00 00 61 00 62 63 00", contents(defaultDirectory() / "Box" / "names"));
    EXPECT_EQ("01 01", contents(defaultDirectory() / "Lamp" / "on"));

    // Every change rewrites the whole file.
    store(*files, "Box", "names", mfString({}));
    // The shorter content shows that storing an empty list truncated the file, so no tail bytes of
    // the two-element value survive.
    EXPECT_EQ("14 00 00 00 00", contents(defaultDirectory() / "Box" / "names"));
}

TEST_F(FileStorageTest, NothingIsLoadedAndOldFilesStay)
{
    {
        // The inner scope releases the first storage before the second is built over the same
        // directory.
        CRefPtr<CFileStateStorage> files = storage();
        store(*files, "Box", "size", sfInt32(7));
    }
    CRefPtr<CFileStateStorage> again = storage();
    CStateStorage::StoredState loaded;
    // loadState fills nothing even though a file from the earlier storage exists, and that file is
    // left untouched.
    again->loadState(loaded);
    EXPECT_TRUE(loaded.empty());
    EXPECT_EQ("0D 07 00 00 00", contents(defaultDirectory() / "Box" / "size"));
}

// A crash between writing a value aside and renaming it over its file leaves the value aside.
TEST_F(FileStorageTest, AValueLeftAsideByACrashIsGoneAtTheNextStart)
{
    {
        // The inner scope releases this storage before the leftover entries are planted.
        CRefPtr<CFileStateStorage> files = storage();
        store(*files, "Box", "size", sfInt32(7));
        store(*files, "Lamp", "on", sfInt32(1));
    }
    // "_~pending" is the name the storage writes new content under before renaming it over the
    // variable file.
    std::ofstream(defaultDirectory() / "Box" / "_~pending") << "newer";
    // Only what the storage itself writes aside goes.
    fs::create_directory(defaultDirectory() / "Lamp" / "_~pending");
    std::ofstream(defaultDirectory() / "Lamp" / "_~other") << "kept";

    // At start only the regular file Box/_~pending is removed. The Lamp directory with that name
    // and Lamp/_~other survive, and Box/size keeps its earlier value.
    CRefPtr<CFileStateStorage> again = storage();
    EXPECT_EQ((std::vector<std::string>{"Box", "Box/size", "Lamp", "Lamp/_~other", "Lamp/_~pending", "Lamp/on"}),
              tree(defaultDirectory()));
    EXPECT_EQ("0D 07 00 00 00", contents(defaultDirectory() / "Box" / "size"));
}

// The storage remembers which files it wrote; what an operator removes or puts in the way
// afterwards is still found.
TEST_F(FileStorageTest, AStreamDirectoryRemovedOrBlockedAfterAStoreIsFound)
{
    CRefPtr<CFileStateStorage> files = storage();
    store(*files, "Box", "size", sfInt32(1));
    fs::remove_all(defaultDirectory() / "Box");
    std::string reason;
    // After the Box directory is removed behind the storage's back, storeValue recreates it and
    // reports Stored.
    EXPECT_EQ(CStorageBackEnd::tStoreResult::Stored, files->storeValue("Box", "size", sfInt32(2), reason));
    EXPECT_EQ("0D 02 00 00 00", contents(defaultDirectory() / "Box" / "size"));

    fs::remove_all(defaultDirectory() / "Box");
    std::ofstream(defaultDirectory() / "Box") << "in the way";
    // With a plain file at the stream path the result is NotStored. rfind(prefix, 0) returns 0
    // only when reason starts with that fixed text.
    EXPECT_EQ(CStorageBackEnd::tStoreResult::NotStored, files->storeValue("Box", "size", sfInt32(3), reason));
    EXPECT_EQ(0u, reason.rfind("Cannot create directory for storing field values: a file is in its place: ", 0))
        << reason;
}

// One row of the escape table; name becomes the gtest case name, so it must be unique and a valid
// identifier.
struct EscapeCase
{
    const char* name;
    std::string input;
    std::string escaped;
};

class EscapeNameTest : public ::testing::TestWithParam<EscapeCase>
{
};

TEST_P(EscapeNameTest, GivesOnePathComponent)
{
    // escapeName is static, so it is checked without constructing a storage.
    EXPECT_EQ(GetParam().escaped, CFileStateStorage::escapeName(GetParam().input));
}

// Names that are empty, begin with '_' or equal "CVS" exactly get one '_' prepended. Names holding
// '/', '\\', ':' or NUL, or equal to "." or "..", get "_%" prepended, with those bytes and '%'
// written as %XX, so "%/" gives "_%%25%2F". Any other name, including "50%", "a.b" and "._test",
// stays as it is.
INSTANTIATE_TEST_SUITE_P(
    Names, EscapeNameTest,
    ::testing::Values(EscapeCase{"Plain", "translation", "translation"}, EscapeCase{"Empty", "", "_"},
                      EscapeCase{"LeadingUnderscore", "_a", "__a"}, EscapeCase{"Underscore", "_", "__"},
                      EscapeCase{"Cvs", "CVS", "_CVS"}, EscapeCase{"CvsOtherCase", "cvs", "cvs"},
                      EscapeCase{"UnderscoreCvs", "_CVS", "__CVS"}, EscapeCase{"InnerUnderscore", "a_b", "a_b"},
                      EscapeCase{"Percent", "50%", "50%"}, EscapeCase{"Dots", "a.b", "a.b"},
                      EscapeCase{"Slash", "a/b", "_%a%2Fb"}, EscapeCase{"Backslash", "a\\b", "_%a%5Cb"},
                      EscapeCase{"Colon", "c:", "_%c%3A"}, EscapeCase{"SlashAndPercent", "%/", "_%%25%2F"},
                      EscapeCase{"Nul", std::string("a\0b", 3), "_%a%00b"}, EscapeCase{"Dot", ".", "_%."},
                      EscapeCase{"DotDot", "..", "_%.."}, EscapeCase{"ProbeName", "._test", "._test"},
                      EscapeCase{"ParentPath", "../x", "_%..%2Fx"}),
    [](const ::testing::TestParamInfo<EscapeCase>& param) { return std::string(param.param.name); });

// The stored names would otherwise climb out of the directory, be swallowed by the underscore rule
// or match the probe, and each must land escaped below Default.
TEST_F(FileStorageTest, EscapedNamesNameTheFiles)
{
    CRefPtr<CFileStateStorage> files = storage();
    store(*files, "_a", "CVS", sfInt32(1));
    store(*files, "_a", "", sfInt32(2));
    store(*files, "..", "..", sfInt32(3));
    store(*files, "../../..", "/etc/passwd", sfInt32(4));
    // A stream of the probe's name must not be removed (nor stop the start) at the next start.
    // A variable of that name does no harm.
    store(*files, "._test", "._test", sfInt32(5));

    // Stream directories are escaped more strictly than escapeName: "._test" becomes "_%._test",
    // so the start-up probe never matches a stream, while the variable file keeps the name
    // "._test".
    EXPECT_EQ((std::vector<std::string>{"_%..", "_%..%2F..%2F..", "_%..%2F..%2F../_%%2Fetc%2Fpasswd", "_%../_%..",
                                        "_%._test", "_%._test/._test", "__a", "__a/_", "__a/_CVS"}),
              tree(defaultDirectory()));
    // Nothing outside the storage directory.
    EXPECT_EQ(std::vector<std::string>{"state"}, entries(mRoot));
    EXPECT_EQ(std::vector<std::string>{"Default"}, entries(mRoot + "/state"));
    EXPECT_EQ("0D 04 00 00 00", contents(defaultDirectory() / "_%..%2F..%2F.." / "_%%2Fetc%2Fpasswd"));
    // Rebuilding the storage must neither throw nor remove the variable file that carries the
    // probe's name.
    EXPECT_NO_THROW(storage());
    EXPECT_TRUE(fs::exists(defaultDirectory() / "_%._test" / "._test"));
}

TEST_F(FileStorageTest, ARefusedTypeLeavesAnEmptyFileOrTheOldContent)
{
    CRefPtr<CFileStateStorage> files = storage();
    const CFieldValue image = raw(tDataType::SFImage, 1, "01 02 03");
    CRefPtr<CStateVar> v = variable("Poster", "image", image);
    ASSERT_FALSE(v.isNull());
    // SFImage has no stored form, so storeVariable throws, and a first attempt leaves an empty
    // file behind.
    EXPECT_THROW(files->storeVariable(v.get()), std::exception);
    EXPECT_EQ("", contents(defaultDirectory() / "Poster" / "image"));

    // An existing file keeps what it had.
    std::ofstream(defaultDirectory() / "Poster" / "image", std::ios::binary) << "old";
    // When the file already has content, the refused store keeps "old" and leaves no "_~pending"
    // entry beside it.
    EXPECT_THROW(files->storeVariable(v.get()), std::exception);
    EXPECT_EQ("6F 6C 64", contents(defaultDirectory() / "Poster" / "image"));
    EXPECT_EQ((std::vector<std::string>{"Poster", "Poster/image"}), tree(defaultDirectory()));
}

TEST_F(FileStorageTest, AFailedWriteKeepsThePreviousValueAndIsWorthAnotherTry)
{
    CRefPtr<CFileStateStorage> files = storage();
    store(*files, "Box", "size", sfInt32(1));
    // The new content cannot be written aside: the write fails and the old value stays whole.
    fs::create_directory(defaultDirectory() / "Box" / "_~pending");
    // A non-empty directory named _~pending blocks writing aside, so the result is NotStored with
    // the system's error text and size keeps value 1.
    fs::create_directory(defaultDirectory() / "Box" / "_~pending" / "x");
    std::string reason;
    EXPECT_EQ(CStorageBackEnd::tStoreResult::NotStored, files->storeValue("Box", "size", sfInt32(2), reason));
    EXPECT_EQ("Cannot open file for storing field value: Is a directory", reason);
    EXPECT_EQ("0D 01 00 00 00", contents(defaultDirectory() / "Box" / "size"));

    // Once the way is clear, the same value is stored.
    fs::remove_all(defaultDirectory() / "Box" / "_~pending");
    // Once the blocker is gone, the identical storeValue succeeds, which is why NotStored marks a
    // failure worth retrying.
    EXPECT_EQ(CStorageBackEnd::tStoreResult::Stored, files->storeValue("Box", "size", sfInt32(2), reason));
    EXPECT_EQ("0D 02 00 00 00", contents(defaultDirectory() / "Box" / "size"));
}

TEST_F(FileStorageTest, AFileInPlaceOfAStreamDirectoryHoldsUpThatStreamOnly)
{
    CRefPtr<CFileStateStorage> files = storage();
    std::ofstream(defaultDirectory() / "Box") << "in the way";
    std::string reason;
    // The blocked stream reports NotStored with the full quoted path of the entry in the way.
    EXPECT_EQ(CStorageBackEnd::tStoreResult::NotStored, files->storeValue("Box", "size", sfInt32(2), reason));
    EXPECT_EQ("Cannot create directory for storing field values: a file is in its place: \"" +
                  (defaultDirectory() / "Box").string() + "\"",
              reason);
    // Other streams still store while Box is blocked.
    store(*files, "Lamp", "on", sfInt32(1));
    EXPECT_EQ("0D 01 00 00 00", contents(defaultDirectory() / "Lamp" / "on"));

    // Synchronous stores report the reason.
    CRefPtr<CStateVar> v = variable("Box", "size", sfInt32(2));
    // storeVariable turns the same failure into a runtime_error instead of a result code.
    EXPECT_THROW(files->storeVariable(v.get()), std::runtime_error);

    fs::remove(defaultDirectory() / "Box");
    // After the file in the way is removed, the same store goes through.
    EXPECT_EQ(CStorageBackEnd::tStoreResult::Stored, files->storeValue("Box", "size", sfInt32(2), reason));
}

TEST_F(FileStorageTest, ANameTheFileSystemRefusesIsALastingFailure)
{
    CRefPtr<CFileStateStorage> files = storage();
    std::string reason;
    // Failed, unlike NotStored, is returned for causes a retry cannot change: a name the file
    // system rejects, or a type with no stored form.
    EXPECT_EQ(CStorageBackEnd::tStoreResult::Failed,
              files->storeValue("Box", std::string(300, 'x'), sfInt32(2), reason));
    // The tail of the reason is the system's error text for the rejected name.
    EXPECT_EQ("Cannot create file for storing field value: File name too long", reason);
    EXPECT_EQ(CStorageBackEnd::tStoreResult::Failed,
              files->storeValue("Box", "image", raw(tDataType::SFImage, 1, "01 02 03"), reason));
    EXPECT_EQ("its type has no stored form", reason);
}

}  // namespace
