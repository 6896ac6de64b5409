#include "handler/host/handler_link.h"

#include <algorithm>

#include "base/system_logger.h"
#include "base/utilities.h"
#include "config/access_ini.h"
#include "handler/host/handler_link_log.h"

using handler_link_detail::logLine;

THandlerLink::THandlerLink(IHandlerPage& page, IHandlerWindow& window, Options options)
    : m_page(page),
      m_window(window),
      m_options(std::move(options)),
      m_settling(m_options.settleTime),
      m_host([this, alive = std::weak_ptr<int>(m_alive)] {
          // On a reader thread: ask the owner's thread to take the blocks.
          m_window.runOnOwnerThread([this, alive] {
              if (alive.lock()) processReceived();
          });
      }) {}

THandlerLink::~THandlerLink() { shutDown(); }

void THandlerLink::shutDown() {
    m_alive.reset();
    if (const std::string line = m_dropped.takeLine(); !line.empty()) logLine(1, line);
    m_host.shutDown();
    sayTally();
    logOpenBatches();
}

void THandlerLink::logOpenBatches() {
    const std::string unanswered = m_window.catalog() == 4 ? "Handler link: no report of " : "Handler link: no answer to ";
    std::lock_guard<std::mutex> guard(m_batchLock);
    for (const auto& batch : m_batches) {
        const bool ended = std::any_of(m_heldBridgeReports.begin(), m_heldBridgeReports.end(),
                                       [&](const HeldReport& held) { return held.batch == batch.get(); });
        // Still waiting its turn to launch, or for a slot's drive.
        bool unstarted = batch == m_launching ||
                         std::find(m_waitingLaunch.begin(), m_waitingLaunch.end(), batch) != m_waitingLaunch.end();
        for (int slot = 0; slot < kHandlerMaxSlots; ++slot) unstarted = unstarted || batch->deferred(slot);
        logLine(1, unanswered + batch->describe() + ": the program closes before " +
                       (ended       ? "an earlier batch of its bridge program was reported"
                        : unstarted ? "its slots were started"
                                    : "its runs ended"));
    }
    // Nothing answers them any more.
    m_batches.clear();
    m_heldBridgeReports.clear();
}

void THandlerLink::onOwnerThread(std::function<void()> task) {
    m_window.runOnOwnerThread([alive = std::weak_ptr<int>(m_alive), task = std::move(task)] {
        if (alive.lock()) task();
    });
}

void THandlerLink::onOwnerThreadAfter(std::chrono::milliseconds delay, std::function<void()> task) {
    m_window.runLater(delay, [alive = std::weak_ptr<int>(m_alive), task = std::move(task)] {
        if (alive.lock()) task();
    });
}

void THandlerLink::startUp() {
    const int catalog = m_window.catalog();
    if (catalog >= 1 && catalog <= 3) {
        if (m_host.loadHandlerPlugins(m_options.pluginList)) {
            std::string settings = m_options.defaultIni;
            m_host.setPluginParameter(IAction::kConfigFile, settings.data(), static_cast<int>(settings.size()));
            m_host.giveOwner();
            m_host.enablePlugins(0);
            const int enabled = m_host.enablePluginById(catalog);
            if (enabled == -1) logLine(1, "Handler link: no plug-in serves catalog " + std::to_string(catalog));
            else m_transportNotOpened = enabled;
            loadDictionary();
            m_host.sendText(m_dictionary.getHello());
            if (!m_dictionary.getHello().empty() && m_host.lastSendAnswer() != 0)
                logLine(1, "Handler link: greeting not sent (" + std::to_string(m_host.lastSendAnswer()) + ")");
            else if (!m_dictionary.getHello().empty())
                noteSent(m_dictionary.getHello(), "greeting \"" + m_dictionary.getHello() + "\"");
        } else {
            logLine(3, "Handler link: no plug-in list loaded");
        }
        loadDictionary();
        // Said at the start: a dictionary cut short, or without commands, answers nothing.
        const TDictionaryLoad& load = m_dictionary.lastLoad();
        logLine(load.problem(m_options.program).empty() ? 1 : 3, "Handler link: " + load.line(m_options.program));
    }
    m_settling.clear();
}

void THandlerLink::loadDictionary() {
    TAccessIni settings;
    settings.setFileName(m_options.defaultIni);
    m_dictionary.load(settings.readString("DATA_SOURCE", "AUTO_HANDLER_DICTIONARY", ""));
    m_framer.setFraming(m_dictionary.getPrefix(), m_dictionary.getSuffix());
}

