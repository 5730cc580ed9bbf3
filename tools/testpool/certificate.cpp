/*
 * Makes short-lived self-signed TLS certificates and temporary directories to keep such files in.
 * make_self_signed generates a P-256 key, has self_signed build and sign the certificate, encodes
 * both as PEM in memory and then writes two files. OpenSSL objects are held by owning pointers, so
 * every early return frees them. Failures come back as results, with OpenSSL's queued errors or
 * the system's error text attached. A TempDirectory removes its directory and everything in it
 * when destroyed, so files that are still needed must not outlive it.
 */
#include "testpool/certificate.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace velmora_testpool {

namespace {

using velmora_runtime::fail;
using velmora_runtime::Result;

// Owners for the OpenSSL objects of one certificate.
struct FreeKey {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct FreeCertificate {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct FreeExtension {
    void operator()(X509_EXTENSION* extension) const { X509_EXTENSION_free(extension); }
};
// Freeing a memory BIO frees its buffer too, so pointers into the contents are valid only as long
// as the owner.
struct FreeBio {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct FreeNumber {
    void operator()(BIGNUM* number) const { BN_free(number); }
};
using Key = std::unique_ptr<EVP_PKEY, FreeKey>;
using Certificate = std::unique_ptr<X509, FreeCertificate>;
using Extension = std::unique_ptr<X509_EXTENSION, FreeExtension>;
using Bio = std::unique_ptr<BIO, FreeBio>;
using Number = std::unique_ptr<BIGNUM, FreeNumber>;

// Certificates live two days: long enough for any run, short enough not to linger.
constexpr long VALIDITY_SECONDS = 2L * 24 * 60 * 60;

// Fails with what `step` was doing and OpenSSL's queued errors, emptying the queue.
std::unexpected<velmora_runtime::Error> openssl_failure(std::string_view step) {
    std::vector<std::string> causes;
    // Each call takes the oldest error off the queue and gives 0 once it is empty. Left in place,
    // old errors would be reported with a later, unrelated failure.
    while (const unsigned long code = ERR_get_error()) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        causes.emplace_back(text);
    }
    return fail(fmt::format("certificate: {} failed", step), std::move(causes));
}

// Adds one extension given in OpenSSL's configuration syntax, e.g. "DNS:localhost".
Result<void> add_extension(X509* certificate, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The certificate is both issuer and subject here, so the key identifiers are worked out from
    // the certificate itself.
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    // X509_add_ext stores a copy, so this owner frees its own extension in either case. The
    // position -1 appends.
    const Extension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
    if (!extension || X509_add_ext(certificate, extension.get(), -1) != 1) {
        return openssl_failure(fmt::format("extension {}", value));
    }
    return {};
}

// The steps depend on each other: the subject is filled in before it is copied as issuer, the
// public key is set before the extension that hashes it, and signing comes last because the
// signature covers all the rest.
Result<Certificate> self_signed(EVP_PKEY* key, const std::string& common_name,
                                const std::vector<std::string>& alt_names) {
    Certificate certificate(X509_new());
    if (!certificate || X509_set_version(certificate.get(), X509_VERSION_3) != 1) {
        return openssl_failure("X509_new");
    }
    // A random positive 159-bit serial, as certificate authorities use.
    const Number serial(BN_new());
    // At most 159 bits leave the top bit of 20 bytes clear, so the encoded number stays positive
    // without an extra leading byte. The value is written straight into the certificate's own
    // serial field.
    if (!serial || BN_rand(serial.get(), 159, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
        BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get())) == nullptr) {
        return openssl_failure("serial number");
    }
    // Points into the certificate and must not be freed.
    X509_NAME* name = X509_get_subject_name(certificate.get());
    // OpenSSL limits a common name to 64 characters, so a longer first name fails here.
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                                   -1, 0) != 1 ||
        X509_set_issuer_name(certificate.get(), name) != 1) {
        return openssl_failure("subject name");
    }
    // Valid from now until 172800 seconds from now.
    if (X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(certificate.get()), VALIDITY_SECONDS) == nullptr ||
        X509_set_pubkey(certificate.get(), key) != 1) {
        return openssl_failure("validity and key");
    }
    // The extensions a self-signed root carries, so clients may trust it as its own issuer.
    const std::pair<int, std::string> extensions[] = {
        {NID_subject_key_identifier, "hash"},
        {NID_authority_key_identifier, "keyid:always"},
        {NID_basic_constraints, "critical,CA:TRUE"},
        {NID_subject_alt_name, fmt::format("{}", fmt::join(alt_names, ","))},
    };
    // The order of the list counts: the authority key identifier is copied from the subject key
    // identifier, which must already be in the certificate.
    for (const auto& [nid, value] : extensions) {
        if (auto added = add_extension(certificate.get(), nid, value); !added) {
            return std::unexpected(added.error());
        }
    }
    // Returns the size of the signature, so 0 is the failure, not a value other than 1.
    if (X509_sign(certificate.get(), key, EVP_sha256()) == 0) {
        return openssl_failure("X509_sign");
    }
    return certificate;
}

