// zandrel-passwd: adds, changes and deletes users in the password file of the server's
// password-file authenticator.
//
//   zandrel-passwd [-c] FILE USER            asks for the password (twice on a terminal)
//   zandrel-passwd -b [-c] FILE USER PASSWORD
//   zandrel-passwd -D FILE USER
//
// Passwords are stored as yescrypt hashes with a fresh salt. The file is rewritten whole beside
// itself and renamed over the old one, so the server never reads half a file, and it is readable
// by its owner and group at most. Every line the tool does not change stays as it was.

#include "session/CPasswordFile.h"
#include "session/CPasswordHash.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>

namespace
{
constexpr int kExitError = 1;
constexpr int kExitUsage = 2;
// Never wider than owner read-write, group read: the hashes are worth guessing at.
constexpr mode_t kMostOpenMode = 0640;

// A failure that ends the tool with a message for the operator.
struct CFailure : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

std::string systemError(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

void usage()
{
    std::cerr << "Usage: zandrel-passwd [-c] FILE USER\n"
                 "       zandrel-passwd -b [-c] FILE USER PASSWORD\n"
                 "       zandrel-passwd -D FILE USER\n"
                 "  -c  create the file, or overwrite it with this one user\n"
                 "  -b  take the password from the command line (it shows in the process list)\n"
                 "  -D  delete the user\n"
                 "Without -b the password is asked twice on a terminal, or read as one line from\n"
                 "standard input.\n";
}

// The terminal's settings while echo is off, to put back when the tool is interrupted there.
struct termios gSavedTerminal;
volatile sig_atomic_t gEchoOff = 0;

void restoreTerminalAndDie(int signalNumber)
{
    if (gEchoOff)
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &gSavedTerminal);
    std::signal(signalNumber, SIG_DFL);
    std::raise(signalNumber);
}

std::string readLineFromStdin()
{
    std::string line;
    if (!std::getline(std::cin, line))
        throw CFailure("no password on standard input");
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

std::string askWithoutEcho(const char* prompt)
{
    std::cerr << prompt << std::flush;
    if (tcgetattr(STDIN_FILENO, &gSavedTerminal) != 0)
        throw CFailure(systemError("cannot read the terminal's settings"));
    struct termios quiet = gSavedTerminal;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    quiet.c_lflag |= ECHONL;
    std::signal(SIGINT, restoreTerminalAndDie);
    std::signal(SIGTERM, restoreTerminalAndDie);
    std::signal(SIGHUP, restoreTerminalAndDie);
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0)
        throw CFailure(systemError("cannot switch the terminal's echo off"));
    gEchoOff = 1;
    std::string line;
    const bool read = static_cast<bool>(std::getline(std::cin, line));
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &gSavedTerminal);
    gEchoOff = 0;
    if (!read)
        throw CFailure("no password given");
    return line;
}

std::string askPassword()
{
    if (!isatty(STDIN_FILENO))
        return readLineFromStdin();
    const std::string first = askWithoutEcho("Password: ");
    const std::string second = askWithoutEcho("Reenter password: ");
    if (first != second)
        throw CFailure("the passwords do not match");
    return first;
}

// The path that is rewritten: a link's target, so that the link stays.
std::string resolve(const std::string& path)
{
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

std::string directoryOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

void writeAll(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size())
    {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw CFailure(systemError("cannot write"));
        done += static_cast<std::size_t>(n);
    }
}

