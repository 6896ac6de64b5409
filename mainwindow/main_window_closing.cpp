// Closing the main window: the close prompt, the closes that ask no one (a termination signal,
// the handler's exit, an unattended run), and what a close that is taken does at once: every
// run stopped and the starts held while the program ends.
#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QTimer>

#include "config/config_manager.h"
#include "mainwindow/main_window.h"
#include "ui/user_prompts.h"

void TMainWindow::closeEvent(QCloseEvent* event) {
    if (!OnClose()) {
        event->ignore();
        return;
    }
    // The close is taken: no run goes on to its result (nor draws a serial number) from here,
    // and none begins, while the program ends.
    if (!m_shutDown) m_page->stopRuns();
    event->accept();
}

bool TMainWindow::OnClose() {
    if (!m_exiting && m_page->isBusy() && !m_profile.closeWhileBusy) {
        ui::userPrompts().messageBox("Recovery is running",
                                     "A drive is being recovered. Close the program when it has ended.",
                                     ui::kMbOk | ui::kMbIconWarning);
        return false;
    }
    if (!m_exiting && m_page->isBusy()) {
        // Closing ends every run: the operator says so first.
        const int answer = ui::userPrompts().messageBox(
            "Production is running", "Slots are still running. Stop them and exit?", ui::kMbYesNo | ui::kMbIconWarning);
        if (answer != ui::kIdYes) return false;
    }
    if (m_profile.closeAsksToSave && m_config.isModified()) {
        const int answer = ui::userPrompts().messageBox("Setup file has been modified",
                                                        "save Setup to " + m_config.getCurrentFile(),
                                                        ui::kMbYesNoCancel | ui::kMbIconQuestion);
        if (answer == ui::kIdCancel) return false;
        if (answer == ui::kIdYes && !m_config.save("")) {
            ui::userPrompts().messageBox("Setup file has been modified",
                                         "Setup file could not be saved to " + m_config.getCurrentFile(),
                                         ui::kMbOk | ui::kMbIconError);
            return false;
        }
        if (answer == ui::kIdYes) sayCounterNote("Setup file has been modified");
    }
    m_config.getVendor()->flushUsbSnCurrent();
    sayCounterNote("Serial-number counter");
    return true;
}

void TMainWindow::closeFor(const std::string& reason) {
    m_closeReason = reason;
    logLine(1, "Closing: " + reason);
    if (m_options.unattended) {
        // The close prompt's Cancel would keep the run open with no one there.
        exitWithoutSaving();
        return;
    }
    if (!close()) m_closeReason.clear();
}

void TMainWindow::exitWithoutSaving() {
    if (m_closeReason.empty()) m_closeReason = "the program was asked to exit without saving";
    m_exiting = true;
    m_config.clearModified();
    closeOpenDialogs();
    close();
}

void TMainWindow::closeUnasked(const std::string& reason) {
    if (!m_profile.closeWhileBusy && m_page->isBusy()) {
        // A program that does not close while a slot runs (a drive's files between the drive and
        // their back-up) stops what may still stop, and closes once every run has ended. A run
        // that waits on a question (no one is there to answer it now) takes its safe answer,
        // which leaves the drive as it is, and its box goes.
        if (m_closeReason != reason) logLine(1, reason + ": the program ends once the running slots have ended");
        m_closeReason = reason;
        m_page->closeQuestions();
        closeOpenDialogs();
        m_page->stopAll();
        QTimer::singleShot(100, this, [this, reason] { closeUnasked(reason); });
        return;
    }
    logLine(1, reason);
    m_closeReason = reason;
    m_exiting = true;
    if (m_profile.closeAsksToSave && m_config.isModified() && !m_config.save(""))
        logLine(3, "Setup file could not be saved to " + m_config.getCurrentFile());
    m_config.clearModified();
    closeOpenDialogs();
    close();
}

void TMainWindow::closeOpenDialogs() {
    // A modal dialog left open (a question no one answers) would keep the program running
    // after its window has gone. Each is rejected, as its Cancel or Escape would.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<QDialog*>(widget);
        if (dialog != nullptr && dialog != this && dialog->isVisible()) dialog->reject();
    }
}

