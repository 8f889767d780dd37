/*
 * Declares SHA-256 in one-shot form, as a raw digest or as text, and as a streaming object fed
 * through update() and ended by finish().
 */
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tevlo {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

// Incremental form for streamed data.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::string_view bytes);
    Sha256Digest finish();

private:
    void* ctx_;
};

}  // namespace tevlo
