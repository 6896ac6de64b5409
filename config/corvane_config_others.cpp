/*
 * Stores the language, log folder and Setup password, and carries the password hashing. A clear
 * text goes through hashPassword, which draws a salt, derives a key with PBKDF2 and joins scheme,
 * count, salt and hash with '$'. A typed text is checked by parsing that stored form and deriving
 * again with its own salt and count. load also hashes a clear text it finds in the file. The
 * iteration count and the random source are shared by the whole process, one as an atomic, the
 * other behind a mutex.
 */
#include "config/corvane_config_others.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <cctype>
#include <charconv>
#include <mutex>
#include <vector>

#include "platform/path_resolver.h"

namespace {

// parseHash compares this name exactly. If it changed, hashes already in files would no longer
// parse, and load would take them for clear text and hash them again, so the old password would
// stop working.
constexpr std::string_view kHashScheme = "pbkdf2-sha256";
// Affects new hashes only: parseHash accepts stored salts of up to 64 bytes.
constexpr std::size_t kSaltBytes = 16;
// Stored hashes must have exactly this length, so changing it has the same effect on existing
// files as changing the scheme name.
constexpr std::size_t kHashBytes = 32;
// A stored count above this is refused, so a tampered file cannot stall the Setup check.
constexpr std::uint32_t kMaxIterations = 10000000;

// Read by hashPassword when it is given no usable count of its own.
std::atomic<std::uint32_t> gIterations{TCorvaneConfigOthers::kPasswordIterations};

// Guards gRandomSource, since a std::function must not be copied while another thread assigns it.
std::mutex gRandomMutex;
TCorvaneConfigOthers::RandomSource gRandomSource;

// Copies the source under the lock and calls it after the lock is released, so a slow source
// blocks nobody and one that calls setRandomSource does not deadlock.
bool randomBytes(unsigned char* bytes, std::size_t count) {
    TCorvaneConfigOthers::RandomSource source;
    {
        std::lock_guard lock(gRandomMutex);
        source = gRandomSource;
    }
    if (source) return source(bytes, count);
    // RAND_bytes reports success with exactly 1; other results count as failure.
    return RAND_bytes(bytes, static_cast<int>(count)) == 1;
}

std::string toHex(const unsigned char* bytes, std::size_t count) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0F]);
    }
    return text;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes pairs of digits in either case: "0aFF" gives the bytes 10 and 255. Empty text, an odd
// length or a foreign character is refused, and out may then hold the pairs decoded before the bad
// one.
bool fromHex(std::string_view text, std::vector<unsigned char>& out) {
    if (text.empty() || text.size() % 2 != 0) return false;
    out.clear();
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = hexValue(text[i]);
        const int low = hexValue(text[i + 1]);
        if (high < 0 || low < 0) return false;
        out.push_back(static_cast<unsigned char>(high << 4 | low));
    }
    return true;
}

struct ParsedHash {
    std::uint32_t iterations = 0;
    std::vector<unsigned char> salt;
    std::vector<unsigned char> hash;
};

// Splits at the first three '$' signs; a fourth stays in the last part and fails there as a
// non-hex character. On false, parsed may be partly filled and must not be used.
bool parseHash(std::string_view stored, ParsedHash& parsed) {
    std::string_view parts[4];
    for (int i = 0; i < 3; ++i) {
        const std::size_t dollar = stored.find('$');
        if (dollar == std::string_view::npos) return false;
        parts[i] = stored.substr(0, dollar);
        stored.remove_prefix(dollar + 1);
    }
    parts[3] = stored;
    if (parts[0] != kHashScheme || parts[1].empty()) return false;
    const char* first = parts[1].data();
    const char* last = first + parts[1].size();
    // from_chars takes no sign or leading space for an unsigned number and reports overflow in ec.
    // The test of end refuses trailing text such as "600000x".
    auto [end, ec] = std::from_chars(first, last, parsed.iterations);
    if (ec != std::errc() || end != last || parsed.iterations == 0 ||
        parsed.iterations > kMaxIterations)
        return false;
    if (!fromHex(parts[2], parsed.salt) || parsed.salt.size() > 64) return false;
    return fromHex(parts[3], parsed.hash) && parsed.hash.size() == kHashBytes;
}

