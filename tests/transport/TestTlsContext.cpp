/*
 * Tests loading of the TLS certificate and private key from the configuration keys under the
 * Zandrel.tls prefix. For each kind of bad input, the test checks that the resulting CTlsError
 * message names the offending key and path. It also checks that a reload serves the new pair only
 * to sessions created afterwards. A failed reload must keep the pair that was already loaded.
 */
#include "transport/CTlsContext.h"

#include "tests/client/CTestCertificates.h"
#include "tests/client/CTestTls.h"

#include <Poco/AutoPtr.h>
#include <Poco/Util/MapConfiguration.h>

#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <filesystem>
#include <functional>

namespace
{
// A key is set only for a non-empty path, so an empty string stands for an absent configuration
// key rather than an empty value.
Poco::AutoPtr<Poco::Util::MapConfiguration> tlsConfig(const std::string& certificate, const std::string& privateKey)
{
    Poco::AutoPtr<Poco::Util::MapConfiguration> config(new Poco::Util::MapConfiguration);
    if (!certificate.empty())
        config->setString("Zandrel.tls.certificate", certificate);
    if (!privateKey.empty())
        config->setString("Zandrel.tls.privateKey", privateKey);
    return config;
}

// The serial of the certificate a server-side TLS object would present, as hex.
std::string servedSerial(SSL* ssl) { return CTestTls::serialOf(SSL_get_certificate(ssl)); }

// Members initialise in declaration order, so mFiles exists before the two pairs are made in it.
// Each test gets a fresh directory with two unrelated pairs. The checks below expect subject CN
// alpha with serial A1, and CN beta with serial B2.
class TlsContextTest : public ::testing::Test
{
protected:
    CTestCertificates mFiles;
    CTestCertificates::Pair mGood = mFiles.make("good", "alpha", "A1");
    CTestCertificates::Pair mOther = mFiles.make("other", "beta", "B2");
};
}  // namespace

TEST_F(TlsContextTest, StartUpErrorsNameTheKeyAndThePath)
{
    const std::string missing = mFiles.directory() + "/missing.pem";
    const std::string garbage = mFiles.write("garbage.pem", "not a PEM file\n");
    const std::string encrypted = mFiles.makeEncryptedKey("encrypted");
    struct Case
    {
        const char* what;
        std::string certificate;
        std::string privateKey;
        std::vector<std::string> mentions;
    };
    const std::vector<Case> cases = {
        {"no certificate key", "", mGood.privateKey, {"Zandrel.tls.certificate"}},
        {"no private key key", mGood.certificate, "", {"Zandrel.tls.privateKey"}},
        {"missing certificate", missing, mGood.privateKey,
         {"Zandrel.tls.certificate", missing, "No such file"}},
        {"missing key", mGood.certificate, missing, {"Zandrel.tls.privateKey", missing, "No such file"}},
        {"directory as certificate", mFiles.directory(), mGood.privateKey,
         {"Zandrel.tls.certificate", mFiles.directory()}},
        {"garbage certificate", garbage, mGood.privateKey, {"Zandrel.tls.certificate", garbage}},
        {"garbage key", mGood.certificate, garbage, {"Zandrel.tls.privateKey", garbage}},
        {"key given as certificate", mGood.privateKey, mGood.privateKey,
         {"Zandrel.tls.certificate", mGood.privateKey}},
        {"encrypted key", mGood.certificate, encrypted, {"Zandrel.tls.privateKey", encrypted}},
        {"key of another certificate", mGood.certificate, mOther.privateKey,
         {"Zandrel.tls.privateKey", mOther.privateKey, mGood.certificate, "does not match"}},
    };
    // Every case must throw CTlsError, and its message must contain each listed text. Success
    // reaches ADD_FAILURE; any other exception type escapes the try and fails the test.
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        try
        {
            CTlsContext context(*tlsConfig(c.certificate, c.privateKey), "Zandrel.tls");
            ADD_FAILURE() << "loaded";
        }
        catch (const CTlsError& e)
        {
            for (const std::string& text : c.mentions)
                EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what() << " lacks " << text;
        }
    }
}

TEST_F(TlsContextTest, ReloadServesTheNewPairToNewSessionsOnlyAndKeepsTheOldOneOnFailure)
{
    // The files stay where the configuration names them; renewal replaces their contents.
    const std::string certificate = mFiles.directory() + "/server.crt";
    const std::string privateKey = mFiles.directory() + "/server.key";
    // Overwriting fixed paths mimics a renewal, so reload must reread the files rather than rely
    // on paths that have changed.
    const auto install = [&](const CTestCertificates::Pair& pair) {
        std::filesystem::copy_file(pair.certificate, certificate, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::copy_file(pair.privateKey, privateKey, std::filesystem::copy_options::overwrite_existing);
    };
    install(mGood);
    CTlsContext context(*tlsConfig(certificate, privateKey), "Zandrel.tls");
    EXPECT_NE(context.describe().find("CN=alpha, serial A1, valid until"), std::string::npos) << context.describe();
    // The returned SSL objects are freed by this test at the end.
    SSL* before = context.newSession(-1);

    install(mOther);
    context.reload();
    SSL* after = context.newSession(-1);
    // The session created before the reload still presents A1, so reload must not change sessions
    // that already exist.
    EXPECT_EQ(servedSerial(before), "A1");
    EXPECT_EQ(servedSerial(after), "B2");

    // A renewal caught half done (the certificate written, the key not yet), then a broken file.
    std::filesystem::copy_file(mGood.certificate, certificate, std::filesystem::copy_options::overwrite_existing);
    // At this point the certificate comes from the good pair and the key from the other, so the
    // mismatch check must reject the pair. Later the certificate is truncated and then the key
    // file is removed.
    EXPECT_THROW(context.reload(), CTlsError);
    mFiles.write("server.crt", "-----BEGIN CERTIFICATE-----\ntruncated");
    EXPECT_THROW(context.reload(), CTlsError);
    std::filesystem::remove(privateKey);
    EXPECT_THROW(context.reload(), CTlsError);
    // After three failed reloads, new sessions and describe still report the B2/beta pair from the
    // last successful load.
    SSL* later = context.newSession(-1);
    EXPECT_EQ(servedSerial(later), "B2");
    EXPECT_NE(context.describe().find("CN=beta"), std::string::npos);

    for (SSL* ssl : {before, after, later})
        SSL_free(ssl);
}
