// Certificates made with the OpenSSL library: what a TLS client checks of them.

#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "testpool/certificate.hpp"

namespace {

// Lets unique_ptr release OpenSSL objects through the library's own functions, so a failed
// assertion that leaves a test early does not leak them.
struct FreeCertificate {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct FreeKey {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// Gives null both when the file cannot be opened and when it holds no readable PEM certificate.
// The file is closed on either outcome of the read, as nothing returns in between.
std::unique_ptr<X509, FreeCertificate> read_certificate(const std::filesystem::path& path) {
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) {
        return nullptr;
    }
    std::unique_ptr<X509, FreeCertificate> certificate(
        PEM_read_X509(file, nullptr, nullptr, nullptr));
    std::fclose(file);
    return certificate;
}

// Works like read_certificate. No passphrase is supplied, so the key file is expected to be
// unencrypted.
std::unique_ptr<EVP_PKEY, FreeKey> read_key(const std::filesystem::path& path) {
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) {
        return nullptr;
    }
    std::unique_ptr<EVP_PKEY, FreeKey> key(PEM_read_PrivateKey(file, nullptr, nullptr, nullptr));
    std::fclose(file);
    return key;
}

TEST(CertificateTest, SelfSignedForTheGivenNamesWithItsKey) {
    auto directory = velmora_testpool::TempDirectory::create();
    ASSERT_TRUE(directory) << directory.error().message();
    const auto files = velmora_testpool::make_self_signed(directory->path(), "pool",
                                                          {"DNS:localhost", "IP:127.0.0.1"});
    ASSERT_TRUE(files) << files.error().chain();
    // The base name "pool" only names the two files; it does not appear among the names the
    // certificate is made for.
    EXPECT_EQ(files->certificate, directory->path() / "pool.crt");
    EXPECT_EQ(files->private_key, directory->path() / "pool.key");

    const auto certificate = read_certificate(files->certificate);
    const auto key = read_key(files->private_key);
    // Fatal on failure, because the checks below use both pointers.
    ASSERT_TRUE(certificate && key);
    EXPECT_EQ(X509_check_private_key(certificate.get(), key.get()), 1);
    // Signed by its own key, so a client may trust it as its own root.
    EXPECT_EQ(X509_verify(certificate.get(), key.get()), 1);
    // Compares issuer and subject rather than the signature, and reports success as X509_V_OK,
    // which is 0, unlike the neighbouring calls that return 1.
    EXPECT_EQ(X509_check_issued(certificate.get(), certificate.get()), X509_V_OK);
    EXPECT_EQ(X509_check_host(certificate.get(), "localhost", 0, 0, nullptr), 1);
    EXPECT_EQ(X509_check_ip_asc(certificate.get(), "127.0.0.1", 0), 1);
    // These functions return 0 for a mismatch and a negative number for an error, so expecting
    // exactly 0 also proves that the check itself ran.
    EXPECT_EQ(X509_check_host(certificate.get(), "other-host.invalid", 0, 0, nullptr), 0);
    EXPECT_EQ(X509_check_ip_asc(certificate.get(), "127.0.0.2", 0), 0);
    // The result is negative for a past time, positive for a future one and 0 on error, so the
    // strict comparisons fail on an unreadable date too.
    EXPECT_LT(X509_cmp_current_time(X509_get0_notBefore(certificate.get())), 0);
    EXPECT_GT(X509_cmp_current_time(X509_get0_notAfter(certificate.get())), 0);
    // Zeroed, so a subject without a common name compares as an empty string instead of reading
    // stray memory.
    char common_name[64] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(certificate.get()), NID_commonName, common_name,
                              sizeof common_name);
    EXPECT_STREQ(common_name, "localhost");

    struct stat key_status {};
    ASSERT_EQ(::stat(files->private_key.c_str(), &key_status), 0);
    // The mask drops the file type bits that st_mode also carries, leaving just the permissions.
    EXPECT_EQ(key_status.st_mode & 0777, 0600U) << "the key is its owner's only";
}

TEST(CertificateTest, FailuresAreErrorsThatSayWhy) {
    auto directory = velmora_testpool::TempDirectory::create();
    ASSERT_TRUE(directory);
    // Each row breaks one input and leaves the others usable. The last expects the complaint about
    // c.crt, so in a missing directory the certificate must be the file whose write is reported.
    const struct {
        const char* name;
        std::filesystem::path directory;
        std::vector<std::string> alt_names;
        std::string message;
    } cases[] = {
        {"no names", directory->path(), {}, "a certificate needs at least one subjectAltName"},
        {"a name OpenSSL does not know",
         directory->path(),
         {"BOGUS:x"},
         "certificate: extension BOGUS:x failed"},
        {"a missing directory",
         directory->path() / "missing",
         {"DNS:localhost"},
         "certificate: cannot write " + (directory->path() / "missing" / "c.crt").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto files = velmora_testpool::make_self_signed(c.directory, "c", c.alt_names);
        // Must hold before error() is read below. A failure here ends the test, so later rows are
        // not tried.
        ASSERT_FALSE(files);
        // Compares the full text, so rewording a message means changing it here too.
        EXPECT_EQ(files.error().message(), c.message);
    }
}

}  // namespace