// Writes `bio`'s contents to a new file with the given permissions.
Result<void> write_file(const std::filesystem::path& path, BIO* bio, mode_t mode) {
    char* data = nullptr;
    // Gives a pointer into the BIO's buffer, not a copy; the caller keeps the BIO alive until the
    // writing is done.
    const long size = BIO_get_mem_data(bio, &data);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        return fail(fmt::format("certificate: cannot write {}", path.string()),
                    {std::strerror(errno)});
    }
    long written = 0;
    // One write may take only part of the data: if 300 of 700 bytes went out, the next call starts
    // at byte 300 and asks for 400. A call interrupted by a signal is simply repeated.
    while (written < size) {
        const ssize_t n = ::write(fd, data + written, static_cast<std::size_t>(size - written));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // Saved first, because close may overwrite errno.
            const int error = errno;
            ::close(fd);
            return fail(fmt::format("certificate: cannot write {}", path.string()),
                        {std::strerror(error)});
        }
        written += n;
    }
    // Some file systems report a failed write only at close, so its result counts as well.
    if (::close(fd) != 0) {
        return fail(fmt::format("certificate: cannot write {}", path.string()),
                    {std::strerror(errno)});
    }
    return {};
}

}  // namespace

Result<TempDirectory> TempDirectory::create() {
    // mkdtemp replaces the six X's in place, so it needs a writable string, which afterwards holds
    // the real path.
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        return fail(fmt::format("mkdtemp: {}", std::strerror(errno)));
    }
    return TempDirectory(pattern);
}

TempDirectory::TempDirectory(TempDirectory&& other) noexcept : path_(std::move(other.path_)) {
    // A moved-from path need not be empty, and the empty path is what tells the destructor that
    // nothing is owned. Without this, two objects would remove the same directory.
    other.path_.clear();
}

TempDirectory& TempDirectory::operator=(TempDirectory&& other) noexcept {
    // Assigning an object to itself would otherwise delete its own directory.
    if (this != &other) {
        std::error_code ignored;
        if (!path_.empty()) {
            std::filesystem::remove_all(path_, ignored);
        }
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

TempDirectory::~TempDirectory() {
    if (!path_.empty()) {
        // Errors go into this code instead of being thrown, since a destructor must not throw; a
        // directory that cannot be removed is left behind.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
}

Result<TlsFiles> make_self_signed(const std::filesystem::path& directory, std::string_view stem,
                                  const std::vector<std::string>& alt_names) {
    if (alt_names.empty()) {
        return fail("a certificate needs at least one subjectAltName");
    }
    const auto& first = alt_names.front();
    // Drops the type prefix: in "DNS:localhost" the colon is at 3, so the name starts at 4 and is
    // "localhost". Without a colon, npos + 1 wraps to 0 and the whole text is used.
    const std::string common_name = first.substr(first.find(':') + 1);
    const Key key(EVP_EC_gen("P-256"));
    if (!key) {
        return openssl_failure("EC P-256 key generation");
    }
    auto certificate = self_signed(key.get(), common_name, alt_names);
    if (!certificate) {
        return std::unexpected(certificate.error());
    }
    // Both encodings are finished in memory before a file is opened, so an encoding failure leaves
    // nothing on disk.
    const Bio certificate_pem(BIO_new(BIO_s_mem()));
    const Bio key_pem(BIO_new(BIO_s_mem()));
    if (!certificate_pem || !key_pem ||
        PEM_write_bio_X509(certificate_pem.get(), certificate->get()) != 1 ||
        PEM_write_bio_PrivateKey(key_pem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
            1) {
        return openssl_failure("PEM encoding");
    }
    // The stem "server" gives server.crt and server.key.
    TlsFiles files{directory / fmt::format("{}.crt", stem),
                   directory / fmt::format("{}.key", stem)};
    if (auto written = write_file(files.certificate, certificate_pem.get(), 0644); !written) {
        return std::unexpected(written.error());
    }
    // The key was encoded without a cipher and so is readable as it stands, hence the mode that
    // admits only the owner.
    if (auto written = write_file(files.private_key, key_pem.get(), 0600); !written) {
        return std::unexpected(written.error());
    }
    return files;
}

}  // namespace velmora_testpool
