#pragma once

#include "velmora_runtime/error.hpp"

namespace velmora_algo_tamberline::transport {

// Whether OpenSSL's default trust store, as this process would load it (SSL_CERT_FILE and
// SSL_CERT_DIR honoured), can verify anything: a bundle file with at least one certificate, or
// a certificate directory with at least one hashed entry (loaded lazily by OpenSSL, so it is not
// read here). A missing store is this machine's problem, not the pool's: it is reported before
// any address is tried. Error: "no root certificate could be loaded", with the places searched
// as cause. Any thread.
velmora_runtime::Result<void> check_trust_store();

}  // namespace velmora_algo_tamberline::transport
