// Identity texts from the IEEE 1284 device ID: checksum, parsing, sanitising,
// and the four texts built from them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cfk.h"
#include "emu/machine.h"

namespace {

USHORT Checksum(const std::string &text, size_t length)
{
    std::vector<CHAR> bytes(text.begin(), text.end());
    bytes.push_back('\0');
    USHORT checksum = 0xFFFF;
    CfkIdChecksum(bytes.data(), static_cast<USHORT>(length), &checksum);
    return checksum;
}

struct ChecksumCase {
    std::string text;
    USHORT checksum;
};

class IdChecksum : public ::testing::TestWithParam<ChecksumCase> {};

// The hardware IDs of installed printers depend on every bit of this value.
TEST_P(IdChecksum, MatchesKnownValues)
{
    const ChecksumCase &c = GetParam();
    EXPECT_EQ(Checksum(c.text, c.text.size()), c.checksum);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, IdChecksum,
    ::testing::Values(ChecksumCase{"", 0x0000},
                      ChecksumCase{"abc", 0x9738},         // equals CRC-16/ARC
                      ChecksumCase{"123456789", 0x593C},   // CRC-16/ARC would give 0xBB3D
                      ChecksumCase{"\xF0", 0x4600},        // CRC-16/ARC would give 0x4400
                      ChecksumCase{"AbcModel 7", 0x1AC5}));

TEST(IdChecksumLength, CoversOnlyTheGivenBytes)
{
    EXPECT_EQ(Checksum("abcXYZ", 3), 0x9738);
    EXPECT_EQ(Checksum("abc", 0), 0x0000);
}

struct ParseCase {
    const char *text;
    const char *manufacturer;  // nullptr: not found
    const char *model;
};

class ParseDeviceId : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseDeviceId, FindsManufacturerAndModel)
{
    const ParseCase &c = GetParam();
    std::vector<CHAR> text(c.text, c.text + std::strlen(c.text) + 1);
    PCHAR manufacturer = nullptr;
    PCHAR model = nullptr;

    CfkParseDeviceId(&manufacturer, &model, text.data());

