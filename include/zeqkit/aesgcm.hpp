// AES-256 in Galois/Counter Mode, decipherment with a 96-bit nonce and no
// associated data: what the text table needs of a cipher, without loading a
// cryptography library into the process (its code pages and its one-time
// set-up cost more than the whole table's decipherment).
//
// The forward cipher uses the usual four 1 KiB round tables, built at
// compile time from the S-box (itself computed from the field inverse and
// the affine map); GHASH multiplies by H with a 4-bit table per key. The
// byte-order helpers are forced inline: the table's module is built for
// size, where they stayed calls (5 % of the whole table's decipherment). A
// keyed object is immutable once built, so one object serves any number of
// threads at once. Keeps no other state.
//
// The table is enciphered at build time by the build tool through the
// system's cryptography library; the tests check the two against each other.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zeqkit::aesgcm {

namespace detail {

constexpr std::uint8_t XTime(std::uint8_t x) {
    return static_cast<std::uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1b : 0x00));
}

constexpr std::uint8_t GfMul(std::uint8_t a, std::uint8_t b) {
    std::uint8_t r = 0;
    while (b) {
        if (b & 1) r ^= a;
        a = XTime(a);
        b >>= 1;
    }
    return r;
}

constexpr std::uint8_t Rotl8(std::uint8_t x, int n) {
    return static_cast<std::uint8_t>((x << n) | (x >> (8 - n)));
}

constexpr std::array<std::uint8_t, 256> MakeSBox() {
    std::array<std::uint8_t, 256> s{};
    for (int x = 0; x < 256; ++x) {
        std::uint8_t inv = 0;  // x^254, the multiplicative inverse (0 for 0)
        if (x) {
            std::uint8_t p = static_cast<std::uint8_t>(x), r = 1;
            for (int e = 254; e; e >>= 1, p = GfMul(p, p))
                if (e & 1) r = GfMul(r, p);
            inv = r;
        }
        s[x] = static_cast<std::uint8_t>(inv ^ Rotl8(inv, 1) ^ Rotl8(inv, 2) ^ Rotl8(inv, 3) ^ Rotl8(inv, 4) ^ 0x63);
    }
    return s;
}

inline constexpr std::array<std::uint8_t, 256> kSBox = MakeSBox();

constexpr std::uint32_t Rotr32(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// kTe[k][x]: SubBytes, ShiftRows' column and MixColumns of byte x in row k.
constexpr std::array<std::array<std::uint32_t, 256>, 4> MakeTe() {
    std::array<std::array<std::uint32_t, 256>, 4> t{};
    for (int x = 0; x < 256; ++x) {
        const std::uint8_t s = kSBox[x];
        const std::uint32_t w = (std::uint32_t{GfMul(s, 2)} << 24) | (std::uint32_t{s} << 16) |
                                (std::uint32_t{s} << 8) | std::uint32_t{GfMul(s, 3)};
        for (int k = 0; k < 4; ++k) t[k][x] = k ? Rotr32(w, 8 * k) : w;
    }
    return t;
}

inline constexpr std::array<std::array<std::uint32_t, 256>, 4> kTe = MakeTe();

// The reduction term of the four bits a 4-bit step shifts out of GHASH's
// accumulator, in the top 16 bits.
constexpr std::array<std::uint16_t, 16> MakeLast4() {
    std::array<std::uint16_t, 16> t{};
    for (int r = 0; r < 16; ++r)
        for (int j = 0; j < 4; ++j)
            if (r & (1 << j)) t[r] = static_cast<std::uint16_t>(t[r] ^ (0xe100 >> (3 - j)));
    return t;
}

inline constexpr std::array<std::uint16_t, 16> kLast4 = MakeLast4();

[[gnu::always_inline]] inline std::uint32_t Load32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
[[gnu::always_inline]] inline void Store32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}
[[gnu::always_inline]] inline std::uint64_t Load64(const std::uint8_t* p) {
    return (std::uint64_t{Load32(p)} << 32) | Load32(p + 4);
}
[[gnu::always_inline]] inline void Store64(std::uint8_t* p, std::uint64_t v) {
    Store32(p, static_cast<std::uint32_t>(v >> 32));
    Store32(p + 4, static_cast<std::uint32_t>(v));
}

}  // namespace detail

