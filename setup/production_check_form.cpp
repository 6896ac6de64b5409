/*
 * Converts the read/write-test settings between the production section and the texts its form
 * shows. Nothing is kept between calls: each works on the section it is given.
 */
#include "setup/production_check_form.h"

#include <charconv>
#include <cmath>

#include "config/corvane_config_production.h"

namespace setup::check_form {

TReadWriteTestForm readWriteTestForm(const TCorvaneConfigProduction& production) {
    TReadWriteTestForm form;
    form.checked = production.getEnableReadWriteTest() != 0;
    form.fieldsEnabled = form.checked;
    form.segments = std::to_string(production.getReadWriteTestPartition());
    const double size = production.getReadWriteTestTestSize();
    // The cast drops the fraction, so 12.7 shows as 12; NaN and infinity show as 0, since casting
    // them is undefined.
    form.testSize = std::to_string(std::isfinite(size) ? static_cast<long long>(size) : 0LL);
    return form;
}

bool storeTestSize(TCorvaneConfigProduction& production, std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    long long megabytes = 0;
    if (text.empty()) {
        megabytes = 0;
    } else {
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), megabytes);
        // from_chars stops at the first character that is no digit, so without the end test 12x
        // would be stored as 12.
        if (ec != std::errc() || end != text.data() + text.size() || megabytes < 0 || megabytes > 1000000000LL)
            return false;
    }
    production.setReadWriteTestTestSize(double(megabytes));
    return true;
}

}  // namespace setup::check_form
