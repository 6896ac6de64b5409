#pragma once
// The PreTest page: never on a tab, it only holds the production page's pre-test counters (the
// passed and failed rounds) and the test number.
#include "setup/setting_page.h"

class TDialogSettingPreTest : public TSettingPage {
    Q_OBJECT
public:
    enum : int {
        kTestNumber = 1353,
        kPassLabel = 1358,
        kFailLabel = 1359,
        kPassCount = 1360,
        kFailCount = 1361,
    };

    explicit TDialogSettingPreTest(QWidget* parent = nullptr);
    ~TDialogSettingPreTest() override;

    // Adds one to the pass or fail count (GUI thread).
    void countRound(bool passed);
    // The same from any thread: queued to the GUI thread, where it counts on the page that
    // exists then (nothing when there is none).
    static void postRound(bool passed);
    int passCount() const;
    int failCount() const;

protected:
    // The test number and both counts start again.
    void loadValues() override;
};
