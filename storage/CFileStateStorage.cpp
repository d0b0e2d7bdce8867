#include "storage/CFileStateStorage.h"

#include "core/CLogger.h"
#include "core/CPacketWriter.h"
#include "storage/StoredValue.h"

#include <Poco/Exception.h>
#include <Poco/File.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace
{

const char* const kDirectoryKey = "dbsystem";
// Made and removed again by the start-up probe, next to the stream directories.
const char* const kProbeName = "._test";
// The new content of a variable's file is written here first. escapeName never yields a name
// that begins with "_~", so no variable's file can have this name.
const char* const kPendingName = "_~pending";

bool needsEncoding(const std::string& name)
{
    return name == "." || name == ".." || name.find_first_of(std::string("/\\:\0", 4)) != std::string::npos;
}

// "_%" and the name with the bytes that are path syntax written as "%XX"; no name that
// escapeName leaves plain begins with "_%".
std::string encodedName(const std::string& name)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string encoded = "_%";
    for (const char c : name)
    {
        if (c == '%' || c == '/' || c == '\\' || c == ':' || c == '\0')
        {
            const auto byte = static_cast<unsigned char>(c);
            encoded += '%';
            encoded += kHex[byte >> 4];
            encoded += kHex[byte & 0x0F];
        }
        else
        {
            encoded += c;
        }
    }
    return encoded;
}

// Errors that the same name and value would meet again however long they wait: the file
// system refuses the name itself. Everything else (a full disk, no descriptors, I/O errors,
// permissions, something in the way of a directory) can pass or be fixed by an operator.
bool isLasting(int error)
{
    return error == ENAMETOOLONG || error == EILSEQ;
}

// Owns one C runtime file handle; closes it (ignoring the result) unless close() took it.
class CFileHandle
{
public:
    explicit CFileHandle(std::FILE* file) : mFile(file) {}
    ~CFileHandle()
    {
        if (mFile)
            std::fclose(mFile);
    }
    CFileHandle(const CFileHandle&) = delete;
    CFileHandle& operator=(const CFileHandle&) = delete;

    std::FILE* get() const { return mFile; }
    int close()
    {
        std::FILE* file = mFile;
        mFile = nullptr;
        return std::fclose(file);
    }

private:
    std::FILE* mFile;
};

// A failed step: the error number and the text that says what failed.
struct CFailure
{
    int mError = 0;
    std::string mReason;
};

CFailure failure(const char* what)
{
    const int error = errno;
    return CFailure{error, CLogger::format("%s: %s", what, std::strerror(error))};
}

// Writes the bytes as the whole content of the file at `path`; false with the failure.
bool writeWholeFile(const std::string& path, const uint8_t* data, size_t size, CFailure& failed)
{
    CFileHandle file(std::fopen(path.c_str(), "wb"));
    if (!file.get())
    {
        failed = failure("Cannot open file for storing field value");
        return false;
    }
    if (std::fwrite(data, 1, size, file.get()) < size || std::fflush(file.get()) != 0)
    {
        failed = failure("Cannot write to file for storing field value");
        return false;
    }
    if (file.close() != 0)
    {
        failed = failure("Had problems closing the file for storing field value");
        return false;
    }
    return true;
}

// Makes the directory unless it is there; false with the failure.
bool makeDirectory(const std::string& path, CFailure& failed)
{
    if (::mkdir(path.c_str(), 0777) == 0)
        return true;
    if (errno != EEXIST)
    {
        failed = failure("Cannot create directory for storing field values");
        return false;
    }
    struct stat status = {};
    if (::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
        return true;
    // An operator can move it away; until then the node's variables wait.
    failed = CFailure{ENOTDIR, CLogger::format("Cannot create directory for storing field values: a file is in "
                                                "its place: \"%s\"",
                                                path.c_str())};
    return false;
}

// Creates the file empty unless it is there; false with the failure.
bool makeFile(const std::string& path, CFailure& failed)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
    {
        failed = failure("Cannot create file for storing field value");
        return false;
    }
    ::close(fd);
    return true;
}

}  // namespace