// Writes the text beside the file and renames it over the file: readers see the old file or
// the new one, never a part. Keeps the old file's owner and group where it can, and its mode
// when that is stricter than kMostOpenMode.
void replaceFile(const std::string& path, const std::string& text)
{
    const std::string directory = directoryOf(path);
    std::string temporary = directory + "/.zandrel-passwd.XXXXXX";
    const int fd = mkstemp(&temporary[0]);
    if (fd < 0)
        throw CFailure(systemError("cannot create a file in " + directory));
    try
    {
        struct stat old;
        mode_t mode = kMostOpenMode;
        if (::stat(path.c_str(), &old) == 0)
        {
            mode = old.st_mode & kMostOpenMode;
            if ((old.st_uid != geteuid() || old.st_gid != getegid()) &&
                fchown(fd, old.st_uid, old.st_gid) != 0)
                std::cerr << "zandrel-passwd: warning: " << path
                          << " now belongs to this user: " << std::strerror(errno) << "\n";
        }
        if (fchmod(fd, mode) != 0)
            throw CFailure(systemError("cannot set the mode of " + temporary));
        writeAll(fd, text);
        if (fsync(fd) != 0)
            throw CFailure(systemError("cannot write " + temporary));
        if (::close(fd) != 0)
            throw CFailure(systemError("cannot write " + temporary));
    }
    catch (...)
    {
        ::close(fd);
        ::unlink(temporary.c_str());
        throw;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0)
    {
        const std::string reason = systemError("cannot replace " + path);
        ::unlink(temporary.c_str());
        throw CFailure(reason);
    }
    // The rename itself lasts once the directory is on disk.
    const int directoryFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY);
    if (directoryFd >= 0)
    {
        fsync(directoryFd);
        ::close(directoryFd);
    }
}

struct COptions
{
    bool mCreate = false;
    bool mBatch = false;
    bool mDelete = false;
    std::string mFile;
    std::string mUser;
    std::string mPassword;
};

// Returns false after printing the usage.
bool parseArguments(int argc, char** argv, COptions& options)
{
    int option;
    opterr = 0;
    while ((option = getopt(argc, argv, "+bcDh")) != -1)
    {
        switch (option)
        {
        case 'b': options.mBatch = true; break;
        case 'c': options.mCreate = true; break;
        case 'D': options.mDelete = true; break;
        default: return false;
        }
    }
    const int wanted = options.mBatch ? 3 : 2;
    if (argc - optind != wanted || (options.mDelete && (options.mBatch || options.mCreate)))
        return false;
    options.mFile = argv[optind];
    options.mUser = argv[optind + 1];
    if (options.mBatch)
        options.mPassword = argv[optind + 2];
    return true;
}

void checkUserName(const std::string& user)
{
    if (user.empty())
        throw CFailure("the user name is empty");
    if (user.find(':') != std::string::npos)
        throw CFailure("the user name must not contain ':' (it separates the name from the hash)");
    if (!CPasswordFile::isValidUserName(user))
        throw CFailure("the user name must not contain a line end or another control character");
}

// Every line the server would refuse, said before the file is written back with it.
void warnAboutMalformedLines(const std::string& path, const CPasswordFile& file)
{
    const auto& lines = file.lines();
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].mKind == CPasswordFile::tLineKind::Malformed)
            std::cerr << "zandrel-passwd: warning: " << path << " line " << i + 1 << ": " << lines[i].mProblem
                      << "; kept as it is, but the server refuses the file until it is mended\n";
}

int run(const COptions& options)
{
    checkUserName(options.mUser);
    const std::string path = resolve(options.mFile);
    CPasswordFile file;
    if (!options.mCreate)
    {
        if (::access(path.c_str(), F_OK) != 0)
            throw CFailure(options.mFile + " does not exist (use -c to create it)");
        try
        {
            file = CPasswordFile::read(path);
        }
        catch (const std::exception& e)
        {
            throw CFailure("cannot read " + options.mFile + ": " + e.what());
        }
        warnAboutMalformedLines(options.mFile, file);
    }

    if (options.mDelete)
    {
        if (!file.removeUser(options.mUser))
            throw CFailure("user " + options.mUser + " is not in " + options.mFile);
        replaceFile(path, file.text());
        std::cerr << "Deleting user " << options.mUser << "\n";
        return EXIT_SUCCESS;
    }

    const std::string password = options.mBatch ? options.mPassword : askPassword();
    if (password.empty())
        throw CFailure("the password is empty");
    const bool existed = file.setUser(options.mUser, CPasswordHash::make(password));
    replaceFile(path, file.text());
    std::cerr << (existed ? "Updating" : "Adding") << " password for user " << options.mUser << "\n";
    return EXIT_SUCCESS;
}
}  // namespace

int main(int argc, char** argv)
{
    COptions options;
    if (!parseArguments(argc, argv, options))
    {
        usage();
        return kExitUsage;
    }
    try
    {
        return run(options);
    }
    catch (const std::exception& e)
    {
        std::cerr << "zandrel-passwd: " << e.what() << "\n";
        return kExitError;
    }
}