// Writes kHashBytes bytes, so out must have room for 32. Both callers keep iterations at or below
// kMaxIterations, which fits the int cast.
bool derive(std::string_view clearText, const std::vector<unsigned char>& salt,
            std::uint32_t iterations, unsigned char* out) {
    return PKCS5_PBKDF2_HMAC(clearText.data(), static_cast<int>(clearText.size()), salt.data(),
                             static_cast<int>(salt.size()), static_cast<int>(iterations),
                             EVP_sha256(), static_cast<int>(kHashBytes), out) == 1;
}

}  // namespace

TCorvaneConfigOthers::TCorvaneConfigOthers() = default;

// 0 gives 600000, 500 gives 1000 and 20000000 gives 10000000. The upper limit matters because
// parseHash would refuse a hash made with a higher count.
void TCorvaneConfigOthers::setPasswordIterations(std::uint32_t iterations) {
    if (iterations == 0) iterations = kPasswordIterations;
    if (iterations < kMinPasswordIterations) iterations = kMinPasswordIterations;
    if (iterations > kMaxIterations) iterations = kMaxIterations;
    gIterations.store(iterations);
}

std::uint32_t TCorvaneConfigOthers::passwordIterations() { return gIterations.load(); }

void TCorvaneConfigOthers::setRandomSource(RandomSource source) {
    std::lock_guard lock(gRandomMutex);
    gRandomSource = std::move(source);
}

std::string TCorvaneConfigOthers::hashPassword(std::string_view clearText,
                                               std::uint32_t iterations) {
    if (clearText.empty()) return std::string();
    // A count that parseHash would refuse is replaced by the process-wide one.
    if (iterations == 0 || iterations > kMaxIterations) iterations = passwordIterations();
    std::vector<unsigned char> salt(kSaltBytes);
    unsigned char hash[kHashBytes];
    if (!randomBytes(salt.data(), salt.size()) || !derive(clearText, salt, iterations, hash))
        return std::string();
    // With 600000 iterations the result has 118 characters: 13 for the scheme, 6 for the count, 32
    // for the salt, 64 for the hash and 3 separators.
    std::string stored(kHashScheme);
    stored += '$' + std::to_string(iterations) + '$' + toHex(salt.data(), salt.size()) + '$' +
              toHex(hash, kHashBytes);
    // OPENSSL_cleanse is used because a compiler may drop a plain memset on a buffer that is not
    // read again.
    OPENSSL_cleanse(hash, sizeof hash);
    return stored;
}

// Tests the form alone, not whether a password matches; load uses it to tell a hash from clear
// text.
bool TCorvaneConfigOthers::isPasswordHash(std::string_view stored) {
    ParsedHash parsed;
    return parseHash(stored, parsed);
}

// Stored text that is neither empty nor a valid hash matches nothing, not even itself.
bool TCorvaneConfigOthers::verifyPassword(std::string_view stored, std::string_view typed) {
    if (stored.empty()) return typed.empty();
    ParsedHash parsed;
    if (!parseHash(stored, parsed)) return false;
    unsigned char hash[kHashBytes];
    if (!derive(typed, parsed.salt, parsed.iterations, hash)) return false;
    // Takes the same time wherever the bytes differ. parseHash has already ensured that
    // parsed.hash holds kHashBytes bytes.
    const bool same = CRYPTO_memcmp(hash, parsed.hash.data(), kHashBytes) == 0;
    OPENSSL_cleanse(hash, sizeof hash);
    return same;
}

