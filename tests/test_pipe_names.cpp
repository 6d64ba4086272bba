// The pipe number that a handle's file name selects.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cfk.h"

namespace {

struct PipeNameCase {
    const char *name;   // ASCII, turned into UTF-16 below
    ULONG lengthBytes;  // ~0u: two bytes per character
    ULONG number;
};

// Holds the UTF-16 characters a UNICODE_STRING points at.
class Utf16Name {
public:
    Utf16Name(const char *text, ULONG lengthBytes)
    {
        for (const char *p = text; *p != '\0'; ++p) {
            characters_.push_back(static_cast<WCHAR>(static_cast<unsigned char>(*p)));
        }
        characters_.push_back(0);
        string_.Buffer = characters_.data();
        string_.Length = static_cast<USHORT>(
            lengthBytes != ~0u ? lengthBytes : (characters_.size() - 1) * sizeof(WCHAR));
        string_.MaximumLength = static_cast<USHORT>(characters_.size() * sizeof(WCHAR));
    }
    PUNICODE_STRING get() { return &string_; }

private:
    std::vector<WCHAR> characters_;
    UNICODE_STRING string_{};
};

class PipeNumberFromName : public ::testing::TestWithParam<PipeNameCase> {};

TEST_P(PipeNumberFromName, TakesTheLastDigitRunAfterTheFirstCharacter)
{
    const PipeNameCase &c = GetParam();
    Utf16Name name(c.name, c.lengthBytes);

    EXPECT_EQ(CfkPipeNumberFromName(name.get()), c.number) << "name '" << c.name << "'";
}

INSTANTIATE_TEST_SUITE_P(
    Names, PipeNumberFromName,
    ::testing::Values(
        PipeNameCase{"\\PIPE03", ~0u, 3},
        PipeNameCase{"\\PIPE12X", ~0u, 12},  // non-digits after the run are ignored
        PipeNameCase{"\\3a4", ~0u, 4},       // only the last run counts
        PipeNameCase{"\\12", ~0u, 12},
        PipeNameCase{"12", ~0u, 2},          // the first character is never taken
        PipeNameCase{"7", ~0u, 0},
        PipeNameCase{"\\", ~0u, 0},
        PipeNameCase{"\\ABC", ~0u, 0},
        PipeNameCase{"", ~0u, 0},
        PipeNameCase{"\\PIPE1", 1, 0},       // shorter than one whole character
        PipeNameCase{"\\PIPE12", 13, 1},     // odd byte length: the half character is dropped
        PipeNameCase{"\\4294967297", ~0u, 1},            // wraps modulo 2^32
        PipeNameCase{"\\99999999999", ~0u, 1215752191u}));

}  // namespace