inline constexpr std::size_t kKeyLen = 32;
inline constexpr std::size_t kNonceLen = 12;
inline constexpr std::size_t kTagLen = 16;

// AES-256 keyed once; Encrypt is the forward cipher of one block.
class Aes256 {
public:
    explicit Aes256(const std::uint8_t* key) {
        using namespace detail;
        for (int i = 0; i < 8; ++i) m_rk[i] = Load32(key + 4 * i);
        std::uint8_t rcon = 1;
        for (int i = 8; i < 60; ++i) {
            std::uint32_t t = m_rk[i - 1];
            if (i % 8 == 0) {
                t = (t << 8) | (t >> 24);
                t = SubWord(t) ^ (std::uint32_t{rcon} << 24);
                rcon = XTime(rcon);
            } else if (i % 8 == 4) {
                t = SubWord(t);
            }
            m_rk[i] = m_rk[i - 8] ^ t;
        }
    }

    void Encrypt(const std::uint8_t* in, std::uint8_t* out) const {
        using namespace detail;
        const auto& T0 = kTe[0];
        const auto& T1 = kTe[1];
        const auto& T2 = kTe[2];
        const auto& T3 = kTe[3];
        std::uint32_t s0 = Load32(in) ^ m_rk[0], s1 = Load32(in + 4) ^ m_rk[1];
        std::uint32_t s2 = Load32(in + 8) ^ m_rk[2], s3 = Load32(in + 12) ^ m_rk[3];
        const std::uint32_t* rk = m_rk + 4;
        for (int round = 1; round < 14; ++round, rk += 4) {
            const std::uint32_t t0 = T0[s0 >> 24] ^ T1[(s1 >> 16) & 0xff] ^ T2[(s2 >> 8) & 0xff] ^ T3[s3 & 0xff] ^ rk[0];
            const std::uint32_t t1 = T0[s1 >> 24] ^ T1[(s2 >> 16) & 0xff] ^ T2[(s3 >> 8) & 0xff] ^ T3[s0 & 0xff] ^ rk[1];
            const std::uint32_t t2 = T0[s2 >> 24] ^ T1[(s3 >> 16) & 0xff] ^ T2[(s0 >> 8) & 0xff] ^ T3[s1 & 0xff] ^ rk[2];
            const std::uint32_t t3 = T0[s3 >> 24] ^ T1[(s0 >> 16) & 0xff] ^ T2[(s1 >> 8) & 0xff] ^ T3[s2 & 0xff] ^ rk[3];
            s0 = t0, s1 = t1, s2 = t2, s3 = t3;
        }
        Store32(out, Last(s0, s1, s2, s3) ^ rk[0]);
        Store32(out + 4, Last(s1, s2, s3, s0) ^ rk[1]);
        Store32(out + 8, Last(s2, s3, s0, s1) ^ rk[2]);
        Store32(out + 12, Last(s3, s0, s1, s2) ^ rk[3]);
    }

private:
    [[gnu::always_inline]] static std::uint32_t SubWord(std::uint32_t w) {
        using detail::kSBox;
        return (std::uint32_t{kSBox[w >> 24]} << 24) | (std::uint32_t{kSBox[(w >> 16) & 0xff]} << 16) |
               (std::uint32_t{kSBox[(w >> 8) & 0xff]} << 8) | kSBox[w & 0xff];
    }
    // The last round's SubBytes and ShiftRows of one column (no MixColumns).
    [[gnu::always_inline]] static std::uint32_t Last(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
        using detail::kSBox;
        return (std::uint32_t{kSBox[a >> 24]} << 24) | (std::uint32_t{kSBox[(b >> 16) & 0xff]} << 16) |
               (std::uint32_t{kSBox[(c >> 8) & 0xff]} << 8) | kSBox[d & 0xff];
    }

    std::uint32_t m_rk[60];
};

