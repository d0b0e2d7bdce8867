/*
 * Builds test certificate files by running the openssl command line into a private temporary
 * directory, which the destructor deletes together with everything in it. make, makeEncryptedKey
 * and write each return the path of the file they wrote there.
 */
#include "tests/client/CTestCertificates.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace
{
void run(const std::string& command)
{
    // Output is discarded, and any non-zero exit status becomes a std::runtime_error naming the
    // command.
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("failed: " + command);
}
}  // namespace

CTestCertificates::CTestCertificates()
{
    // mkdtemp replaces the XXXXXX in place, so pattern then holds the created directory's name.
    char pattern[] = "/tmp/zandrel-certs-XXXXXX";
    if (!mkdtemp(pattern))
        throw std::runtime_error("cannot create a temporary directory");
    mDirectory = pattern;
}

CTestCertificates::~CTestCertificates()
{
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing.
    std::filesystem::remove_all(mDirectory, ignored);
}

CTestCertificates::Pair CTestCertificates::make(const std::string& name, const std::string& commonName,
                                                const std::string& serialHex)
{
    const Pair pair{mDirectory + "/" + name + ".crt", mDirectory + "/" + name + ".key"};
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj '/CN=" + commonName + "' -set_serial 0x" + serialHex
        + " -addext 'subjectAltName=DNS:localhost,IP:127.0.0.1'"
        " -keyout '" + pair.privateKey + "' -out '" + pair.certificate + "'");
    return pair;
}

std::string CTestCertificates::makeEncryptedKey(const std::string& name)
{
    const std::string path = mDirectory + "/" + name + ".key";
    run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -aes256 -pass pass:secret -out '"
        + path + "'");
    return path;
}

std::string CTestCertificates::write(const std::string& fileName, const std::string& text)
{
    const std::string path = mDirectory + "/" + fileName;
    std::ofstream(path) << text;
    return path;
}