void THandlerLink::processReceived() {
    if (const auto change = m_host.takeLinkChange()) m_window.handlerLinkChanged(change->up, change->words);
    if (const std::uint64_t dropped = m_host.takeDroppedBlocks()) {
        m_tally.blocksDropped += dropped;
        armTally();
    }
    for (const std::string& text : m_host.takeUndelivered()) noteUndelivered(text);
    for (const std::string& block : m_host.takeReceived()) {
        for (const std::string& text : m_framer.feed(block)) handleText(text);
        // Unfinished texts too long to keep are texts that are no command as well.
        std::string first;
        for (std::size_t n = m_framer.takeOverlong(&first); n > 0; --n) {
            dropText(first);
            first.clear();
        }
    }
}

void THandlerLink::noteUndelivered(const std::string& text) {
    // Texts alike cannot be told apart: the latest one went out last, nearest the report.
    const auto sent = std::find_if(m_answersSent.rbegin(), m_answersSent.rend(),
                                   [&](const auto& answer) { return answer.first == text; });
    if (sent == m_answersSent.rend()) {
        logLine(1, "Handler link: \"" + text + "\" went out but did not reach the handler machine");
        return;
    }
    logLine(1, "Handler link: " + sent->second + " went out but did not reach the handler machine");
    m_answersSent.erase(std::next(sent).base());
}

void THandlerLink::noteSent(const std::string& text, const std::string& named) {
    m_answersSent.emplace_back(text.substr(0, THandlerPluginHost::kSendTextMax), named);
    if (m_answersSent.size() > kAnswersKept) m_answersSent.pop_front();
}

bool THandlerLink::handleText(std::string_view text) {
    TAutoHandlerCommand command;
    std::string argument;
    if (!m_dictionary.parseCommand(text, command, argument)) {
        dropText(text);
        return false;
    }
    m_command = command;
    m_argument = argument;
    switch (command.actionCode) {
    case kHandlerStartByMask:
        noteMaskPastSlots(argument, "start");
        startPluginBatch(command, argument);
        break;
    case kHandlerStopAndEject:
        stopAndEject();
        sendResponse(command, argument, "the stop");
        break;
    case kHandlerExit:
        m_window.exitWithoutSaving();
        break;
    default:
        noteMaskPastSlots(argument, "status query");
        m_argument = buildStatusReply(argument);
        sendResponse(command, m_argument, "the status query of " + slotsOfMask(slotMaskOf(argument)));
        break;
    }
    return true;
}

std::array<THandlerSlotOutcome, kHandlerMaxSlots> THandlerLink::reportedOutcomes(const THandlerBatch* batch, int count) const {
    count = std::clamp(count, 0, kHandlerMaxSlots);
    const TSlotsChanged changed = m_page.slotsChangedSinceScan(count);
    const std::array<int, kHandlerMaxSlots> states = reportedSlotStates(m_page, count, changed);
    std::array<THandlerSlotOutcome, kHandlerMaxSlots> outcomes{};
    for (int n = 0; n < count; ++n) {
        const auto i = static_cast<std::size_t>(n);
        const auto ended = batch ? batch->outcome(n) : std::nullopt;
        // The run's drive left before it ended, or before the answer went: its outcome would be
        // read as the next drive's, so the start is answered as not started, which the handler
        // starts again.
        const bool left = ended && (ended->left || (!ended->devicePath.empty() &&
                                                    (changed[i] || m_page.slotDevicePath(n) != ended->devicePath)));
        if (left) outcomes[i] = {kHandlerNotStarted.state, 0, {}, true};
        else outcomes[i] = ended ? *ended : THandlerSlotOutcome{states[i], m_page.slotErrorCode(n), {}, false};
    }
    return outcomes;
}

std::string THandlerLink::buildStatusReply(const std::string& argument, const THandlerBatch* batch) {
    if (argument.empty()) return argument;
    const int slots = std::clamp(m_page.slotCount(), 1, kHandlerMaxSlots);
    // The codes read follow the page's slots, never the length of what the handler sent.
    const std::size_t count = slots == 8 ? 8 : std::min<std::size_t>(argument.size(), static_cast<std::size_t>(slots));
    const auto outcomes = reportedOutcomes(batch, slots);
    for (int n = 0; n < slots; ++n) {
        const THandlerSlotOutcome& slot = outcomes[static_cast<std::size_t>(n)];
        auto& code = m_resultCodes[static_cast<std::size_t>(n)];
        code = slotResultCode(slot.state, slot.errorCode, code);
        m_resultFailed[static_cast<std::size_t>(n)] = slot.state == -2;
    }
    return m_dictionary.formatStatusReply(m_resultCodes.data(), count, m_resultFailed.data());
}

