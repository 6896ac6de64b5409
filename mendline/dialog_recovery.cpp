/*
 * Runs the recovery page, which drives one slot: a scan fills the drive list, a choice hands the
 * device path to the slot for identification, Start runs it, and a timer tick carries the slot's
 * state back to the controls. Runs work on the slot's threads, so their reports and questions are
 * queued to the GUI thread, and a worker waits on the shared m_questions state for its answer.
 * Shutting down closes the questions before it stops the slot, as a worker may be waiting in one.
 * TRecoveryMainPage wraps the page for the main window and answers with empty, zero or false
 * values once there is no page.
 */
#include "mendline/dialog_recovery.h"

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>

#include "base/language_resource.h"
#include "base/message_box.h"
#include "base/system_logger.h"
#include "base/usb_device_enumerator.h"
#include "base/utilities.h"
#include "base/version_info.h"
#include "config/config_manager.h"
#include "controller/scsi_io.h"
#include "frame/device_removal.h"
#include "frame/page_model.h"
#include "frame/text_format.h"
#include "frame/usb_slot_widget.h"
#include "mendline/kept_copies.h"
#include "mendline/recovery_flow.h"
#include "mendline/sim_mount_service.h"
#include "platform/describe_files.h"
#include "platform/ini_profile.h"
#include "platform/program_folder.h"
#include "ui/gui_thread.h"
#include "ui/ui_text.h"