    if (c.manufacturer == nullptr) {
        EXPECT_EQ(manufacturer, nullptr) << "'" << c.text << "' gave '" << manufacturer << "'";
    } else {
        ASSERT_NE(manufacturer, nullptr) << c.text;
        EXPECT_STREQ(manufacturer, c.manufacturer) << c.text;
        EXPECT_GE(manufacturer, text.data());
        EXPECT_LT(manufacturer, text.data() + text.size());
    }
    if (c.model == nullptr) {
        EXPECT_EQ(model, nullptr) << "'" << c.text << "' gave '" << model << "'";
    } else {
        ASSERT_NE(model, nullptr) << c.text;
        EXPECT_STREQ(model, c.model) << c.text;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ParseDeviceId,
    ::testing::Values(
        ParseCase{"MFG:Abc;MDL:Model 7;CMD:XYZ;", "Abc", "Model 7"},
        ParseCase{"MANUFACTURER:Abc;MODEL:Model 7;", "Abc", "Model 7"},
        ParseCase{"mfg:Abc;mdl:X;", nullptr, nullptr},    // keys are case-sensitive
        ParseCase{"MANUF:Abc;", nullptr, nullptr},        // five letters are not enough
        ParseCase{"MANUFA:Abc;", "Abc", nullptr},
        ParseCase{"MFGR:Abc;", "Abc", nullptr},
        ParseCase{"MODELNAME:Q;", nullptr, "Q"},
        ParseCase{"MFG:Abc;MFG:Def;MDL:X;", "Def", "X"},  // a later item wins
        ParseCase{" MFG:Abc; MDL:X;", "Abc", "X"},        // spaces before keys skipped
        ParseCase{"MFG: Abc;", " Abc", nullptr},          // but not inside the value
        ParseCase{"MDL:X", nullptr, "X"},                 // last value runs to the end
        ParseCase{"FOO;MFG:Abc;", nullptr, nullptr},      // key "FOO;MFG" is no M key
        ParseCase{"CMD:MFG;MDL:X;", nullptr, "X"},        // a value is never a key
        ParseCase{"MFG:A,B;MDL:\x80;", "A,B", "\x80"},    // values are not sanitised here
        ParseCase{"MFG;MDL", nullptr, nullptr},           // no colon at all
        ParseCase{"", nullptr, nullptr}));

TEST(FindChar, FirstOccurrenceOrNone)
{
    CHAR text[] = "a:b:c";

    EXPECT_EQ(CfkFindChar(text, ':'), text + 1);
    EXPECT_EQ(CfkFindChar(text, ';'), nullptr);
    EXPECT_EQ(CfkFindChar(nullptr, ':'), nullptr);
}

struct SanitizeCase {
    std::string text;
    std::string sanitised;
};

class SanitizeId : public ::testing::TestWithParam<SanitizeCase> {};

TEST_P(SanitizeId, ReplacesRefusedBytesAndKeepsTheLength)
{
    const SanitizeCase &c = GetParam();
    std::vector<CHAR> text(c.text.begin(), c.text.end());
    text.push_back('\0');

    CfkSanitizeId(text.data());

    EXPECT_EQ(std::string(text.data(), c.text.size()), c.sanitised);
    EXPECT_EQ(text[c.text.size()], '\0');
}

INSTANTIATE_TEST_SUITE_P(
    Texts, SanitizeId,
    ::testing::Values(SanitizeCase{"AbcModel 7", "AbcModel_7"},
                      SanitizeCase{"A,B", "A_B"},
                      SanitizeCase{std::string("\x01\x1F\x20\x21\x7E\x7F", 6), "___!~\x7F"},
                      SanitizeCase{"\x80\xFF\xC3\xA9", "____"},
                      SanitizeCase{"VODEVUZA\\Key-1.0", "VODEVUZA\\Key-1.0"},
                      SanitizeCase{"", ""}));

// The four texts, each followed by guard bytes that must stay untouched.
struct IdTexts {
    CHAR idKey[CFK_TEXT_LENGTH];
    CHAR guard1[8];
    CHAR hardwareId[CFK_TEXT_LENGTH];
    CHAR guard2[8];
    CHAR compatibleId[CFK_TEXT_LENGTH];
    CHAR guard3[8];
    CHAR description[CFK_TEXT_LENGTH];
    CHAR guard4[8];
};

class FormatIdStrings : public ::testing::Test {
protected:
    IdTexts Format(const std::string &idText)
    {
        std::vector<CHAR> text(idText.begin(), idText.end());
        text.push_back('\0');
        IdTexts texts;
        std::memset(&texts, 0x5A, sizeof(texts));
        EXPECT_EQ(CfkFormatIdStrings(text.data(), texts.idKey, texts.hardwareId,
                                     texts.compatibleId, texts.description),
                  STATUS_SUCCESS);
        for (const CHAR *guard : {texts.guard1, texts.guard2, texts.guard3, texts.guard4}) {
            EXPECT_EQ(std::string(guard, 8), std::string(8, 0x5A)) << "written past a field";
        }
        return texts;
    }

    void TearDown() override { EXPECT_EQ(machine_.finish(), ""); }