void THandlerLink::sendResponse(const TAutoHandlerCommand& command, const std::string& argument, const std::string& what) {
    std::string reply;
    if (!m_dictionary.buildResponse(command, argument, reply)) return;
    if (reply.size() > THandlerPluginHost::kSendTextMax)
        logLine(1, "Handler link: reply of " + std::to_string(reply.size()) + " characters cut to " +
                       std::to_string(THandlerPluginHost::kSendTextMax));
    m_host.sendText(reply);
    const int answer = m_host.lastSendAnswer();
    if (answer == 0) {
        noteSent(reply, "answer \"" + reply + "\" to " + what);
        return;
    }
    if (!firstOfInterval(m_notSentSaid, m_tally.answersNotSent)) return;
    const std::string why = answer == THandlerPluginHost::kNoTransport
                                ? "no plug-in serves catalog " + std::to_string(m_window.catalog())
                                : "the plug-in answered " + std::to_string(answer);
    logLine(1, "Handler link: answer \"" + reply + "\" to " + what + " not sent: " + why);
}

void THandlerLink::startPluginBatch(TAutoHandlerCommand command, std::string argument) {
    const auto now = m_window.now();
    // Drives the handler has just put in may not be on the line yet: on a line that was empty
    // (the start begins the settling itself) or is settling, a slot found without a drive waits a
    // while for one.
    if (m_deviceCount.load() == 0) m_settling.noteDeviceChange(now);
    THandlerBatch::Bounds bounds;
    bounds.driveKnownBy = now + m_options.identifyWait;
    if (m_settling.isSettling(now)) bounds.driveComesBy = now + m_options.settleTime;
    auto batch = std::make_shared<THandlerBatch>(std::move(command), argument, slotMaskOf(argument), ++m_batchNumbers);
    batch->setBounds(bounds);
    startBatch(std::move(batch));
}

void THandlerLink::startBridgeBatch(const std::array<std::uint8_t, kHandlerMaxSlots>& mask, THandlerAsker asker) {
    auto batch = std::make_shared<THandlerBatch>(TAutoHandlerCommand{}, std::string(), mask, ++m_batchNumbers,
                                                 std::move(asker));
    // The bridge program's start waits for no drive to come.
    THandlerBatch::Bounds bounds;
    bounds.driveKnownBy = m_window.now() + m_options.identifyWait;
    batch->setBounds(bounds);
    startBatch(std::move(batch));
}

void THandlerLink::startBatch(std::shared_ptr<THandlerBatch> batch) {
    {
        // Listed before any start: a run may end before the start returns.
        std::lock_guard<std::mutex> guard(m_batchLock);
        m_batches.push_back(batch);
    }
    if (m_launching) {
        m_waitingLaunch.push_back(std::move(batch));
        return;
    }
    beginLaunch(batch);
}

void THandlerLink::beginLaunch(const std::shared_ptr<THandlerBatch>& batch) {
    m_launching = batch;
    m_resultCodes.fill(0);
    batch->begin(m_page);
    launchNext(batch);
}

void THandlerLink::launchNext(const std::shared_ptr<THandlerBatch>& batch) {
    for (;;) {
        const int slot = batch->nextSlot(m_page);
        if (slot < 0) {
            finishLaunch(batch);
            return;
        }
        // A stop came: the slot is answered as it shows.
        if (batch->stopped()) continue;
        if (m_page.slotHasDevice(slot) || m_page.slotIdentifying(slot) || m_page.slotChangedSinceScan(slot)) {
            // The slots of a batch start one at a time, never all at once.
            onOwnerThreadAfter(kStartSpacing, [this, batch, slot] { launchSlot(batch, slot); });
            return;
        }
        if (batch->waitsForDrive(m_window.now())) {
            // Set aside: a drive may still come into it.
            batch->defer(slot);
            retryLater(batch, slot, kIdentifyRetry);
        } else {
            batch->markNoDevice(slot);
        }
    }
}