void TCorvaneConfigOthers::setPassword(const std::string& clearText) {
    const std::string current = getPassword();
    // Without this check, entering the same password again would draw a new salt and mark the
    // section modified.
    if (verifyPassword(current, clearText)) return;
    // Hashed outside the lock: the derivation is slow on purpose.
    const std::string stored = hashPassword(clearText);
    if (stored.empty() && !clearText.empty()) return;  // no random source: keep the old one
    std::unique_lock lock(m_lock);
    m_values.password = stored;
    ++m_changes;
    m_modified.store(true);
}

std::filesystem::path TCorvaneConfigOthers::resolveLogPath() const {
    const std::string stored = getLogPath();
    return stored.empty() ? std::filesystem::path() : platform::findFromProgramFolder(stored);
}

bool TCorvaneConfigOthers::checkPassword(std::string_view typed) const {
    return verifyPassword(getPassword(), typed);
}

int TCorvaneConfigOthers::languageIndex(std::string code) {
    // The cast to unsigned char is needed because tolower is undefined for negative char values.
    for (char& c : code) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (code == "cn") return 1;
    if (code == "tw") return 2;
    return 0;
}

// An index outside 0 to 2 gives "en", so an unknown code such as "de" comes back as "en" after
// languageIndex and this.
std::string TCorvaneConfigOthers::languageCode(int index) {
    switch (index) {
        case 1:
            return "cn";
        case 2:
            return "tw";
        default:
            return "en";
    }
}

bool TCorvaneConfigOthers::load(std::string fileName) {
    const TAccessIni ini = bindForLoad(fileName);
    const char* s = kSection;
    Values v;
    v.language = ini.readString(s, "LANGUAGE", "");
    v.autoProduction = ini.readBool(s, "AUTO_PRODUCTION");
    v.logPath = ini.readString(s, "LOG_PATH", "");
    v.password = ini.readString(s, "PASSWORD", "");
    // An older file keeps the password in the clear: hold only its hash from now on and leave
    // the section modified, so the next save replaces the clear text in the file.
    bool upgraded = false;
    if (!v.password.empty() && !isPasswordHash(v.password)) {
        std::string stored = hashPassword(v.password);
        if (stored.empty()) {
            // Fail closed: the stored text stays (and is saved as it was); since only a hash
            // is ever accepted, Setup stays locked until a load can hash it.
            logRefusedValue("TCorvaneConfigOthers::load", __LINE__,
                            "The Setup password of " + fileName +
                                " could not be hashed; it is kept as stored and Setup stays locked");
        } else {
            // Wiped before the move, because afterwards the buffer with the clear text may be
            // freed or reused out of reach.
            OPENSSL_cleanse(v.password.data(), v.password.size());
            v.password = std::move(stored);
            upgraded = true;
        }
    }
    publish(m_values, std::move(v), upgraded);
    return true;
}

bool TCorvaneConfigOthers::save(std::string fileName) {
    const TAccessIni ini = bindForSave(fileName);
    TIniWriter out(ini);
    const char* s = kSection;
    const auto snap = snapshot(m_values);
    out.writeString(s, "LANGUAGE", snap.values.language);
    out.writeBool(s, "AUTO_PRODUCTION", snap.values.autoProduction);
    out.writeString(s, "LOG_PATH", snap.values.logPath);
    // The stored form is written as held; nothing is hashed during a save.
    out.writeString(s, "PASSWORD", snap.values.password);
    return finishSave(snap.changes, out, kSection, "TCorvaneConfigOthers::save");
}

// Includes the stored password form, so a new hash of the same password changes this text through
// its new salt.
std::string TCorvaneConfigOthers::summary() const {
    std::shared_lock lock(m_lock);
    return formatSummary("%s-%d-%s-%s", m_values.language.c_str(), m_values.autoProduction ? 1 : 0,
                         m_values.logPath.c_str(), m_values.password.c_str());
}

// Same fields in the same order as summary, with the password masked.
std::string TCorvaneConfigOthers::displaySummary() const {
    std::shared_lock lock(m_lock);
    return formatSummary("%s-%d-%s-%s", m_values.language.c_str(), m_values.autoProduction ? 1 : 0,
                         m_values.logPath.c_str(), maskSecret(m_values.password).c_str());
}
