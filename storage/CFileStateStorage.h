#pragma once

#include "storage/CStorageBackEnd.h"

#include <Poco/Util/AbstractConfiguration.h>

#include <string>
#include <unordered_set>

// The state storage that keeps one file per state variable below a configured directory:
//
//   <directory>/<storage name>/<event stream name>/<variable name>
//
// each name escaped by escapeName, each file holding exactly the variable's stored value
// (storage/StoredValue.h). Every change rewrites the variable's file; nothing is ever read
// back, so loadState reports nothing and the scene starts empty after every restart while the
// files of earlier runs stay until their variables change again. Nothing is deleted.
//
// Configuration: <key prefix>.dbsystem, the directory (absolute, or relative to the working
// directory). Created on the main thread at start-up; storeValue runs on one thread at a time
// afterwards (the write-behind stage's worker). No handle stays open between calls; only the
// names of the files already stored in are kept, to spare their directory and file checks.
//
// The storage logs nothing itself: a failed store comes back with its reason, as one to try
// again (a full disk, no descriptors, an I/O error, a permission or a file in the way of a
// directory, all of which can pass or be fixed) or as one that never succeeds (the file
// system refuses the name, the type has no stored form).
class CFileStateStorage : public CStorageBackEnd
{
public:
    // Makes sure <directory>/<escaped storage name> exists (creating missing levels) and that
    // files and directories can be created and removed in it, and removes what a store cut
    // short by a crash left written aside in the stream directories. Throws std::runtime_error
    // "No storage directory specified." without a directory, Poco::FileNotFoundException or
    // Poco::FileException (texts naming the configured directory) when the directory is
    // unusable, and the framework's own file exception when creating it fails.
    CFileStateStorage(Poco::Util::AbstractConfiguration& config, const std::string& keyPrefix,
                      const std::string& storageName);
    ~CFileStateStorage() override;

    // Nothing is read back: the map stays empty.
    void loadState(StoredState& state) override;

    // Rewrites the variable's file with the value, creating its stream directory and
    // the file when missing. The new content replaces the old one only once it is completely
    // written, so a failed write leaves the previous value in place. NotStored or Failed with
    // the reason as described above; a value without stored form fails after making the
    // directory and an empty file, without touching an existing file's content.
    tStoreResult storeValue(const std::string& eventStreamName, const std::string& variableName,
                            const CFieldValue& value, std::string& reason) override;

    // One path component for a storage, stream or variable name:
    // - the empty name becomes "_", a name beginning with '_' gets one more in front, and "CVS"
    //   becomes "_CVS"; every other character stays;
    // - a name that the file system would not take as one plain component ("/", "\", ":" or a
    //   NUL in it, ".", "..") becomes "_%" followed by the name with each of '%', '/', '\', ':'
    //   and NUL written as '%' and two upper-case hex digits.
    // Distinct names give distinct results. A stream named like the start-up probe ("._test") is
    // encoded the second way too, as its directory would stand where the probe goes.
    static std::string escapeName(const std::string& name);

private:
    // Removes the values written aside by a store that a crash cut short.
    void removePendingFiles() const;

    // <directory>/<escaped storage name>
    std::string mStorageDirectory;
    // The files this storage has stored a value in, whose directory and file exist.
    std::unordered_set<std::string> mStoredFiles;
};
