#include "protocol/difficulty.hpp"

#include <boost/multiprecision/cpp_int.hpp>

namespace velmora_algo_tamberline::protocol {

double difficulty(const Uint256& value) {
    using Wide = boost::multiprecision::uint512_t;
    Wide divisor = 0;
    for (const std::uint8_t byte : value) {
        divisor = (divisor << 8) | byte;
    }
    if (divisor == 0) {
        divisor = 1;
    }
    const Wide whole = (Wide(1) << 256) / divisor;
    const Wide rest = (Wide(1) << 256) % divisor;
    // The quotient alone would lose the fraction that matters for targets near 2^256.
    return whole.convert_to<double>() + rest.convert_to<double>() / divisor.convert_to<double>();
}

}  // namespace velmora_algo_tamberline::protocol
