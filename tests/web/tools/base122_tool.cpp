// Reads records of [u32 little-endian length][bytes] from standard input and
// writes, for each, [u32 length][its Base122 text] to standard output, so a
// browser test can compare its encoder with the program's own.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "convert/base122.hpp"

namespace {

bool read_exact(void* p, std::size_t n) { return n == 0 || std::fread(p, 1, n, stdin) == n; }

void write_u32(std::uint32_t v) {
    unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                          static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
    std::fwrite(b, 1, 4, stdout);
}

}  // namespace

int main() {
    std::vector<unsigned char> in;
    std::string out;
    for (;;) {
        unsigned char b[4];
        if (!read_exact(b, 4)) break;
        const std::uint32_t len = b[0] | (b[1] << 8) | (b[2] << 16) | (std::uint32_t(b[3]) << 24);
        in.resize(len);
        if (!read_exact(in.data(), len)) return 1;
        out.clear();
        tevlo::convert::encode_base122(in, out);
        write_u32(static_cast<std::uint32_t>(out.size()));
        std::fwrite(out.data(), 1, out.size(), stdout);
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