void THandlerLink::launchSlot(const std::shared_ptr<THandlerBatch>& batch, int slot) {
    const SlotStep step = batch->stopped() ? SlotStep::Done : startOrJoin(*batch, slot);
    if (step == SlotStep::NoDevice) {
        batch->markNoDevice(slot);
    } else if (step != SlotStep::Done) {
        // Set aside: the batch's other slots do not wait for this one.
        batch->defer(slot);
        retryLater(batch, slot, step == SlotStep::Busy ? kBusyRetry : kIdentifyRetry);
    }
    launchNext(batch);
}

void THandlerLink::retryLater(const std::shared_ptr<THandlerBatch>& batch, int slot, std::chrono::milliseconds delay) {
    onOwnerThreadAfter(delay, [this, batch, slot] { retrySlot(batch, slot); });
}

void THandlerLink::retrySlot(const std::shared_ptr<THandlerBatch>& batch, int slot) {
    // A stop answered it meanwhile.
    if (!batch->deferred(slot)) return;
    const SlotStep step = startOrJoin(*batch, slot);
    bool complete = false;
    if (step == SlotStep::Done) {
        complete = batch->undefer(slot);
    } else if (step == SlotStep::NoDevice) {
        batch->markNoDevice(slot);
        if (batch->number() == m_lastLaunched) m_lastMarks[static_cast<std::size_t>(slot)] = '3';
        complete = batch->undefer(slot);
    } else if (m_window.now() >= batch->bounds().driveKnownBy) {
        logLine(1, "Handler link: slot " + std::to_string(slot + 1) + " of " + batch->describe() +
                       " not started: its drive was not known within " +
                       std::to_string(m_options.identifyWait.count()) + " ms of the start");
        // Answered as not started, which the handler tells from a run that goes, never with
        // what the slot shows: that may be the result of a drive that has left.
        batch->markNoDevice(slot);
        if (batch->number() == m_lastLaunched) m_lastMarks[static_cast<std::size_t>(slot)] = '3';
        std::lock_guard<std::mutex> guard(m_batchLock);
        complete = batch->giveUp(slot, kHandlerNotStarted);
    } else {
        retryLater(batch, slot, step == SlotStep::Busy ? kBusyRetry : kIdentifyRetry);
        return;
    }
    if (complete) report(batch);
}

THandlerLink::SlotStep THandlerLink::startOrJoin(THandlerBatch& batch, int slot) {
    batch.markHandlerStarted(m_page, slot);
    const auto n = static_cast<std::size_t>(slot);
    std::uint64_t next = 0;
    {
        std::lock_guard<std::mutex> guard(m_batchLock);
        if (m_runsBegun[n] > m_runsEnded[n]) {
            // A run of the slot goes: the start is answered with what that run leaves.
            batch.awaitRun(slot, m_runsBegun[n]);
            return SlotStep::Done;
        }
    }
    // Not started while what it holds is not known: it may still hold the drive before.
    if (m_page.slotChangedSinceScan(slot) || m_page.slotIdentifying(slot)) return SlotStep::NotYet;
    if (!m_page.slotHasDevice(slot)) return batch.waitsForDrive(m_window.now()) ? SlotStep::NotYet : SlotStep::NoDevice;
    {
        std::lock_guard<std::mutex> guard(m_batchLock);
        // Awaited before the start: the run may end before the start returns.
        next = m_runsBegun[n] + 1;
        batch.awaitRun(slot, next);
    }
    if (m_page.startSlot(slot)) return SlotStep::Done;
    const bool busy = m_page.slotBusy(slot);
    const bool identifying = m_page.slotIdentifying(slot);
    const bool changed = m_page.slotChangedSinceScan(slot);
    const THandlerSlotOutcome refused{m_page.slotState(slot), m_page.slotErrorCode(slot), m_page.slotDevicePath(slot), false};
    std::lock_guard<std::mutex> guard(m_batchLock);
    // Another start of the slot came first: its run is the one this start gets.
    if (m_runsBegun[n] >= next) return SlotStep::Done;
    batch.cancelAwait(slot);
    // A new drive came meanwhile: the start is for it, once it is identified. So is a drive that
    // left as its identification failed: what the port holds now is not known yet.
    if (identifying || changed) return SlotStep::NotYet;
    // Busy with no run begun: that start is still under way, and may yet come to nothing.
    if (busy) return SlotStep::Busy;
    // Answered with what refused it while its drive stays; pulled before the answer, as not started.
    batch.settle(slot, refused);
    return SlotStep::Done;
}

