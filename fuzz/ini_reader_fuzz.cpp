// Feeds arbitrary bytes to the INI engine as file text and as names and values, and checks
// that a write reads back, touches no other line and changes no other key.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/ini_profile.h"

namespace {

void check(bool condition, const char* what) {
    if (!condition) {
        __builtin_trap();  // libFuzzer reports the input; `what` is visible in the debugger
    }
    (void)what;
}

std::string_view trimmed(std::string_view s) {
    constexpr std::string_view blanks = " \t\r\n\v\f";
    const auto first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

bool sameName(std::string_view a, std::string_view b) {
    a = trimmed(a);
    b = trimmed(b);
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const auto section = input.ConsumeRandomLengthString(24);
    const auto key = input.ConsumeRandomLengthString(24);
    const auto value = input.ConsumeRandomLengthString(320);
    const auto otherSection = input.ConsumeRandomLengthString(24);
    const auto otherKey = input.ConsumeRandomLengthString(24);
    const auto text = input.ConsumeRemainingBytesAsString();

    // Reads never fail and never return more than the cut.
    const auto before = platform::readProfileString(text, section, key, "\x01" "default");
    check(before.size() <= platform::kProfileValueMax, "read longer than the cut");
    (void)platform::readProfileInt(text, section, key, 7);
    (void)platform::parseProfileInt(value);
    const auto otherBefore = platform::findProfileValue(text, otherSection, otherKey);

    const auto updated = platform::replaceProfileValue(text, section, key, value);
    check(updated.has_value() == platform::isWritableProfileEntry(section, key, value),
          "write refused or accepted against the entry check");
    if (!updated) return 0;

    // The written key reads back as written.
    const auto readBack = platform::findProfileValue(*updated, section, key);
    check(readBack.has_value() && *readBack == platform::profileValueText(value),
          "written value does not read back");

    // Every other byte stays: the text differs from the original in one place only, and what
    // was taken out of the original is part of one line's content.
    std::size_t prefix = 0;
    while (prefix < text.size() && prefix < updated->size() && text[prefix] == (*updated)[prefix]) {
        ++prefix;
    }
    std::size_t suffix = 0;
    while (suffix < text.size() - prefix && suffix < updated->size() - prefix &&
           text[text.size() - 1 - suffix] == (*updated)[updated->size() - 1 - suffix]) {
        ++suffix;
    }
    const auto removed = std::string_view(text).substr(prefix, text.size() - prefix - suffix);
    check(removed.find('\n') == std::string_view::npos, "a line other than the key's changed");

    // No other key changes its value.
    if (!(sameName(otherSection, section) && sameName(otherKey, key))) {
        check(platform::findProfileValue(*updated, otherSection, otherKey) == otherBefore,
              "another key changed");
    }

    // Writing the same value again changes nothing.
    check(platform::replaceProfileValue(*updated, section, key, value) == updated,
          "a second identical write changed the text");
    return 0;
}
