#pragma once
// Set-up of the setup-page tests: the manager tests' private folders (program folder, drive C,
// runtime folder of the named locks, system log) with default.ini and one configuration file;
// helpers that act on controls the way the operator does.
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QFocusEvent>
#include <QLineEdit>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/language_resource.h"
#include "config/config_manager.h"
#include "fixtures/mgr/mgr_fixture.h"
#include "platform/ini_profile.h"

namespace setuptest {

namespace fs = std::filesystem;
using cfgtest::readText;
using cfgtest::writeText;

// Typing: the text replaces the edit's content; nothing reaches a section until the edit
// loses the focus (leave).
inline void typeInto(QLineEdit* edit, const QString& text) {
    ASSERT_NE(edit, nullptr);
    edit->setText(text);
}
inline void leave(QWidget* control) {
    ASSERT_NE(control, nullptr);
    QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
    QApplication::sendEvent(control, &out);
}
inline void typeAndLeave(QLineEdit* edit, const QString& text) {
    typeInto(edit, text);
    leave(edit);
}
// The operator picks entry `index` of a list.
inline void pick(QComboBox* combo, int index) {
    ASSERT_NE(combo, nullptr);
    ASSERT_TRUE(combo->isEnabled()) << combo->objectName().toStdString() << " is greyed";
    combo->setCurrentIndex(index);
    emit combo->activated(index);
}
inline void click(QAbstractButton* button) {
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(button->isEnabled()) << button->objectName().toStdString() << " is greyed";
    button->click();
}

class SetupTest : public mgrtest::MgrTest {
protected:
    void SetUp() override {
        MgrTest::SetUp();
        TLanguageResource::instance().setTextFolder(root() / "texts");
        TCorvaneConfigOthers::setPasswordIterations(TCorvaneConfigOthers::kMinPasswordIterations);
    }

    void TearDown() override {
        TConfigManager::deleteInstance();
        TCorvaneConfigOthers::setPasswordIterations(0);
        TLanguageResource::instance().setTextFolder({});
        MgrTest::TearDown();
    }

    // default.ini naming "test.cfg", and test.cfg with `config`.
    void writeConfig(const std::string& config, bool qcTab = false) {
        writeText(programDir() / "default.ini",
                  "[CONFIG_FILE]\nCurrentFile=test.cfg\nEnableQcInMp=" + std::string(qcTab ? "1" : "0") + "\n");
        writeText(programDir() / "test.cfg", config);
    }
    TConfigManager& manager() { return *TConfigManager::getInstance(); }
    // Saves the modified sections and starts a new manager that loads them from the files.
    void saveAndReload() {
        ASSERT_TRUE(manager().save(""));
        TConfigManager::deleteInstance();
        manager();
    }
    // A key as the configuration file holds it now.
    std::string stored(const std::string& section, const std::string& key) const {
        return platform::getProfileString(section, key, "<missing>", programDir() / "test.cfg");
    }
};

template <typename T>
T* control(const QWidget* page, int id) {
    T* found = page->findChild<T*>(QString::number(id));
    EXPECT_NE(found, nullptr) << "no control " << id;
    return found;
}

}  // namespace setuptest