void THandlerLink::stopAndEject() {
    m_page.ejectAll();
    std::vector<std::shared_ptr<THandlerBatch>> batches;
    {
        std::lock_guard<std::mutex> guard(m_batchLock);
        batches = m_batches;
    }
    for (const auto& batch : batches) {
        batch->stop();
        bool complete = false;
        for (int slot = 0; slot < kHandlerMaxSlots; ++slot) {
            // Answered as it shows once the stop has taken its drive.
            if (batch->deferred(slot) && batch->undefer(slot)) complete = true;
        }
        // After the stop's own answer.
        if (complete) onOwnerThread([this, batch] { report(batch); });
    }
}

void THandlerLink::finishLaunch(const std::shared_ptr<THandlerBatch>& batch) {
    m_lastMarks = batch->marks();
    m_lastLaunched = batch->number();
    for (int n = 0; n < kHandlerMaxSlots; ++n) {
        if (batch->marks()[static_cast<std::size_t>(n)] == '3') m_resultCodes[static_cast<std::size_t>(n)] = 1;
    }
    m_launching.reset();
    if (batch->finish()) report(batch);
    if (!m_launching && !m_waitingLaunch.empty()) {
        auto next = std::move(m_waitingLaunch.front());
        m_waitingLaunch.pop_front();
        beginLaunch(next);
    }
}

void THandlerLink::runStarted(int slot) {
    if (slot < 0 || slot >= kHandlerMaxSlots) return;
    std::lock_guard<std::mutex> guard(m_batchLock);
    ++m_runsBegun[static_cast<std::size_t>(slot)];
}

void THandlerLink::runEnded(int slot) {
    if (slot < 0 || slot >= kHandlerMaxSlots) return;
    // The run has let go of the slot: what the slot shows now is what this run left.
    runEnded(slot, THandlerSlotOutcome{m_page.slotState(slot), m_page.slotErrorCode(slot), m_page.slotDevicePath(slot)});
}

void THandlerLink::runEnded(int slot, const THandlerSlotOutcome& outcome) {
    if (slot < 0 || slot >= kHandlerMaxSlots) return;
    const auto n = static_cast<std::size_t>(slot);
    std::vector<std::shared_ptr<THandlerBatch>> completed;
    {
        std::lock_guard<std::mutex> guard(m_batchLock);
        const std::uint64_t run = ++m_runsEnded[n];
        // A run the page did not say had begun.
        m_runsBegun[n] = std::max(m_runsBegun[n], run);
        for (const auto& batch : m_batches) {
            if (batch->runEnded(slot, run, outcome)) completed.push_back(batch);
        }
    }
    // In the order the batches started.
    for (auto& batch : completed) onOwnerThread([this, batch] { report(batch); });
}

void THandlerLink::report(const std::shared_ptr<THandlerBatch>& batch) {
    const int catalog = m_window.catalog();
    if (catalog == 4) {
        HeldReport held{batch.get(), bridgeReport(*batch), {}};
        for (int n = 0; n < kHandlerMaxSlots; ++n) held.drives[static_cast<std::size_t>(n)] = m_page.slotDevicePath(n);
        m_heldBridgeReports.push_back(std::move(held));
        sendBridgeReportsInOrder();
    } else {
        {
            std::lock_guard<std::mutex> guard(m_batchLock);
            m_batches.erase(std::remove(m_batches.begin(), m_batches.end(), batch), m_batches.end());
        }
        if (catalog >= 1 && catalog <= 3) {
            sendResponse(batch->command(), buildStatusReply(batch->argument(), batch.get()), batch->describe());
        } else if (catalog == 0) {
            countPreTestRound(*batch);
        } else {
            logLine(1, "Handler link: no handler kind " + std::to_string(catalog) + "; no answer sent");
        }
    }
    batch->clearHandlerMarks(m_page);
    m_page.handlerBatchReported();
}