// AES-256-GCM keyed once: the cipher and GHASH's table for H = E(K, 0).
class Gcm {
public:
    explicit Gcm(const std::uint8_t* key) : m_aes(key) {
        using namespace detail;
        std::uint8_t h[16] = {};
        m_aes.Encrypt(h, h);
        std::uint64_t vh = Load64(h), vl = Load64(h + 8);
        m_hh[8] = vh;
        m_hl[8] = vl;
        for (int i = 4; i > 0; i >>= 1) {  // H times x, x^2, x^3 (a right shift each)
            const std::uint64_t t = (vl & 1) ? 0xe100000000000000ull : 0;
            vl = (vh << 63) | (vl >> 1);
            vh = (vh >> 1) ^ t;
            m_hh[i] = vh;
            m_hl[i] = vl;
        }
        m_hh[0] = m_hl[0] = 0;
        for (int i = 2; i <= 8; i *= 2)
            for (int j = 1; j < i; ++j) {
                m_hh[i + j] = m_hh[i] ^ m_hh[j];
                m_hl[i + j] = m_hl[i] ^ m_hl[j];
            }
    }

    // Deciphers in[0, n) with the tag in[n, n + kTagLen) under the nonce into
    // out[0, n). False when the tag does not verify; out is then all zero.
    bool Decrypt(const std::uint8_t* nonce, const std::uint8_t* in, std::size_t n, std::uint8_t* out) const {
        using namespace detail;
        std::uint8_t y[16] = {};
        for (std::size_t i = 0; i < n; i += 16) {
            const std::size_t k = n - i < 16 ? n - i : 16;
            for (std::size_t j = 0; j < k; ++j) y[j] ^= in[i + j];
            Mul(y);
        }
        std::uint8_t len[16] = {};  // bit lengths of the (absent) associated data and of the ciphertext
        Store64(len + 8, static_cast<std::uint64_t>(n) * 8);
        for (int j = 0; j < 16; ++j) y[j] ^= len[j];
        Mul(y);

        std::uint8_t ctr[16], ks[16];
        for (std::size_t j = 0; j < kNonceLen; ++j) ctr[j] = nonce[j];
        Store32(ctr + 12, 1);
        m_aes.Encrypt(ctr, ks);
        std::uint8_t diff = 0;
        for (std::size_t j = 0; j < kTagLen; ++j) diff |= static_cast<std::uint8_t>(ks[j] ^ y[j] ^ in[n + j]);
        if (diff) {
            for (std::size_t j = 0; j < n; ++j) out[j] = 0;
            return false;
        }
        std::uint32_t c = 1;
        for (std::size_t i = 0; i < n; i += 16) {
            Store32(ctr + 12, ++c);
            m_aes.Encrypt(ctr, ks);
            const std::size_t k = n - i < 16 ? n - i : 16;
            for (std::size_t j = 0; j < k; ++j) out[i + j] = static_cast<std::uint8_t>(in[i + j] ^ ks[j]);
        }
        return true;
    }

private:
    // x = x * H in GF(2^128), GCM's bit order.
    void Mul(std::uint8_t* x) const {
        using namespace detail;
        unsigned lo = x[15] & 0xf;
        std::uint64_t zh = m_hh[lo], zl = m_hl[lo];
        for (int i = 15; i >= 0; --i) {
            lo = x[i] & 0xf;
            const unsigned hi = (x[i] >> 4) & 0xf;
            if (i != 15) {
                const unsigned rem = static_cast<unsigned>(zl & 0xf);
                zl = (zh << 60) | (zl >> 4);
                zh = (zh >> 4) ^ (std::uint64_t{kLast4[rem]} << 48);
                zh ^= m_hh[lo];
                zl ^= m_hl[lo];
            }
            const unsigned rem = static_cast<unsigned>(zl & 0xf);
            zl = (zh << 60) | (zl >> 4);
            zh = (zh >> 4) ^ (std::uint64_t{kLast4[rem]} << 48);
            zh ^= m_hh[hi];
            zl ^= m_hl[hi];
        }
        Store64(x, zh);
        Store64(x + 8, zl);
    }

    Aes256 m_aes;
    std::uint64_t m_hh[16];
    std::uint64_t m_hl[16];
};

}  // namespace zeqkit::aesgcm
