// The register value classes: width rules, comparison across widths, copies and clones.
#include <gtest/gtest.h>

#include <memory>

#include "controller/register.h"

// The same value goes through a base pointer into each class, so the virtual overrides decide what
// is kept: the byte register cuts 0x12345678 to 0x78, while the plain TRegister keeps all of it
// and reports 0 bits.
TEST(RegisterTest, EachWidthStoresAndAnswersItsValue) {
    struct Case {
        std::unique_ptr<TRegister> reg;
        std::uint32_t expected;
        int bits;
    };
    Case cases[] = {{std::make_unique<TRegister>(), 0x12345678, 0},
                    {std::make_unique<T8BitsRegister>(), 0x78, 8},
                    {std::make_unique<T32BitsRegister>(), 0x12345678, 32}};
    for (auto& c : cases) {
        c.reg->setAddress(0xFC4098);
        c.reg->setValue(0x12345678);
        EXPECT_EQ(c.reg->getAddress(), 0xFC4098u);
        EXPECT_EQ(c.reg->getValue(), c.expected) << c.bits;
        EXPECT_EQ(c.reg->getBits(), c.bits);
    }
    T8BitsRegister byte;
    byte.setValue(0x1234);
    EXPECT_EQ(byte.getValue(), 0x34u);
}

// Equality is checked in both directions because each call runs on a different class. Changing
// just the address, or just the value, is enough to make two registers unequal.
TEST(RegisterTest, ComparisonTakesAddressAndValueNotWidth) {
    T8BitsRegister byte(0xF60004, 0x34);
    T32BitsRegister word(0xF60004, 0x34);
    EXPECT_TRUE(byte.isEqual(word));
    EXPECT_TRUE(word.isEqual(byte));
    EXPECT_FALSE(byte.isNotEqual(word));

    T32BitsRegister otherAddress(0xF60005, 0x34);
    T32BitsRegister otherValue(0xF60004, 0x35);
    EXPECT_TRUE(word.isNotEqual(otherAddress));
    EXPECT_TRUE(word.isNotEqual(otherValue));
}

// clone() returns a base pointer, yet the copy must keep the byte width: storing 0x1FF in it
// leaves 0xFF.
TEST(RegisterTest, CloneAndCopyKeepClassAddressAndValue) {
    T8BitsRegister byte(0x200, 0xAB);
    std::unique_ptr<TRegister> copy = byte.clone();
    EXPECT_EQ(copy->getBits(), 8);
    EXPECT_TRUE(copy->isEqual(byte));
    copy->setValue(0x1FF);
    EXPECT_EQ(copy->getValue(), 0xFFu);  // still a byte register
    EXPECT_EQ(byte.getValue(), 0xABu);   // the clone is its own object

    // A byte register built from a wider one answers its low byte.
    T32BitsRegister word(0x70200, 0x6417);
    // Conversion cuts the value but not the address: 0x6417 becomes 0x17, and 0x70200 stays whole.
    T8BitsRegister fromWord(word);
    EXPECT_EQ(fromWord.getAddress(), 0x70200u);
    EXPECT_EQ(fromWord.getValue(), 0x17u);
}
