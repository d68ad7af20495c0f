// SHA-256 of a byte string as 64 lower-case hexadecimal digits, through OpenSSL's EVP interface.
#pragma once

#include <string>
#include <string_view>

namespace tovlex {

// Two zero-padded digits per digest byte, in byte order. Throws InternalError when the digest
// cannot be computed (OpenSSL out of memory).
std::string sha256_hex(std::string_view bytes);

}  // namespace tovlex