TBridgeRecord THandlerLink::bridgeReport(const THandlerBatch& batch) {
    const int slots = std::clamp(m_page.slotCount(), 1, kHandlerMaxSlots);
    TBridgeRecord record{};
    record.setCommand(kBridgeSlotStatus);
    const int positions = m_page.bridgeReportsEveryPosition() ? kHandlerMaxSlots : slots;
    const auto outcomes = reportedOutcomes(&batch, slots);
    for (int n = 0; n < positions; ++n) {
        // A batch marks every position beyond the page '3'.
        const char mark = batch.marks()[static_cast<std::size_t>(n)];
        const THandlerSlotOutcome& outcome = outcomes[static_cast<std::size_t>(n)];
        // A slot of the batch that was not run (its drive not recognised: the plug-ins' 0004, also
        // one the start passed over as such, or its drive left) is not started, never "other
        // state", which also means a run still going.
        const bool notRun = batch.asks(n) && outcome.state == kHandlerNotStarted.state;
        record.slotBytes()[n] = static_cast<std::uint8_t>(mark == '3' || notRun ? '3' : slotStatusChar(outcome.state));
    }
    return record;
}

TBridgeRecord THandlerLink::withDrivesThatLeft(const HeldReport& held) const {
    // A report that waited for an earlier batch's goes out later than its runs ended: a slot whose
    // drive left meanwhile is given as it is now, never with the result of the drive that left; a
    // slot the batch ran, as not started.
    TBridgeRecord record = held.record;
    const int slots = std::clamp(m_page.slotCount(), 1, kHandlerMaxSlots);
    const TSlotsChanged changed = m_page.slotsChangedSinceScan(slots);
    for (int n = 0; n < slots; ++n) {
        const auto i = static_cast<std::size_t>(n);
        if (record.slotBytes()[n] == '3') continue;  // asked for without a drive: the start's own word
        if (!changed[i] && m_page.slotDevicePath(n) == held.drives[i]) continue;
        record.slotBytes()[n] = static_cast<std::uint8_t>(
            held.batch->outcome(n) ? '3' : slotStatusChar(reportedSlotState(m_page, n, changed[i])));
    }
    return record;
}

void THandlerLink::sendBridgeReportsInOrder() {
    for (;;) {
        std::shared_ptr<THandlerBatch> due;
        HeldReport report;
        {
            std::lock_guard<std::mutex> guard(m_batchLock);
            for (auto it = m_batches.begin(); it != m_batches.end(); ++it) {
                // An earlier batch of the same asker still listed has not been reported yet.
                const bool earlierOfItsAsker = std::any_of(m_batches.begin(), it, [&](const auto& earlier) {
                    return earlier->sameAsker(**it);
                });
                if (earlierOfItsAsker) continue;
                const auto held = std::find_if(m_heldBridgeReports.begin(), m_heldBridgeReports.end(),
                                               [&](const HeldReport& h) { return h.batch == it->get(); });
                if (held == m_heldBridgeReports.end()) continue;  // the batch still runs
                due = *it;
                report = std::move(*held);
                m_heldBridgeReports.erase(held);
                m_batches.erase(it);
                break;
            }
        }
        if (!due) return;
        const TBridgeRecord record = withDrivesThatLeft(report);
        if (!m_window.sendBridgeRecord(record, due->asker(), "report of " + due->describe()))
            logLine(1, "Handler link: report of " + due->describe() +
                           " not sent: the bridge program that asked for it has gone, or its link failed");
    }
}

void THandlerLink::countPreTestRound(const THandlerBatch& batch) {
    // The handler was switched off during the runs: the batch counts as a pre-test round.
    const int slots = std::clamp(m_page.slotCount(), 1, kHandlerMaxSlots);
    const std::string failLine = "[Pretest result]: FAIL at Test number=" + std::to_string(m_preTestNumber);
    const bool perPosition = m_page.preTestCountsEveryPosition();
    bool passed = true;
    const auto outcomes = reportedOutcomes(&batch, slots);
    for (int n = 0; n < slots; ++n) {
        const bool marked = batch.marks()[static_cast<std::size_t>(n)] == '3';
        const bool failed = !marked && slotStatusChar(outcomes[static_cast<std::size_t>(n)].state) == '4';
        if (perPosition) {
            m_window.countPreTestRound(!failed);
            if (failed) logLine(1, failLine);
        }
        if (failed) passed = false;
    }
    if (!perPosition) {
        m_window.countPreTestRound(passed);
        if (!passed) logLine(1, failLine);
    }
    ++m_preTestNumber;
}

std::size_t THandlerLink::openBatches() const {
    std::lock_guard<std::mutex> guard(m_batchLock);
    return m_batches.size();
}
