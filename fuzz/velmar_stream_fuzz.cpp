// Feeds arbitrary handler byte streams, interleaved with arbitrary main-window records, to the
// bridge's command stream under a few dictionaries: framing across blocks, matching, the start
// mask, the status join and the replies must stay bounded and well framed.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <stdlib.h>

#include "platform/program_folder.h"
#include "velmar/bridge_session.h"

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

const char* kCommands =
    "COMMAND_COUNT=5\nCOMMAND_NAME_00=START\nCOMMAND_OP_00=2\nCOMMAND_RESPOND_00=S_OK\n"
    "COMMAND_NAME_01=STOP\nCOMMAND_OP_01=3\nCOMMAND_RESPOND_01=T_OK\nCOMMAND_NAME_02=PING\nCOMMAND_OP_02=1\n"
    "COMMAND_RESPOND_02=PONG\nCOMMAND_NAME_03=EXIT\nCOMMAND_OP_03=4\nCOMMAND_NAME_04=\nCOMMAND_OP_04=7\n";
const char* kStatus = "[STATUS]\nSTATUS_COUNT=5\nSTATUS_SPACE_EN=1\nSTATUS_00=E\nSTATUS_01=I\nSTATUS_02=P\n"
                      "STATUS_03=S\nSTATUS_04=F\nHELLO=H\n";
// Framing of each dictionary: prefix, suffix.
const std::pair<const char*, const char*> kFraming[] = {{"[", "]"}, {"", ""}, {"<<", ">>"}, {"@", ""}, {"", "\\r"}};

struct Dialog : IBridgeDialog {
    TRecordSend sendRecord(const TBridgeRecord& record, std::chrono::milliseconds) override {
        if (record.command() == kBridgeStartByMask)
            for (std::size_t i = TBridgeRecord::kSlotCount; i < TBridgeRecord::kBodySize; ++i) check(record.body[i] == 0);
        if (!input || input->remaining_bytes() == 0) return TRecordSend::NotSent;
        const std::uint8_t what = input->ConsumeIntegral<std::uint8_t>();
        if (what & 1 && session && record.echoRequest == 1) {
            TBridgeRecord back = record;
            back.acknowledge = what >> 1 & 1;
            session->onRecord(back, 1, [](const TBridgeRecord&) { check(false); });
        }
        // Every way a send can fare, a record taken late included.
        switch (what >> 2 & 3) {
        case 0: return TRecordSend::NotSent;
        case 1: return TRecordSend::Unanswered;
        default: return TRecordSend::Handled;
        }
    }
    // A send to the handler machine may fail too.
    bool sendText(const std::string& text) override {
        texts.push_back(text);
        return input && input->ConsumeBool();
    }
    void connectHandler(const std::string& address, std::uint16_t, const std::string&) override {
        check(address.size() <= 15);
    }
    void closeProgram() override {}
    void runLater(std::chrono::milliseconds, std::function<void()> task) override { later.push_back(std::move(task)); }
    void report(const std::string&) override {}

    FuzzedDataProvider* input = nullptr;
    TBridgeSession* session = nullptr;
    std::vector<std::string> texts;
    std::vector<std::function<void()>> later;
};

std::vector<std::unique_ptr<THandlerDictionary>>& dictionaries() {
    static std::vector<std::unique_ptr<THandlerDictionary>> loaded = [] {
        // A private folder: fuzz runs of other checkouts on the same machine write theirs at once.
        std::string pattern = (std::filesystem::temp_directory_path() / "velmar-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        const std::filesystem::path folder = pattern;
        platform::setProgramFolder(folder);
        std::vector<std::unique_ptr<THandlerDictionary>> all;
        int n = 0;
        for (const auto& [prefix, suffix] : kFraming) {
            const std::string name = "dict" + std::to_string(n++) + ".ini";
            std::ofstream(folder / name) << kStatus << "[COMMANDS]\nCOMMAND_PREFIX=" << prefix
                                         << "\nCOMMAND_SUFFIX=" << suffix << "\n" << kCommands;
            all.push_back(std::make_unique<THandlerDictionary>());
            all.back()->load(name);
        }
        // The dictionaries hold what they read; the files are not needed again.
        platform::setProgramFolder({});
        std::filesystem::remove_all(folder);
        return all;
    }();
    return loaded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    auto& all = dictionaries();
    THandlerDictionary& dictionary = *all[input.ConsumeIntegralInRange<std::size_t>(0, all.size() - 1)];
    Dialog dialog;
    TBridgeSession session(dictionary, dialog);
    dialog.input = &input;
    dialog.session = &session;
    const std::size_t replyMax = dictionary.getPrefix().size() + 4 + 1 + TBridgeSession::kResultMax +
                                 dictionary.getSuffix().size();

    std::size_t fed = 0;
    while (input.remaining_bytes() > 0) {
        if (input.ConsumeBool()) {
            TBridgeRecord record{};
            const std::vector<std::uint8_t> bytes = input.ConsumeBytes<std::uint8_t>(TBridgeRecord::kSize);
            std::copy(bytes.begin(), bytes.end(), reinterpret_cast<std::uint8_t*>(&record));
            session.onRecord(record, input.ConsumeIntegralInRange(0, 2), [](const TBridgeRecord&) {});
        } else {
            const std::string bytes = input.ConsumeRandomLengthString(1200);
            fed += bytes.size();
            session.received(bytes);
        }
        // Starts wait without a cap, but never more than the commands fed so far.
        check(session.waitingStarts() <= fed);
    }
    for (auto& task : dialog.later) task();
    for (const std::string& text : dialog.texts) {
        check(text.size() <= replyMax);
        check(text.compare(0, dictionary.getPrefix().size(), dictionary.getPrefix()) == 0);
        check(text.size() >= dictionary.getSuffix().size() &&
              text.compare(text.size() - dictionary.getSuffix().size(), std::string::npos, dictionary.getSuffix()) == 0);
    }
    return 0;
}
