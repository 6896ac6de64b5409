// Feeds arbitrary byte streams to the local link's frame reader, in blocks of any size, and every
// frame that comes out to the bridge record reader and the main window's command checks: no
// stream may crash them, and a record is used only when it is whole and its texts end.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "handler/bridge/bridge_record_io.h"
#include "handler/bridge/main_window_bridge.h"
#include "platform/link_frame.h"
#include "platform/local_link.h"

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    platform::LinkFrameReader reader;
    while (input.remaining_bytes() > 0 && !reader.failed()) {
        const std::vector<std::uint8_t> block = input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(1, 700));
        reader.feed(block.data(), block.size());
        while (auto frame = reader.next()) {
            check(frame->data.size() <= platform::kLinkMaxData);
            check(frame->kind != platform::LinkFrameKind::Reply || frame->data.empty());
            // Round trip: what is read is what the frame encodes.
            platform::LinkFrameReader again;
            const auto bytes = platform::encodeLinkFrame(*frame);
            check(again.feed(bytes.data(), bytes.size()) && again.next().has_value());

            platform::LinkMessage message{frame->message, frame->param, frame->data};
            auto record = readBridgeRecord(message);
            if (!record) continue;
            check(message.data.size() == TBridgeRecord::kSize);
            const std::string name = record->fileName();
            check(name.size() < TBridgeRecord::kBodySize || record->command() != kBridgeLoadConfig);
            if (TMainWindowBridge::isPlainFileName(name)) check(name.find('/') == std::string::npos);
            for (std::size_t n = 0; n < 4; ++n) check(bridgeText(*record, n).size() <= TBridgeRecord::kTextSize);
            int echoes = 0;
            const std::vector<TBridgeCommandEntry> table = {{record->command(), [](TBridgeRecord& r) {
                                                                 r.acknowledge = 1;
                                                                 return true;
                                                             }}};
            runBridgeCommands(table, *record, int(frame->depth), [&](const TBridgeRecord&) { ++echoes; });
            check(echoes <= 1 && (echoes == 0 || frame->depth == 0));
        }
    }
    return 0;
}
