#pragma once
// MD5 digest of a text, as 32 lower-case hexadecimal digits; kept for the last text given, so
// the same text is not hashed twice.
#include <mutex>
#include <string>

class TCryptoMd5 {
public:
    TCryptoMd5() = default;
    virtual ~TCryptoMd5() = default;
    TCryptoMd5(const TCryptoMd5&) = delete;
    TCryptoMd5& operator=(const TCryptoMd5&) = delete;

    // Computes the digest of the text unless it is the last text given. When the digest cannot
    // be computed (MD5 not available), the digest is empty.
    void setText(const std::string& text);
    std::string getDigest() const;

    // The digest of any text, empty when it cannot be computed.
    static std::string digestOf(const std::string& text);

private:
    mutable std::mutex m_mutex;
    std::string m_lastText;
    std::string m_digest;
};