    emu::Machine machine_;
};

TEST_F(FormatIdStrings, WorkedExample)
{
    IdTexts t = Format("MFG:Abc;MDL:Model 7;CMD:XYZ;");

    EXPECT_STREQ(t.idKey, "AbcModel_7");
    EXPECT_STREQ(t.hardwareId, "VODEVUZA\\AbcModel_71AC5");
    EXPECT_STREQ(t.compatibleId, "AbcModel_71AC5");
    EXPECT_STREQ(t.description, "Abc Model 7");
}

TEST_F(FormatIdStrings, LongKeyNamesGiveTheSameTexts)
{
    IdTexts shortKeys = Format("MFG:Abc;MDL:Model 7;");
    IdTexts longKeys = Format("MANUFACTURER:Abc;MODEL:Model 7;");

    EXPECT_STREQ(longKeys.idKey, shortKeys.idKey);
    EXPECT_STREQ(longKeys.hardwareId, shortKeys.hardwareId);
    EXPECT_STREQ(longKeys.compatibleId, shortKeys.compatibleId);
    EXPECT_STREQ(longKeys.description, shortKeys.description);
}

struct FormatCase {
    std::string idText;
    std::string idKey;
    std::string description;
};

class FormatIdStringsValues : public FormatIdStrings,
                              public ::testing::WithParamInterface<FormatCase> {};

// Missing values are empty; the IDs carry the sanitised key, the description
// the values as the printer sent them.
TEST_P(FormatIdStringsValues, KeyIsSanitisedDescriptionIsNot)
{
    const FormatCase &c = GetParam();
    IdTexts t = Format(c.idText);

    EXPECT_EQ(std::string(t.idKey), c.idKey);
    EXPECT_EQ(std::string(t.description), c.description);
    EXPECT_EQ(std::string(t.hardwareId), "VODEVUZA\\" + std::string(t.compatibleId));
}

INSTANTIATE_TEST_SUITE_P(
    Values, FormatIdStringsValues,
    ::testing::Values(FormatCase{"MDL:X;", "X", " X"},
                      FormatCase{"MFG:Abc;", "Abc", "Abc "},
                      FormatCase{"CMD:PCL;", "", " "},
                      FormatCase{"MFG: Abc;MDL:X;", "_AbcX", " Abc X"},
                      FormatCase{"MFG:A,B;MDL:\x80;", "A_B_", "A,B \x80"}));

TEST_F(FormatIdStrings, ChecksumIsTakenBeforeSanitising)
{
    IdTexts t = Format("MFG:A,B;MDL:C;");
    USHORT expected = Checksum("A,BC", 4);  // not the checksum of "A_BC"
    CHAR hex[8];

    ASSERT_NE(expected, Checksum("A_BC", 4));
    std::snprintf(hex, sizeof(hex), "%04X", expected);
    EXPECT_EQ(std::string(t.compatibleId), std::string("A_BC") + hex);
}

TEST_F(FormatIdStrings, EmptyIdGivesEmptyKeyWithZeroChecksum)
{
    IdTexts t = Format("");

    EXPECT_STREQ(t.idKey, "");
    EXPECT_STREQ(t.hardwareId, "VODEVUZA\\0000");
    EXPECT_STREQ(t.compatibleId, "0000");
    EXPECT_STREQ(t.description, " ");
}

// Longer texts than a field holds are cut at 255 bytes; the IDs still carry
// the first 20 characters and the checksum of the whole key, so two printers
// that differ only far into their names keep different hardware IDs.
TEST_F(FormatIdStrings, LongKeysAreCutButKeepTheirChecksum)
{
    const std::string manufacturer(300, 'M');
    const std::string modelA = std::string(400, 'o') + "A";
    const std::string modelB = std::string(400, 'o') + "B";
    IdTexts a = Format("MFG:" + manufacturer + ";MDL:" + modelA + ";");
    IdTexts b = Format("MFG:" + manufacturer + ";MDL:" + modelB + ";");
    CHAR hex[8];

    EXPECT_EQ(std::string(a.idKey), (manufacturer + modelA).substr(0, 255));
    EXPECT_EQ(std::string(a.description), (manufacturer + " " + modelA).substr(0, 255));
    std::snprintf(hex, sizeof(hex), "%04X",
                  Checksum(manufacturer + modelA, manufacturer.size() + modelA.size()));
    EXPECT_EQ(std::string(a.hardwareId), "VODEVUZA\\" + std::string(20, 'M') + hex);
    EXPECT_STREQ(a.idKey, b.idKey);                  // the cut keys are equal...
    EXPECT_STRNE(a.hardwareId, b.hardwareId);        // ...the IDs are not
}

// The longest ID text a printer can send (1024 bytes) fills both values.
TEST_F(FormatIdStrings, ValuesFillingTheWholeReply)
{
    const std::string model(1024 - 8 - 4, 'x');
    IdTexts t = Format("MFG:Abc;MDL:" + model);

    EXPECT_EQ(std::string(t.idKey), ("Abc" + model).substr(0, 255));
    EXPECT_EQ(std::string(t.description), ("Abc " + model).substr(0, 255));
}

}  // namespace