CFileStateStorage::CFileStateStorage(Poco::Util::AbstractConfiguration& config,
                                     const std::string& keyPrefix, const std::string& storageName)
    : CStorageBackEnd(storageName, nullptr)
{
    const std::string directory = config.getString(keyPrefix + "." + kDirectoryKey, "");
    if (directory.empty())
        throw std::runtime_error("No storage directory specified.");

    mStorageDirectory = directory + "/" + escapeName(mName);
    Poco::File storage(mStorageDirectory);
    if (!storage.exists())
        storage.createDirectories();

    const char* const dir = directory.c_str();
    if (!storage.exists())
        throw Poco::FileNotFoundException(CLogger::format(
            "Directory for storing state values does not exist:\n  \"%s\"", dir));
    if (!storage.isDirectory())
        throw Poco::FileException(CLogger::format(
            "Path for storing state values does not specify a directory:\n  \"%s\"", dir));
    if (!storage.canRead())
        throw Poco::FileException(CLogger::format(
            "Directory for storing state values is not readable:\n  \"%s\"", dir));
    if (!storage.canWrite())
        throw Poco::FileException(CLogger::format(
            "Directory for storing state values is not writeable:\n  \"%s\"", dir));

    // Permissions alone do not prove that entries can be made (read-only mounts, quotas, ACLs).
    Poco::File probe(mStorageDirectory + "/" + kProbeName);
    try
    {
        if (probe.exists())
            probe.remove(false);
        probe.createFile();
        probe.remove(false);
        probe.createDirectory();
        probe.remove(false);
    }
    catch (const Poco::FileException&)
    {
        throw Poco::FileException(CLogger::format(
            "Tests to create and delete a files and directories failed in directory for storing "
            "state values:\n  \"%s\"",
            dir));
    }
    removePendingFiles();
}

void CFileStateStorage::removePendingFiles() const
{
    // A process that ended between writing a value aside and renaming it left it there: a value
    // newer than its file's, of a store that never completed. Nothing reads it, and the next
    // store in that directory would overwrite it; until then it only misleads. A directory or a
    // file that cannot be removed (an operator's, a permission) is left as it is: the store that
    // meets it fails with the reason.
    DIR* storage = ::opendir(mStorageDirectory.c_str());
    if (!storage)
        return;
    while (const struct dirent* entry = ::readdir(storage))
    {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN))
            continue;
        const std::string pending = mStorageDirectory + "/" + name + "/" + kPendingName;
        struct stat status = {};
        if (::lstat(pending.c_str(), &status) == 0 && S_ISREG(status.st_mode))
            ::unlink(pending.c_str());
    }
    ::closedir(storage);
}

CFileStateStorage::~CFileStateStorage() = default;

void CFileStateStorage::loadState(StoredState&)
{
    // The files only mirror the latest values; a restart begins from an empty scene.
}

CStorageBackEnd::tStoreResult CFileStateStorage::storeValue(const std::string& streamName,
                                                            const std::string& variableName, const CFieldValue& value,
                                                            std::string& reason)
{
    // A stream directory of the probe's name could not be removed by the next start's probe,
    // which would then refuse the storage directory.
    const std::string streamDirectory =
        mStorageDirectory + "/" + (streamName == kProbeName ? encodedName(streamName) : escapeName(streamName));
    const std::string path = streamDirectory + "/" + escapeName(variableName);
    const std::string pending = streamDirectory + "/" + kPendingName;

    CFailure failed;
    // A file this storage wrote before needs neither its directory nor itself made again; should
    // an operator have removed them meanwhile, the write aside fails and they are made anew.
    const bool known = mStoredFiles.count(path) != 0;
    for (bool again : {false, true})
    {
        if ((!known || again) && !(makeDirectory(streamDirectory, failed) && makeFile(path, failed)))
            break;
        CPacketWriter writer;
        if (!serialise(value, writer, reason))
            return tStoreResult::Failed;
        // Written aside and renamed over the file, so that a failed write (a full disk) cannot
        // leave the variable's file empty or cut short.
        if (writeWholeFile(pending, writer.getData(), static_cast<size_t>(writer.getSize()), failed))
        {
            if (std::rename(pending.c_str(), path.c_str()) == 0)
            {
                mStoredFiles.insert(path);
                return tStoreResult::Stored;
            }
            failed = failure("Cannot write to file for storing field value");
        }
        std::remove(pending.c_str());
        if (!known || again || (failed.mError != ENOENT && failed.mError != ENOTDIR))
            break;
        mStoredFiles.erase(path);
    }
    reason = failed.mReason;
    return isLasting(failed.mError) ? tStoreResult::Failed : tStoreResult::NotStored;
}

std::string CFileStateStorage::escapeName(const std::string& name)
{
    if (needsEncoding(name))
        return encodedName(name);
    if (name.empty())
        return "_";
    if (name[0] == '_')
        return "_" + name;
    if (name == "CVS")
        return "_CVS";
    return name;
}
