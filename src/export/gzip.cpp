// Gzip members: each block of a compressed file on its own, so blocks can be compressed
// on several processors at once and simply written one after another.
#include <zlib.h>

#include "export/export.h"

bool appendGzipMember(const char *data, size_t size, int level, std::vector<unsigned char> &out) {
    z_stream stream = {};
    // 15 + 16: the largest window, with a gzip header and trailer rather than zlib's.
    if (deflateInit2(&stream, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    size_t start = out.size();
    out.resize(start + deflateBound(&stream, (uLong)size) + 32);
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data));
    stream.avail_in = (uInt)size;
    stream.next_out = out.data() + start;
    stream.avail_out = (uInt)(out.size() - start);
    int result = deflate(&stream, Z_FINISH);
    size_t produced = stream.total_out;
    deflateEnd(&stream);
    out.resize(start + (result == Z_STREAM_END ? produced : 0));
    return result == Z_STREAM_END;
}
