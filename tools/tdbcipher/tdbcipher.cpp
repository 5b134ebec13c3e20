// Build-time tool: enciphers the text catalogue into the stored text table.
//
//   tdbcipher <textids.tsv> <coretexts.tsv> <key-hex> <nonce-base-hex> <nonce-offset>
//             <out-table.inc> <out-cipher.hpp>
//
// textids.tsv: NAME<TAB>value per identifier (lines starting with # are
// comments). coretexts.tsv: NAME<TAB>ARGS<TAB>text per identifier (ARGS: the
// number of format arguments, checked by the tests), with the escapes
// backslash-n, backslash-t and a doubled backslash in the text. Every identifier must have exactly one text and every
// text must name an identifier.
//
// Each text is enciphered with AES-256-GCM under the key and the nonce
// base (8 bytes) || big-endian uint32(nonce offset + identifier value); an
// entry is the hexadecimal text of ciphertext || 16-byte tag. An empty
// nonce-base argument derives the nonce base from a SHA-256 digest of the
// catalogue, so that a changed catalogue is never enciphered under the
// nonces of an earlier one.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

[[noreturn]] void Fail(const std::string& msg) {
    std::cerr << "tdbcipher: " << msg << "\n";
    std::exit(1);
}

std::vector<std::string> Lines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) Fail("cannot read " + path);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        out.push_back(line);
    }
    return out;
}

std::vector<unsigned char> FromHex(const std::string& hex, std::size_t expected, const char* what) {
    if (hex.size() != expected * 2) Fail(std::string(what) + ": expected " + std::to_string(expected) + " bytes");
    std::vector<unsigned char> out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        out.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

std::string ToHex(const unsigned char* p, std::size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    s.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        s.push_back(d[p[i] >> 4]);
        s.push_back(d[p[i] & 15]);
    }
    return s;
}

std::string Unescape(const std::string& s, const std::string& name) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\') {
            out.push_back(s[i]);
            continue;
        }
        if (++i == s.size()) Fail("dangling backslash in text of " + name);
        switch (s[i]) {
            case 'n': out.push_back('\n'); break;
            case 't': out.push_back('\t'); break;
            case '\\': out.push_back('\\'); break;
            default: Fail(std::string("unknown escape \\") + s[i] + " in text of " + name);
        }
    }
    return out;
}

std::string CppBytes(const std::vector<unsigned char>& b) {
    std::ostringstream o;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i) o << ", ";
        o << "0x" << ToHex(&b[i], 1);
    }
    return o.str();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 8) Fail("usage: tdbcipher ids texts key nonce-base offset out-table out-cipher");
    const auto key = FromHex(argv[3], 32, "key");
    const std::string nonceBaseArg = argv[4];
    const unsigned long long offset = std::stoull(argv[5]);

    std::vector<std::pair<std::string, long>> ids;
    std::set<long> values;
    for (const auto& l : Lines(argv[1])) {
        const auto tab = l.find('\t');
        if (tab == std::string::npos) Fail("bad identifier line: " + l);
        const long v = std::stol(l.substr(tab + 1));
        if (v < 0 || !values.insert(v).second) Fail("bad or repeated identifier value in: " + l);
        ids.emplace_back(l.substr(0, tab), v);
    }
    std::map<std::string, std::string> texts;
    std::string catalogue;
    for (const auto& l : Lines(argv[2])) {
        const auto tab = l.find('\t');
        const auto tab2 = tab == std::string::npos ? tab : l.find('\t', tab + 1);
        if (tab2 == std::string::npos || l.find_first_not_of("0123456789", tab + 1) != tab2 || tab2 == tab + 1)
            Fail("bad text line: " + l);
        const std::string name = l.substr(0, tab);
        if (!texts.emplace(name, Unescape(l.substr(tab2 + 1), name)).second) Fail("two texts for " + name);
        catalogue += l;
        catalogue += '\n';
    }
    for (const auto& [name, v] : ids) {
        if (!texts.count(name)) Fail("no text for identifier " + name);
        if (offset + static_cast<unsigned long long>(v) > 0xFFFFFFFFull) Fail("nonce offset too large");
    }
    if (texts.size() != ids.size()) Fail("the catalogue holds texts of unknown identifiers");

    std::vector<unsigned char> nonceSrc;
    if (nonceBaseArg.empty()) {
        unsigned char digest[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char*>(catalogue.data()), catalogue.size(), digest);
        nonceSrc.assign(digest, digest + 10);
    } else {
        nonceSrc = FromHex(nonceBaseArg, 10, "nonce base");
    }

    std::ofstream table(argv[6], std::ios::binary);
    table << "// Generated by tdbcipher from the text catalogue. Do not edit.\n";
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    for (const auto& [name, v] : ids) {
        const std::string& text = texts[name];
        unsigned char nonce[12];
        std::copy(nonceSrc.begin(), nonceSrc.begin() + 8, nonce);
        const std::uint32_t ctr = static_cast<std::uint32_t>(offset + static_cast<unsigned long long>(v));
        nonce[8] = static_cast<unsigned char>(ctr >> 24);
        nonce[9] = static_cast<unsigned char>(ctr >> 16);
        nonce[10] = static_cast<unsigned char>(ctr >> 8);
        nonce[11] = static_cast<unsigned char>(ctr);
        std::vector<unsigned char> out(text.size() + 16);
        int len = 0, fin = 0;
        if (EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
            EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce) != 1 ||
            EVP_EncryptUpdate(ctx, out.data(), &len, reinterpret_cast<const unsigned char*>(text.data()),
                              static_cast<int>(text.size())) != 1 ||
            EVP_EncryptFinal_ex(ctx, out.data() + len, &fin) != 1 ||
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + text.size()) != 1)
            Fail("encryption failed for " + name);
        table << "{" << v << ", \"" << ToHex(out.data(), out.size()) << "\"},\n";
    }
    EVP_CIPHER_CTX_free(ctx);

    std::ofstream cipher(argv[7], std::ios::binary);
    cipher << "// Generated by tdbcipher. Do not edit.\n#pragma once\n#include <cstdint>\n"
           << "namespace zeqkit::tdb {\n"
           << "inline constexpr unsigned char kKey[32] = {" << CppBytes(key) << "};\n"
           << "inline constexpr unsigned char kNonceBaseSource[10] = {" << CppBytes(nonceSrc) << "};\n"
           << "inline constexpr std::uint32_t kNonceOffset = " << offset << "u;\n"
           << "}\n";
    return table && cipher ? 0 : 1;
}
