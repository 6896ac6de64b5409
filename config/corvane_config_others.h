#pragma once
// Section OTHERS: user-interface language, system-log folder and the Setup password.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "config/corvane_config.h"

class TCorvaneConfigOthers : public TCorvaneConfig {
public:
    static constexpr const char* kSection = "OTHERS";
    // Work factor of new password hashes; a stored hash keeps the count it was made with, so
    // changing it never invalidates a file.
    static constexpr std::uint32_t kPasswordIterations = 600000;
    static constexpr std::uint32_t kMinPasswordIterations = 1000;

    TCorvaneConfigOthers();

    bool load(std::string fileName) override;
    bool save(std::string fileName) override;
    std::string summary() const override;
    std::string displaySummary() const override;

    std::string getLanguage() const { return get(m_values.language); }
    void setLanguage(const std::string& value) { assign(m_values.language, value); }
    bool getAutoProduction() const { return get(m_values.autoProduction); }
    void setAutoProduction(bool value) { assign(m_values.autoProduction, value); }
    std::string getLogPath() const { return get(m_values.logPath); }
    void setLogPath(const std::string& value) { assign(m_values.logPath, value); }
    // LOG_PATH as a path of this machine (a relative one from the program folder); empty when the
    // setting is empty (default folder).
    std::filesystem::path resolveLogPath() const;

    // The Setup password is kept only as a salted hash ("pbkdf2-sha256$<iterations>$<salt>$
    // <hash>", hexadecimal), or empty when none is set. getPassword answers that stored form.
    std::string getPassword() const { return get(m_values.password); }
    // Takes the clear text and stores its hash; a text the stored hash already accepts changes
    // nothing. The empty text clears the password.
    void setPassword(const std::string& clearText);
    // True when the typed text is the password; with no password set only the empty text is.
    bool checkPassword(std::string_view typed) const;

    // "en" 0, "cn" 1, "tw" 2, compared without regard to case; anything else 0.
    static int languageIndex(std::string code);
    static std::string languageCode(int index);
    int getLanguageIndex() const { return languageIndex(getLanguage()); }

    // The work factor of hashes made from now on in this process (tests and slow machines
    // lower it); 0 restores kPasswordIterations, others are kept to at least
    // kMinPasswordIterations.
    static void setPasswordIterations(std::uint32_t iterations);
    static std::uint32_t passwordIterations();

    // Where salts come from: OpenSSL's generator, or (tests) a source that may fail. An empty
    // function restores OpenSSL's.
    using RandomSource = std::function<bool(unsigned char* bytes, std::size_t count)>;
    static void setRandomSource(RandomSource source);

    // Hash helpers, public for the setup pages and tests. Iterations 0: passwordIterations();
    // an empty result for a text that is not empty means no hash could be made.
    static std::string hashPassword(std::string_view clearText, std::uint32_t iterations = 0);
    static bool isPasswordHash(std::string_view stored);
    static bool verifyPassword(std::string_view stored, std::string_view typed);

private:
    struct Values {
        std::string language;
        bool autoProduction = false;
        std::string logPath;
        std::string password;  // stored form: hash or empty
    };
    Values m_values;
};
