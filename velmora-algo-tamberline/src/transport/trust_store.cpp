/*
 * Finds out whether OpenSSL's default trust store holds anything to verify with, before a
 * connection needs it. The bundle file is loaded into a temporary store and searched; failing
 * that, the directories are scanned in turn for a name in subject-hash form, and the first hit
 * ends the search. A file or directory that cannot be read counts as empty, so the caller gets one
 * error naming both places.
 */
#include "transport/trust_store.hpp"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace velmora_algo_tamberline::transport {

namespace {

// The environment's choice, else OpenSSL's built-in default.
std::string configured(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    // A variable that is set but empty still wins over the built-in default.
    return value != nullptr ? value : fallback;
}

bool bundle_holds_certificate(const std::string& path) {
    const std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(),
                                                                        &X509_STORE_free);
    if (!store || X509_STORE_load_file(store.get(), path.c_str()) != 1) {
        return false;
    }
    // The list still belongs to the store, so it must not be freed here or used after the store is
    // gone.
    const auto* objects = X509_STORE_get0_objects(store.get());
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        // A bundle may also hold revocation lists, which cannot verify a server, so a successful
        // load alone proves nothing.
        if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509) {
            return true;
        }
    }
    return false;
}

// OpenSSL looks certificates up in a directory by subject hash: "1a2b3c4d.0" and the like.
bool is_hashed_name(std::string_view name) {
    const auto dot = name.find('.');
    // A name without a dot gives npos, which differs from 8 as well; the second test demands
    // something after the dot.
    if (dot != 8 || dot + 1 >= name.size()) {
        return false;
    }
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        const bool digit = c >= '0' && c <= '9';
        // Eight lower-case hex digits, then decimal digits: "1a2b3c4d.0" passes, while
        // "1a2b3c4d.r0", the form for revocation lists, does not.
        if (i < dot ? !hex : (i > dot && !digit)) {
            return false;
        }
    }
    return true;
}

bool directory_holds_certificate(const std::filesystem::path& directory) {
    std::error_code ec;
    // The error_code overloads keep a missing or unreadable directory from throwing; the loop then
    // ends and the answer is false.
    for (std::filesystem::directory_iterator it(directory, ec), end; !ec && it != end;
         it.increment(ec)) {
        if (is_hashed_name(it->path().filename().string())) {
            return true;
        }
    }
    return false;
}

}  // namespace

velmora_runtime::Result<void> check_trust_store() {
    const std::string file =
        configured(X509_get_default_cert_file_env(), X509_get_default_cert_file());
    const std::string directories =
        configured(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
    if (bundle_holds_certificate(file)) {
        return {};
    }
    std::string_view rest = directories;
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        if (directory_holds_certificate(std::filesystem::path(rest.substr(0, colon)))) {
            return {};
        }
        // With "a:b" the first round tries "a" and leaves "b"; the second finds no colon, tries
        // all of "b" and leaves nothing.
        rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    }
    return velmora_runtime::fail(
        "no root certificate could be loaded",
        {fmt::format("no certificate in the file {} nor in the directories {}", file,
                     directories)});
}

}  // namespace velmora_algo_tamberline::transport
