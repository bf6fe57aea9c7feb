#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace platform::compress {

// The errors of the gzip reader, compared by identity.
extern const error::Error ErrGzipEOF;            // "EOF": no input at all
extern const error::Error ErrGzipUnexpectedEOF;  // the stream ends inside a member
extern const error::Error ErrGzipHeader;         // not a gzip member
extern const error::Error ErrGzipChecksum;       // CRC-32 or length of a member does not match

// One gzip member (RFC 1952) of data at the given DEFLATE level.
error::Result<std::string> GzipCompress(std::string_view data, int level = 6);

// Every member of a gzip stream, one after another. A stream cut short is an error and gives no
// bytes, as does any other fault.
error::Result<std::string> GzipUncompress(std::string_view data);

// The most bytes handed to zlib at a time, in and out: zlib counts them in 32 bits, so longer
// data goes in pieces. UINT_MAX unless a test lowers it to show the pieces on small data; 0
// restores the default.
void SetGzipPieceForTesting(size_t bytes);

}  // namespace platform::compress
