#pragma once
// The quality-check program's form of the Production page, apart from its widgets: its
// read/write test is switched in the configuration file only, and its test size is a whole
// number of megabytes.
#include <string>
#include <string_view>

class TCorvaneConfigProduction;

namespace setup::check_form {

// The labels of the test keep their own ids and template texts in this form.
constexpr int kSegmentsLabel = 1336;
constexpr int kTestSizeLabel = 1337;
constexpr int kMbLabel = 1338;

// The read/write-test part as the page shows it after a load: the box follows
// ENABLE_ReadWriteTest and is never enabled; the two edits are enabled only with the test on;
// the test size shows whole megabytes.
struct TReadWriteTestForm {
    bool checked = false;
    bool fieldsEnabled = false;
    std::string segments;
    std::string testSize;
};
TReadWriteTestForm readWriteTestForm(const TCorvaneConfigProduction& production);

// The test-size edit lost the focus: a decimal integer is stored as whole megabytes and true
// is answered; any other text stores nothing (the page shows the stored value again).
bool storeTestSize(TCorvaneConfigProduction& production, std::string_view text);

}  // namespace setup::check_form
