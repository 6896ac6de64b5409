// Framing of the bytes a transport delivers: texts split over blocks, several texts in one
// block, noise between texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "handler/host/received_framer.h"

namespace {

struct Case {
    const char* what;
    const char* prefix;
    const char* suffix;
    std::vector<std::string> blocks;
    std::vector<std::string> texts;  // every text the blocks complete, in order
};

TEST(ReceivedFramer, CutsTheStreamIntoTextsOnceAndInOrder) {
    const Case cases[] = {
        {"one text per block", "[", "]", {"[ST 11]", "[?12]"}, {"[ST 11]", "[?12]"}},
        {"a text split over two blocks is handled once", "[", "]", {"[ST 1", "1]"}, {"[ST 11]"}},
        {"split inside a long prefix and suffix", "<<", ">>", {"<", "<ST 1>", ">"}, {"<<ST 1>>"}},
        {"two texts in one block, in order", "[", "]", {"[ST 11][?12]"}, {"[ST 11]", "[?12]"}},
        {"text, then the start of the next", "[", "]", {"[A][B", "C]"}, {"[A]", "[BC]"}},
        {"noise before and between texts is dropped", "[", "]", {"xx[A]yy", "zz[B]"}, {"[A]", "[B]"}},
        {"a text that lost its end gives way to the next", "[", "]", {"[ST 1", "[?12]"}, {"[?12]"}},
        {"prefix equal to the suffix", "#", "#", {"#A#", "#B", "#"}, {"#A#", "#B#"}},
        {"no framing: every block is one text", "", "", {"ST 11", "?12"}, {"ST 11", "?12"}},
        {"no suffix: a text runs to the next prefix or the block's end", "@", "", {"@A@B", "@C"},
         {"@A", "@B", "@C"}},
        {"no prefix: a text ends with the suffix", "", ";", {"A;B", ";"}, {"A;", "B;"}},
        {"zero bytes are ordinary bytes", "[", "]", {std::string("[A\0", 3), std::string("B]", 2)},
         {std::string("[A\0B]", 5)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TReceivedFramer framer;
        framer.setFraming(c.prefix, c.suffix);
        std::vector<std::string> texts;
        for (const std::string& block : c.blocks) {
            for (std::string& text : framer.feed(block)) texts.push_back(std::move(text));
        }
        EXPECT_EQ(texts, c.texts);
    }
}

// `stream` cut into blocks of `size` bytes, as a transport reading that much at a time hands it on.
std::vector<std::string> blocksOf(const std::string& stream, std::size_t size) {
    std::vector<std::string> blocks;
    for (std::size_t at = 0; at < stream.size(); at += size) blocks.push_back(stream.substr(at, size));
    return blocks;
}

std::string text(std::size_t count, char c) { return std::string(count, c); }

struct OverlongCase {
    const char* what;
    std::vector<std::string> blocks;
    std::vector<std::string> texts;  // every text the blocks complete, in order
    std::size_t overlong;            // unfinished texts dropped as too long
    std::string firstShown;          // the beginning of the first of them
};

// An unfinished text past the bound is dropped, but never what follows its last prefix: a command
// whose prefix arrived with the noise, or one split over the block that crosses the bound and the
// next, is still whole. The blocks fall as the transports read: 260 bytes over TCP, 1024 a
// datagram and a read of the bridge program.
TEST(ReceivedFramer, AnOverlongTextIsDroppedWithoutTheCommandThatFollowsIt) {
    const std::string shown = "[" + text(TReceivedFramer::kOverlongShown - 1, 'A');
    const OverlongCase cases[] = {
        {"the command ends in the block that crosses the bound", blocksOf("[" + text(4150, 'A') + "[ST 1]", 260),
         {"[ST 1]"}, 1, shown},
        {"the block crossing the bound ends inside the command", blocksOf("[" + text(4156, 'A') + "[ST 1]", 260),
         {"[ST 1]"}, 1, shown},
        {"the same, blocks of 1024", blocksOf("[" + text(5116, 'A') + "[ST 1]", 1024), {"[ST 1]"}, 1, shown},
        {"a query split across the bound", {"[" + text(4100, 'A') + "[?1", "1]"}, {"[?11]"}, 1, shown},
        {"a prefix alone ends the block", {"[" + text(4200, 'A') + "[", "ST 1]"}, {"[ST 1]"}, 1, shown},
        {"several overlong texts in a row, blocks of 260",
         blocksOf("[" + text(5000, 'A') + "[" + text(5000, 'B') + "[" + text(5000, 'C') + "[ST 1]", 260), {"[ST 1]"}, 3,
         shown},
        {"several overlong texts in a row, one block",
         {"[" + text(5000, 'A') + "[" + text(5000, 'B') + "[" + text(5000, 'C') + "[ST 1]"}, {"[ST 1]"}, 3, shown},
        {"overlong texts and the command's beginning in one block",
         {"[" + text(5000, 'A') + "[" + text(5000, 'B') + "[ST", " 1]"}, {"[ST 1]"}, 2, shown},
        {"short texts that lost their end are not counted", {text(1000, 'x') + "[ST 1" + "[?1" + text(4090, ' '), "1]"},
         {"[?1" + text(4090, ' ') + "1]"}, 0, ""},
        {"an overlong text alone leaves nothing", blocksOf("[" + text(5000, 'A'), 260), {}, 1, shown},
        {"the end of a dropped text makes no text", blocksOf("[" + text(5000, 'A') + "]", 260), {}, 1, shown},
    };
    for (const OverlongCase& c : cases) {
        SCOPED_TRACE(c.what);
        TReceivedFramer framer;
        framer.setFraming("[", "]");
        std::vector<std::string> texts;
        for (const std::string& block : c.blocks) {
            for (std::string& t : framer.feed(block)) texts.push_back(std::move(t));
            EXPECT_LE(framer.pending(), TReceivedFramer::kMaxPending);
        }
        EXPECT_EQ(texts, c.texts);
        std::string first;
        EXPECT_EQ(framer.takeOverlong(&first), c.overlong);
        EXPECT_EQ(first, c.firstShown);
    }
}

// Whether a long text is obeyed does not hang on how its bytes are cut: a start of blanks and one
// slot of exactly the bound is taken, one byte more is dropped and counted, whether it comes
// whole, a byte a read, or in the reads of the transports (260 bytes over TCP, 1024 a datagram, a
// serial read and a read of the bridge program), and under every framing. Without a prefix the
// tail of a dropped start never comes back as a text, nor when the reads cut its suffix; the
// query after it is always read.
TEST(ReceivedFramer, ATextLongerThanTheBoundIsDroppedHoweverItsBytesAreCut) {
    struct Framing {
        const char* prefix;
        const char* suffix;
    };
    const Framing framings[] = {{"[", "]"}, {"<<", ">>"}, {"", ";"}, {"", ";;"}};
    const std::size_t bound = TReceivedFramer::kMaxPending;
    for (const Framing& framing : framings) {
        const std::string prefix = framing.prefix, suffix = framing.suffix;
        const std::string query = prefix + "?1" + suffix;
        for (const std::size_t length : {bound - 1, bound, bound + 1, bound + 64, std::size_t(5120)}) {
            // "[ST", blanks and "1]" of `length` bytes.
            const std::string start = prefix + "ST" + text(length - prefix.size() - 3 - suffix.size(), ' ') + "1" + suffix;
            ASSERT_EQ(start.size(), length);
            for (const std::size_t read : {std::size_t(1), std::size_t(3), std::size_t(260), std::size_t(1024),
                                           std::size_t(1) << 20}) {
                SCOPED_TRACE(prefix + "..." + suffix + ", " + std::to_string(length) + " bytes in reads of " +
                             std::to_string(read));
                TReceivedFramer framer;
                framer.setFraming(prefix, suffix);
                std::vector<std::string> texts;
                for (const std::string& block : blocksOf(start + query, read)) {
                    for (std::string& t : framer.feed(block)) texts.push_back(std::move(t));
                    EXPECT_LE(framer.pending(), bound);
                }
                const bool taken = length <= bound;
                const std::vector<std::string> expected =
                    taken ? std::vector<std::string>{start, query} : std::vector<std::string>{query};
                EXPECT_EQ(texts, expected);
                std::string first;
                EXPECT_EQ(framer.takeOverlong(&first), taken ? 0u : 1u);
                EXPECT_EQ(first, taken ? "" : start.substr(0, TReceivedFramer::kOverlongShown));
            }
        }
    }
}

// A text without a prefix dropped unfinished: the rest of it, up to its suffix, is dropped too
// when it comes in a later read, and a new connection (clear) starts afresh.
TEST(ReceivedFramer, WithoutAPrefixTheTailOfADroppedTextIsNoText) {
    TReceivedFramer framer;
    framer.setFraming("", ";");
    EXPECT_TRUE(framer.feed("ST " + text(5000, '0')).empty());
    EXPECT_TRUE(framer.feed(text(3000, '0')).empty());
    EXPECT_EQ(framer.feed("1;?1;"), std::vector<std::string>{"?1;"}) << "the tail 0...01; is no text";
    EXPECT_EQ(framer.takeOverlong(), 1u);
    EXPECT_TRUE(framer.feed("ST " + text(5000, '0')).empty());
    framer.clear();  // the connection ended
    EXPECT_EQ(framer.feed("1;"), std::vector<std::string>{"1;"}) << "a new connection's first text";
}

// A prefix of two bytes whose first arrived just before an overlong text was dropped.
TEST(ReceivedFramer, ThePartOfAPrefixThatEndsADroppedTextIsKept) {
    TReceivedFramer framer;
    framer.setFraming("<<", ">>");
    EXPECT_TRUE(framer.feed("<<" + text(5000, 'x') + "<").empty());
    EXPECT_EQ(framer.feed("<ST>>"), std::vector<std::string>{"<<ST>>"});
    EXPECT_EQ(framer.takeOverlong(), 1u);
}

TEST(ReceivedFramer, KeepsOnlyWhatCanStillBecomeAText) {
    TReceivedFramer framer;
    framer.setFraming("<<", ">>");
    // Noise keeps at most what may be the start of a prefix.
    EXPECT_TRUE(framer.feed(std::string(10000, 'x') + "<").empty());
    EXPECT_EQ(framer.pending(), 1u);
    // An unfinished text longer than the bound is dropped; the stream goes on afterwards.
    EXPECT_TRUE(framer.feed("<" + std::string(TReceivedFramer::kMaxPending, '1')).empty());
    EXPECT_EQ(framer.pending(), 0u);
    EXPECT_EQ(framer.feed("<<ST>>"), std::vector<std::string>{"<<ST>>"});
    EXPECT_EQ(framer.pending(), 0u);
}

}  // namespace
