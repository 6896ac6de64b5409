/*
 * Hashes a text with OpenSSL's MD5 and keeps the hexadecimal digest of the last text. Setter and
 * getter take the same mutex, so a reader gets the digest from before or after an update, not from
 * the middle of one.
 */
#include "config/crypto_md5.h"

#include <openssl/evp.h>

#include <memory>

void TCryptoMd5::setText(const std::string& text) {
    std::lock_guard lock(m_mutex);
    if (text == m_lastText) return;
    m_lastText = text;
    m_digest = digestOf(text);
}

std::string TCryptoMd5::getDigest() const {
    std::lock_guard lock(m_mutex);
    return m_digest;
}

std::string TCryptoMd5::digestOf(const std::string& text) {
    // The deleter frees the context on each return path.
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), text.data(), text.size()) != 1 ||
        EVP_DigestFinal_ex(context.get(), hash, &length) != 1 || length != 16) {
        return std::string();
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string digest;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: the byte 0x3A becomes "3", then "a".
        digest += kDigits[hash[i] >> 4];
        digest += kDigits[hash[i] & 0x0F];
    }
    return digest;
}
