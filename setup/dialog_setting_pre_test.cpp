/*
 * Counts passed and failed test rounds, with the text of the edit fields as the only store.
 * postRound hands a result to the GUI thread, where countRound reads the field, adds one and
 * writes it back. The last page constructed receives the posted results.
 */
#include "setup/dialog_setting_pre_test.h"

#include <QApplication>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>

#include <limits>

namespace {
// The page of the process; GUI thread only.
QPointer<TDialogSettingPreTest> currentPage;
}  // namespace

TDialogSettingPreTest::TDialogSettingPreTest(QWidget* parent) : TSettingPage(parent) {
    auto* layout = new QGridLayout(this);
    layout->addWidget(make<QLineEdit>(kTestNumber), 0, 1);
    layout->addWidget(makeFixedLabel(kPassLabel, "PASS"), 1, 0);
    layout->addWidget(make<QLineEdit>(kPassCount), 1, 1);
    layout->addWidget(makeFixedLabel(kFailLabel, "FAIL"), 2, 0);
    layout->addWidget(make<QLineEdit>(kFailCount), 2, 1);
    currentPage = this;
    refresh();
}

TDialogSettingPreTest::~TDialogSettingPreTest() = default;

// Each load puts both counts back to 0.
void TDialogSettingPreTest::loadValues() {
    showText(itemAs<QLineEdit>(kTestNumber), QStringLiteral("1000"));
    showText(itemAs<QLineEdit>(kPassCount), QStringLiteral("0"));
    showText(itemAs<QLineEdit>(kFailCount), QStringLiteral("0"));
}

void TDialogSettingPreTest::countRound(bool passed) {
    auto* edit = itemAs<QLineEdit>(passed ? kPassCount : kFailCount);
    // A count that is no number starts again; one at the largest value stays there.
    const auto count = setup::parseNumberField(getText(edit), 0, std::numeric_limits<int>::max());
    // A field with "41" becomes 42, and one with "abc" becomes 1.
    const std::int64_t next = count ? std::min<std::int64_t>(*count + 1, std::numeric_limits<int>::max()) : 1;
    showText(edit, QString::number(next));
}

void TDialogSettingPreTest::postRound(bool passed) {
    // Without an application object there is no event loop to deliver the result, so it is
    // dropped.
    if (QCoreApplication::instance() == nullptr) return;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [passed] {
            // Checked on delivery, since the page may have been destroyed after the result was
            // queued.
            if (currentPage) currentPage->countRound(passed);
        },
        Qt::QueuedConnection);
}

// Text that is no valid count reads as 0 and is left in the field.
int TDialogSettingPreTest::passCount() const {
    return static_cast<int>(setup::parseNumberField(itemText(kPassCount), 0, std::numeric_limits<int>::max()).value_or(0));
}

int TDialogSettingPreTest::failCount() const {
    return static_cast<int>(setup::parseNumberField(itemText(kFailCount), 0, std::numeric_limits<int>::max()).value_or(0));
}