namespace mendline {

namespace {

constexpr int kPageWidth = 560;
constexpr int kPageHeight = 598;

QString text(unsigned id, const char* fallback) { return ui::languageText(id, fallback); }

// A read-only box whose every line is read whole: long lines (paths) wrap, anywhere if need be,
// and the box scrolls.
QPlainTextEdit* readingBox(QWidget* parent, int id, int x, int y, int w, int h) {
    auto* box = TCorvaneDialog::placed(new QPlainTextEdit(parent), id, x, y, w, h);
    box->setReadOnly(true);
    box->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    box->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    return box;
}

// The default for Services::driveName. rescan calls it for each drive found, so with it every scan
// opens every device on the GUI thread. A device that does not open or has no drive letter gives
// an empty name.
std::string askedDriveName(const std::string& devicePath) {
    TScsiIo device;
    std::string name;
    if (!device.openByPath(devicePath) || !device.findDriveLetter(name)) return {};
    return name;
}

}  // namespace

TDialogRecovery::TDialogRecovery(Services services, QWidget* parent)
    : TCorvaneDialog(parent),
      m_config(services.config ? services.config : TConfigManager::getInstance()),
      m_services(std::move(services)) {
    // The enumerator, driveName and removeDevice are used later without a null check, so each one
    // not given gets its default here.
    if (!m_services.enumerator) m_services.enumerator = &TUsbDeviceEnumerator::instance();
    if (!m_services.driveName) m_services.driveName = askedDriveName;
    if (!m_services.removeDevice) m_services.removeDevice = [](const std::string& path) { return removeUsbDevice(path); };
    // The page's own copy: what it adds refers to this page, and the settings given may outlive it.
    m_services.recovery = std::make_shared<TRecoverySettings>(
        m_services.recovery ? *m_services.recovery : *programRecoverySettings());
    // The whole of a run's end goes to the report box, on the GUI thread.
    m_services.recovery->reported = [this, told = m_services.recovery->reported](bool ok, const std::string& text) {
        // The handler that came with the settings is called first, on the thread that reports;
        // only the text box waits for the GUI thread.
        if (told) told(ok, text);
        QMetaObject::invokeMethod(
            this,
            [this, text] {
                if (!m_runReport) return;
                m_runReport->setPlainText(QString::fromStdString(text));
                // From here on the box holds a run's end, and fillDriveList no longer writes the
                // drives found over it.
                m_reportShowsDrives = false;
            },
            Qt::QueuedConnection);
    };
    // The drive's port, as the list found it, is part of its identity.
    if (!m_services.recovery->portPath)
        m_services.recovery->portPath = [this](const std::string& devicePath) {
            const std::string port = m_model.portPathOf(devicePath);
            // A drive the list does not know gets its device path in place of a port, since an
            // identity with an empty port is not complete.
            return port.empty() ? devicePath : port;
        };
    // The worker's questions are asked on the GUI thread; the page's shut-down answers no to
    // one still open, so joining the worker never waits on a question nobody can answer.
    if (auto ask = m_services.recovery->confirm) {
        m_services.recovery->confirm = [this, state = m_questions, ask](const std::string& question) {
            // This must be called off the GUI thread: the caller blocks below until that thread's
            // event loop has run the queued question. Once the page is closing, the answer is no
            // without asking.
            std::unique_lock lock(state->mutex);
            if (state->closing) return false;
            state->answer.reset();
            // Each question takes the next number, and its queued call carries it. A call left
            // over from question 3 finds asked at 4 and neither shows its box nor sets the answer
            // that question 4 waits for.
            const std::uint64_t asked = ++state->asked;
            lock.unlock();
            QMetaObject::invokeMethod(
                this,
                [state, ask, question, asked] {
                    {
                        std::lock_guard guard(state->mutex);
                        if (state->closing || state->asked != asked) return;
                    }
                    // Asked with the mutex free, as the box may stay open for long: closeQuestions
                    // can then take the mutex and release the waiting worker while the box still
                    // stands.
                    const bool yes = ask(question);
                    std::lock_guard guard(state->mutex);
                    if (state->asked == asked) state->answer = yes;
                    state->answered.notify_all();
                },
                Qt::QueuedConnection);
            lock.lock();
            state->answered.wait(lock, [&] { return state->closing || state->answer.has_value(); });
            // Closing outweighs an answer, so a yes that arrives together with the shut-down still
            // counts as no.
            return !state->closing && *state->answer;
        };
    }

    TVersionInfo version;
    char description[kTextBufferSize] = {};
    // When the version cannot be read the text stays empty, and the label shows only its heading.
    if (version.load(platform::programFile().string()) && version.getField(1, description)) m_versionText = description;

    // The slot is made before buildControls, which builds the slot's widget on *m_slot.
    m_slot = std::make_unique<TUsbSlot>(m_config);
    m_slot->setHost(this);
    m_slot->setSlotIndex(0);
    m_slot->setFlowChooser(recoveryFlowChooser(m_services.recovery));
    m_slot->setIdentifiedText(identifiedSlotText);
    m_slot->setDriveUse(TDriveUse::of("Mendline"));

    setFixedSize(kPageWidth, kPageHeight);
    // The controls come first: applyLanguage sets their texts and showBackups writes into
    // m_backupList. Dead scratch folders and the modes of kept copies are dealt with before the
    // back-ups are listed, and this first listing is the one that also goes to the log.
    buildControls();
    applyLanguage();
    removeDeadScratch();
    keepBackupCopiesReadOnly();
    showBackups(true);
    // The drives are listed by the owner's first scan, once the window is up.
    setTimer(kTickTimer, kTickMs);
}

TDialogRecovery::~TDialogRecovery() { shutDown(); }

void TDialogRecovery::closeQuestions() {
    {
        // Set under the mutex, so a worker cannot test the flag, miss the change and then sleep
        // through the notification. Nothing sets the flag back: every later question on this page
        // is answered no.
        std::lock_guard lock(m_questions->mutex);
        m_questions->closing = true;
    }
    m_questions->answered.notify_all();
}

// Ends the work but keeps the slot and the page. The order matters: questions are closed so that a
// waiting worker can go on, and starts are held so that no new run follows the stop. The call then
// blocks, without a time limit, until identifications are over and the slot is idle.
void TDialogRecovery::endRuns() {
    closeQuestions();
    if (!m_slot) return;
    m_slot->holdStarts(true);
    m_slot->stop();
    TUsbSlot::awaitIdentifications({m_slot.get()});
    while (!m_slot->waitIdle(std::chrono::seconds(1))) {
    }
}

// May be called more than once: the wrapper calls it and the destructor calls it again, and the
// second call returns at the empty m_slot. The timer goes first so that no further tick is due.
void TDialogRecovery::shutDown() {
    killTimerById(kTickTimer);
    closeQuestions();
    if (!m_slot) return;
    // The widget was built on *m_slot, so it must be gone before the slot is destroyed. Clearing
    // the pointer keeps later code from using it.
    delete m_widget;
    m_widget = nullptr;
    m_slot->stop();
    m_slot.reset();
}

void TDialogRecovery::buildControls() {
    QFont courier(QStringLiteral("Courier New"));
    courier.setPointSize(10);
    setFont(courier);

    auto* drives = placed(new QGroupBox(this), kDriveGroup, 10, 6, 360, 62);
    m_driveList = placed(new QComboBox(drives), kDriveList, 10, 24, 340, 26);
    m_driveList->setPlaceholderText(QString::fromStdString(TRecoveryPageModel::noChoiceText(0)));
    // The activated signal comes only from the operator's choice. Calls to setCurrentIndex in
    // fillDriveList and chooseDrive do not raise it, so they cannot start another identification.
    connect(m_driveList, QOverload<int>::of(&QComboBox::activated), this, [this](int index) { chooseDrive(index); });

    placed(new QGroupBox(this), kSlotGroup, 10, 74, 360, 104);
    m_widget = new TUsbSlotWidget(*m_slot, false, this);
    m_widget->placeIn(QRect(20, 96, 340, 72));
    m_widget->setButtonText("01");
    m_widget->setTextAlign(0);
    m_widget->show();

    auto* versionLabel = placed(new QLabel(this), kVersionLabel, 380, 8, 170, 48);
    versionLabel->setAlignment(Qt::AlignCenter);
    versionLabel->setWordWrap(true);

    auto* languages = placed(new QGroupBox(this), kLanguageGroup, 380, 60, 170, 90);
    const int languageIds[3] = {kEnglish, kSimplifiedChinese, kTraditionalChinese};
    const char* languageNames[3] = {"English", "简体中文", "繁體中文"};
    for (int i = 0; i < 3; ++i) {
        // The buttons stand 22 apart, at heights 20, 42 and 64 within the group. The index i is
        // also the language index that onLanguageChosen and applyLanguage use, so the order of
        // both arrays must match it.
        m_languages[i] = placed(new QRadioButton(QString::fromUtf8(languageNames[i]), languages), languageIds[i], 10,
                                20 + 22 * i, 150, 22);
        // Only the English texts ship with the recovery program.
        m_languages[i]->setEnabled(i == 0);
        // The clicked signal is not raised by setChecked, so applyLanguage can mark the current
        // language without coming back through onLanguageChosen.
        connect(m_languages[i], &QRadioButton::clicked, this, [this, i] { onLanguageChosen(i); });
    }

    placed(new QLabel(this), kDeviceLabel, 10, 188, 70, 24);
    m_deviceCountBox = placed(new QLineEdit(this), kDeviceCount, 82, 188, 40, 24);
    m_deviceCountBox->setReadOnly(true);
    // The slot says a run's end shortly; here it is whole: eight lines hold the longest of them
    // (a failure with its back-up folder and what a later start does) without scrolling.
    m_runReport = readingBox(this, kRunReport, 10, 256, 540, 176);
    m_runReport->setPlainText(QString::fromStdString(TRecoveryPageModel::drivesFoundText({}, false)));
    auto* rootLabel = placed(new QLabel(this), kBackupRoot, 10, 438, 540, 32);
    rootLabel->setWordWrap(true);
    rootLabel->setText(QStringLiteral("Back-ups in %1:").arg(QString::fromStdString(m_services.recovery->backupRoot.string())));
    // As many entries as there are back-ups, each whole: it scrolls.
    m_backupList = readingBox(this, kBackupList, 10, 472, 540, 120);

    struct Button {
        int id;
        int x, y;
        std::function<void()> action;
    } buttons[] = {
        {kStart, 380, 158, [this] { startAll(); }},
        {kStop, 468, 158, [this] { stopAll(); }},
        {kSetup, 380, 190, [this] { openSetup(); }},
        {kScan, 468, 190, [this] { rescanSlots(); }},
        {kEject, 380, 222, [this] { ejectSlot(); }},
    };
    // Taken by non-const reference because each action is moved out into its connection; the array
    // is of no use after this loop.
    for (Button& b : buttons) {
        auto* button = placed(new QPushButton(this), b.id, b.x, b.y, 82, 26);
        // Keeps the Enter key in the dialog from pressing one of these buttons, such as Start or
        // Eject.
        button->setAutoDefault(false);
        connect(button, &QPushButton::clicked, this, std::move(b.action));
    }
}

void TDialogRecovery::applyLanguage() {
    // Runs at construction and again after each language change, so a text that depends on the
    // language belongs here and not in buildControls. Each text has an English fallback beside its
    // number.
    CORVANE_CHECK_GUI_THREAD();
    setItemText(kDriveGroup, text(1200, "Driver Letter").toStdString());
    setItemText(kSlotGroup, text(1200, "Driver Letter").toStdString());
    setItemText(kDeviceLabel, text(1780, "Device").toStdString());
    setItemText(kLanguageGroup, text(1328, "Language").toStdString());
    setItemText(kStart, text(1311, "Start").toStdString());
    setItemText(kSetup, text(1660, "Setup").toStdString());
    setItemText(kScan, text(1661, "Scan").toStdString());
    setItemText(kStop, text(1662, "Stop").toStdString());
    setItemText(kEject, text(1663, "Eject").toStdString());
    setItemText(kVersionLabel, text(1014, "Version").toStdString() + ":\n" + m_versionText);
    const int language = m_config->getOthers()->getLanguageIndex();
    for (int i = 0; i < 3; ++i) m_languages[i]->setChecked(i == language);
}

void TDialogRecovery::onLanguageChosen(int index) {
    if (!TRecoveryPageModel::allowed(TRecoveryPageModel::Action::Language, isBusy())) return;
    const std::string code = TCorvaneConfigOthers::languageCode(index);
    // The choice is stored in the settings and given to the text resource before applyLanguage,
    // which reads from both.
    m_config->getOthers()->setLanguage(code);
    TLanguageResource::instance().setLanguage(code);
    applyLanguage();
}

// ---- Drives ------------------------------------------------------------------------------------

void TDialogRecovery::rescan() {
    // A failed enumeration leaves the list empty and is handled as no drives found; a single
    // record that cannot be read is skipped, and the others are still listed. The count shown and
    // reported is of the records read, whether or not the list is refilled.
    CORVANE_CHECK_GUI_THREAD();
    std::vector<TDriveEntry> drives;
    if (m_services.enumerator->enumerateDevices()) {
        const int count = m_services.enumerator->getDeviceCount();
        for (int i = 0; i < count; ++i) {
            TUsbDeviceRecord record{};
            if (!m_services.enumerator->getDevice(i, &record)) continue;
            TDriveEntry d;
            d.devicePath = record.devicePath;
            // Hub path "sim-hub-1" and port 3 give "sim-hub-1:3". The recovery settings later take
            // this text as the port half of the drive's identity, so a change of format changes
            // which identities match.
            d.portPath = formatText("%s:%d", record.hubPath, int(record.hubPort));
            d.driveName = m_services.driveName(d.devicePath);
            drives.push_back(std::move(d));
        }
    }
    if (m_deviceCountBox) m_deviceCountBox->setText(QString::number(drives.size()));
    if (m_deviceCount) m_deviceCount(int(drives.size()));
    // The model is told whether a run is on and decides both whether the list is filled anew and
    // whether the slot loses its drive. Nothing below runs when it wants no refill.
    const auto change = m_model.devicesFound(std::move(drives), isBusy());
    if (!change.refill) return;
    fillDriveList();
    if (change.clearSlot) {
        // The slot must not keep the path of a drive the model has given up; its window stays
        // disabled until a tick finds a device again.
        m_slot->setDevicePath("");
        if (m_widget) m_widget->setEnabled(false);
    }
}

void TDialogRecovery::fillDriveList() {
    // Entries are added in the model's order, because chooseDrive passes the list index straight
    // to the model.
    m_driveList->clear();
    for (const TDriveEntry& d : m_model.drives())
        m_driveList->addItem(QString::fromStdString(TRecoveryPageModel::itemText(d)));
    // No drive is chosen for the operator; the list says how many it offers.
    m_driveList->setCurrentIndex(-1);
    m_driveList->setPlaceholderText(QString::fromStdString(TRecoveryPageModel::noChoiceText(m_model.drives().size())));
    // Until a run's end stands in the report box, it says what was found.
    if (m_reportShowsDrives && !isBusy())
        m_runReport->setPlainText(QString::fromStdString(TRecoveryPageModel::drivesFoundText(
            m_model.drives(), m_config->getProduction()->getAutoProduction() != 0)));
}

bool TDialogRecovery::chooseDrive(int index) {
    // The model decides whether the choice stands, given the index and whether a run is on. On a
    // refusal the slot is left as it was.
    const auto drive = m_model.choose(index, isBusy());
    if (!drive) return false;
    // The old path goes before the new one is handed over, so the slot does not name the former
    // drive while the new one is being identified.
    m_slot->setDevicePath("");
    if (m_widget) m_widget->setEnabled(false);
    // After an operator's choice the list already stands at this index; only a call from code has
    // to move it.
    if (m_driveList->currentIndex() != index) m_driveList->setCurrentIndex(index);
    // Identified on the slot's own thread, however slow the drive: the window never waits for
    // it. The tick enables the slot's window once the drive is there.
    m_slot->handOverDevicePath(drive->devicePath);
    return true;
}

// ---- Buttons -----------------------------------------------------------------------------------

bool TDialogRecovery::isBusy() const { return m_busy || (m_slot && m_slot->isBusy()); }

bool TDialogRecovery::startAll() {
    if (!TRecoveryPageModel::allowed(TRecoveryPageModel::Action::Start, isBusy())) return false;
    const bool started = m_slot->start() == TStartResult::Started;
    // The old report goes only when a run has really started. Even a run that ends at once keeps
    // its own report, as that is queued and comes after this call on the GUI thread.
    if (started) {
        m_runReport->clear();
        m_reportShowsDrives = false;
    }
    // The controls change at once, without waiting for the timer. The next tick sets them again
    // from the slot's state, also when no run started.
    setControlsEnabled(false);
    return started;
}

void TDialogRecovery::stopAll() {
    // Unlike the other buttons this does not ask the model whether it is allowed, so it works
    // during a run. It does not wait for the end; endRuns does.
    if (m_slot) m_slot->stop();
}

bool TDialogRecovery::rescanSlots() {
    if (!TRecoveryPageModel::allowed(TRecoveryPageModel::Action::Scan, isBusy())) return false;
    // Copied before the path is cleared, as the same path is handed back for a new identification.
    // A slot without a drive has nothing to identify, and the call returns false.
    const std::string path = m_slot->getDevicePath();
    if (path.empty()) return false;
    m_slot->setDevicePath("");
    // Identified anew on the slot's own thread, as a chosen drive is.
    m_slot->handOverDevicePath(path);
    return true;
}

bool TDialogRecovery::ejectSlot() {
    if (!TRecoveryPageModel::allowed(TRecoveryPageModel::Action::Eject, isBusy())) return false;
    // Taken before eject and used after it, so the removal does not depend on what the slot still
    // holds by then.
    const std::string path = m_slot->getDevicePath();
    if (path.empty() || !m_slot->eject()) return false;
    // Only the slot's own drive leaves the bus.
    if (!m_services.removeDevice(path))
        TSystemLogger::instance().log(1, "TDialogRecovery::ejectSlot", __LINE__, ("device not removed: " + path).c_str());
    return true;
}

bool TDialogRecovery::openSetup() {
    if (!TRecoveryPageModel::allowed(TRecoveryPageModel::Action::Setup, isBusy())) return false;
    if (m_openSetup) m_openSetup();
    return true;
}

void TDialogRecovery::setControlsEnabled(bool enabled) {
    // The model takes "busy", the opposite of this parameter. Stop is among the states as well, so
    // passing false does not simply disable everything.
    const auto c = TRecoveryPageModel::controls(!enabled);
    const std::pair<int, bool> states[] = {{kStart, c.start}, {kSetup, c.setup}, {kScan, c.scan},
                                           {kEject, c.eject}, {kStop, c.stop},   {kDriveList, c.driveList}};
    for (const auto& [id, on] : states)
        if (QWidget* w = item(id)) w->setEnabled(on);
}

void TDialogRecovery::OnTimer(unsigned id) {
    if (id == kTickTimer) tick();
}

void TDialogRecovery::tick() {
    if (!m_slot) return;
    TPageModel::SlotView view;
    view.hasDevice = !m_slot->getDevicePath().empty();
    view.state = m_slot->getState();
    view.busy = m_slot->isBusy();
    // The page has one slot, so the model gets a list of one view and only windows[0] counts. When
    // that holds no value, the widget stays as it is.
    const TPageModel::Tick t = TPageModel::tick({view});
    if (m_widget && t.windows[0]) m_widget->setEnabled(*t.windows[0]);
    m_busy = t.busy;
    setControlsEnabled(!m_busy);
    // The busy test must come first: exchange clears the flag, and clearing it during a run would
    // lose the refresh. A run that ends between two ticks is thus shown by the first tick that
    // finds the slot idle.
    if (!m_busy && m_runHasEnded.exchange(false)) showBackups(false);
    // A drive another program works on: who, and what to do, whole where there is room for it.
    const std::string held = m_slot->getHeldBy();
    // Only a change is written, so the same text is not set again on every tick over a report that
    // came later. When the drive is free again the remembered text becomes empty, and a later hold
    // with the same words is shown anew.
    if (held != m_shownHeldBy) {
        m_shownHeldBy = held;
        if (!held.empty()) {
            m_runReport->setPlainText(QString::fromStdString(held));
            m_reportShowsDrives = false;
        }
    }
}

void TDialogRecovery::showBackups(bool log) {
    std::vector<std::string> problems;
    const auto backups = listBackups(BackupRoot(m_services.recovery->backupRoot), &problems);
    std::vector<std::pair<std::string, std::string>> lines;  // shown, logged
    // The box gets the text made with the back-up root, which its label already names; the log
    // gets the text made without it. Problems follow the back-ups and read the same in both.
    for (const auto& b : backups) lines.push_back({b.text(m_services.recovery->backupRoot), b.text()});
    for (const auto& problem : problems) lines.push_back({problem, problem});
    std::string shown;
    for (const auto& [line, whole] : lines) {
        shown += (shown.empty() ? "" : "\n") + line;
        if (log) TSystemLogger::instance().log(3, "TDialogRecovery", __LINE__, whole.c_str());
    }
    m_backupList->setPlainText(QString::fromStdString(shown));
}

std::string TDialogRecovery::backupList() const { return m_backupList->toPlainText().toStdString(); }

std::string TDialogRecovery::runReport() const { return m_runReport->toPlainText().toStdString(); }

void TDialogRecovery::keepBackupCopiesReadOnly() {
    const BackupRoot root(m_services.recovery->backupRoot);
    const CopiesKeptReadOnly kept = keepCopiesReadOnly(root);
    // The two counts are told apart: "made" are copies set read-only again, "left" are those whose
    // mode was not touched. For the latter the log names the first file, so that someone has a
    // place to begin. A count of 0 writes nothing.
    if (kept.made > 0)
        TSystemLogger::instance().log(
            3, "TDialogRecovery", __LINE__,
            (std::to_string(kept.made) + " kept copies in " + root.path().string() +
             " could be written again (a set-up run over the back-up root gives its group write): they are read-only "
             "again, as a kept copy may be the copy of several back-ups")
                .c_str());
    if (kept.left > 0)
        TSystemLogger::instance().log(
            3, "TDialogRecovery", __LINE__,
            (std::to_string(kept.left) + " kept copies in " + root.path().string() +
             " could be written again but have more than one name in a folder other users may write, so their mode "
             "is left as it is (another name could be a hard link to any file of the disk): have their owners make "
             "them read-only (chmod a-w), the first " + kept.firstLeft.string() + " (" +
             platform::describeFileAt(kept.firstLeft) + ")")
                .c_str());
}

void TDialogRecovery::removeDeadScratch() {
    for (const auto& folder : SimMountService::removeDeadImages(m_services.recovery->scratchRoot))
        TSystemLogger::instance().log(3, "TDialogRecovery", __LINE__,
                                      ("removed the drive images of an ended run: " + folder.string()).c_str());
}

// ---- The slot's threads ------------------------------------------------------------------------

void TDialogRecovery::setRunEndedListener(TRunEndedListener listener) {
    // The same mutex is held while a listener is called. Setting an empty listener from another
    // thread therefore waits for a call in progress, and none follows once it returns. A listener
    // must not wait for a thread that is setting one.
    std::lock_guard lock(m_listenerMutex);
    m_runEnded = std::move(listener);
}

void TDialogRecovery::setCounterListener(std::function<void()> listener) {
    std::lock_guard lock(m_listenerMutex);
    m_counterChanged = std::move(listener);
}

void TDialogRecovery::runEnded(int slotIndex, bool, const THandlerSlotOutcome& outcome) {
    // Only a flag is set here, since the controls belong to the GUI thread; the tick picks it up
    // and lists the back-ups again.
    m_runHasEnded = true;
    std::lock_guard lock(m_listenerMutex);
    if (m_runEnded) m_runEnded(slotIndex, outcome);
}

void TDialogRecovery::serialNumberCounterChanged() {
    std::lock_guard lock(m_listenerMutex);
    if (m_counterChanged) m_counterChanged();
}

// ---- On the main window ------------------------------------------------------------------------

TRecoveryMainPage::TRecoveryMainPage(TDialogRecovery::Services services)
    : m_page(new TDialogRecovery(std::move(services))) {}

TRecoveryMainPage::~TRecoveryMainPage() { shutDown(); }

QWidget* TRecoveryMainPage::pageWidget() { return m_page; }

void TRecoveryMainPage::setLinks(TMainPageLinks links) {
    if (!m_page) return;
    m_page->setSetupHandler(links.openSetup);
    m_page->setRunEndedListener(links.runEnded);
    m_page->setCounterListener(links.serialNumberChanged);
    m_page->setDeviceCountListener(links.deviceCount);
}

bool TRecoveryMainPage::isBusy() const { return m_page && m_page->isBusy(); }

void TRecoveryMainPage::scanDevices() {
    if (m_page) m_page->rescan();
}

void TRecoveryMainPage::rescanSlots() {
    if (m_page) m_page->rescanSlots();
}

void TRecoveryMainPage::applyLanguage() {
    if (m_page) m_page->applyLanguage();
}

void TRecoveryMainPage::startAll() {
    if (m_page) m_page->startAll();
}

void TRecoveryMainPage::stopAll() {
    if (m_page) m_page->stopAll();
}

// Passed straight to the slot, so the page's own controls do not change here.
void TRecoveryMainPage::holdStarts(bool held) {
    if (m_page) m_page->slot().holdStarts(held);
}

bool TRecoveryMainPage::startsHeld() const { return m_page && m_page->slot().startsHeld(); }

void TRecoveryMainPage::endRuns() {
    if (m_page) m_page->endRuns();
}

void TRecoveryMainPage::closeQuestions() {
    if (m_page) m_page->closeQuestions();
}

void TRecoveryMainPage::shutDown() {
    if (!m_page) return;
    // The listeners are taken off first, so a run that ends while the page shuts down no longer
    // calls into the main window. The slot is stopped next, and the page is deleted last.
    m_page->setRunEndedListener({});
    m_page->setCounterListener({});
    m_page->shutDown();
    delete m_page.data();
}

// The page has a single slot, so these queries ignore the slot number and answer for that one.
bool TRecoveryMainPage::slotHasDevice(int) const { return m_page && !m_page->slot().getDevicePath().empty(); }
std::string TRecoveryMainPage::slotDevicePath(int) const { return m_page ? m_page->slot().getDevicePath() : std::string(); }
bool TRecoveryMainPage::slotBusy(int) const { return m_page && m_page->slot().isBusy(); }
int TRecoveryMainPage::slotState(int) const {
    if (!m_page) return TUsbSlot::kNoDevice;
    const int state = m_page->slot().getState();
    // The slot reports a failed run as finished with an error code. Here kFinished with code 0
    // stays kFinished, and with any other code becomes kFailed.
    return state == TUsbSlot::kFinished && m_page->slot().getErrorCode() != 0 ? TUsbSlot::kFailed : state;
}
int TRecoveryMainPage::devicesListed() const { return m_page ? int(m_page->model().drives().size()) : 0; }
std::uint32_t TRecoveryMainPage::slotErrorCode(int) const { return m_page ? m_page->slot().getErrorCode() : 0; }
bool TRecoveryMainPage::slotStopped(int n) const {
    // Both tests are needed: the code alone would also match in a state other than a finished run,
    // and a failure with another code is no stop.
    return slotState(n) == TUsbSlot::kFailed && slotErrorCode(n) == mendline::recovery_error::kStopped;
}

std::string TRecoveryMainPage::slotAccessRefusal(int) const {
    return m_page ? m_page->slot().getAccessRefusal() : std::string();
}

std::string TRecoveryMainPage::slotHeldBy(int) const { return m_page ? m_page->slot().getHeldBy() : std::string(); }

// ---- Settings ----------------------------------------------------------------------------------

std::shared_ptr<TRecoverySettings> programRecoverySettings() {
    // Each call makes a new object and reads default.ini again, so a caller may change what it
    // gets without touching anyone else's settings.
    auto settings = std::make_shared<TRecoverySettings>();
    const std::filesystem::path ini = platform::programFolder() / "default.ini";
    const std::string root = platform::getProfileString("MENDLINE", "BACKUP_ROOT", "", ini);
    // Without an entry the back-ups go to "backup" in the program's folder. A path that is given
    // is taken as written and not joined to that folder.
    settings->backupRoot = root.empty() ? platform::programFolder() / "backup" : std::filesystem::path(root);
    // Back-ups are not kept unless the entry holds a number other than 0.
    settings->keepBackup = platform::getProfileInt("MENDLINE", "KEEP_BACKUP", 0, ini) != 0;
    // Every question can give up a drive's files: No, which keeps them, is the default.
    settings->confirm = [](const std::string& question) {
        // Only IDYES counts as yes; whatever else the box returns is no.
        return askYesNo("Corvane Mendline", question.c_str(), MB_ICONWARNING | MB_DEFBUTTON2) == IDYES;
    };
    return settings;
}

}  // namespace mendline
