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
