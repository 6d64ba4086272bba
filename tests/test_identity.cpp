// The child port device's identity through the whole start: the printer
// answers GET_DEVICE_ID on the emulated bus, the driver builds its texts,
// and the Plug and Play manager asks the child for its identifiers. The
// expected values are written out by hand from the parsing rules and the
// checksum tables; nothing here calls the driver's own string routines.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cfk.h"
#include "emu/machine.h"
#include "emu/pnp_manager.h"
#include "emu/usb_bus.h"
#include "machine_fixture.h"
#include "printer_fixture.h"
#include "instance_path.h"

namespace {

using vodevuza::test::PrinterFixture;

// The values of MFG and MDL are joined without a separator into the key "AbcModel 7", and CMD has
// no part in it. The IDs below carry that key with its space turned into an underscore, while the
// description puts a space between the two values.
constexpr char kWorkedExample[] = "MFG:Abc;MDL:Model 7;CMD:XYZ;";

// --- expected texts -------------------------------------------------------

std::u16string Wide(std::string_view ascii) {
  std::u16string text;
  // The step through unsigned char keeps a byte such as 0x80 at U+0080. Where char is signed, a
  // direct cast would give U+FF80.
  for (char c : ascii) text.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
  return text;
}
// One string with its terminating zero.
std::u16string Sz(std::string_view ascii) { return Wide(ascii) + u'\0'; }
// A one-entry list: the string and two zero characters.
std::u16string OneEntryList(std::string_view ascii) { return Wide(ascii) + std::u16string(2, u'\0'); }

// The 16-bit checksum of the hardware IDs, with its two nibble tables, kept
// apart from the driver's copy so that a changed entry there shows.
uint16_t ReferenceChecksum(std::string_view bytes) {
  // One table serves the low nibble of the index and the other the high nibble, and the XOR of
  // both entries takes the place of a 256-entry table. For "a" (0x61) on a zero checksum, low[1] ^
  // high[6] is 0xC0C1 ^ 0x2800 = 0xE8C1.
  static const uint16_t low[16] = {0x0000, 0xC0C1, 0xC181, 0x0140, 0xC301, 0x03C0,
                                   0x0280, 0xC241, 0xC601, 0x06C0, 0x0780, 0xC741,
                                   0x0500, 0xC5C1, 0xC481, 0x0440};
  static const uint16_t high[16] = {0x0000, 0xCC01, 0xD801, 0x1400, 0xF001, 0x3C00,
                                    0x2800, 0xE401, 0xA001, 0x6C00, 0x7800, 0xB401,
                                    0x5000, 0x9C01, 0x8801, 0x4600};
  uint16_t crc = 0;
  for (char c : bytes) {
    // The mask keeps the index within 0 to 255. Without it the upper byte of crc would reach t >>
    // 4 and index past the 16 entries.
    unsigned t = (static_cast<unsigned char>(c) ^ crc) & 0xFF;
    crc = static_cast<uint16_t>((crc >> 8) ^ low[t & 0x0F] ^ high[t >> 4]);
  }
  return crc;
}

TEST(ReferenceChecksum, AgreesWithTheKnownValues) {
  EXPECT_EQ(ReferenceChecksum("abc"), 0x9738);
  EXPECT_EQ(ReferenceChecksum("123456789"), 0x593C);
  // 0xF0 on a zero checksum picks high[15] and low[0], which is zero, so this line pins the last
  // entry of the high table by itself.
  EXPECT_EQ(ReferenceChecksum("\xF0"), 0x4600);
  // The checksum is taken over the raw key, with its space still in place. This value is the 1AC5
  // at the end of the hardware and compatible IDs of the worked example.
  EXPECT_EQ(ReferenceChecksum("AbcModel 7"), 0x1AC5);
}

// --- answers of the child, as the driver handed them over -----------------

struct Answer {
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  // Once Query has returned, the buffer behind this value has been given back. It may be compared
  // with zero but not followed.
  ULONG_PTR information = 0;
  std::u16string text;  // through the terminating zero (both zeros of a list)
};

// Copies an answer out of the driver's buffer, terminators included. The pointer must not be zero
// and the text must be terminated, because the end is found by scanning alone.
std::u16string TextAt(ULONG_PTR information, bool list) {
  const auto *p = reinterpret_cast<const char16_t *>(information);
  size_t n = 0;
  // A list ends at a zero that follows another zero, or at a zero in first place. For "AB" with
  // two zeros, the zero at index 2 follows 'B' and is passed over, the one at index 3 ends the
  // scan, and four characters are returned.
  if (list) {
    while (!(p[n] == 0 && (n == 0 || p[n - 1] == 0))) n++;
  } else {
    while (p[n] != 0) n++;
  }
  return std::u16string(p, n + 1);
}

// Lets a test ask a devnode for an ID or a text as the Plug and Play manager would, and get back a
// copy that outlives the driver's buffer. QueryId and QueryText only choose the minor code, and
// Query does the sending, copying and releasing.
class IdentityTest : public PrinterFixture {
 protected:
  static emu::PrinterDescription WithId(const std::string &text) {
    emu::PrinterDescription description;
    description.deviceId.text = text;
    return description;
  }

  Answer Query(emu::Devnode &node, UCHAR minor, int type) {
    // The parameters in a stack location are a union, so the callback fills in only the member
    // that belongs to the minor code being sent.
    emu::PnpResult result = pnp().send(node, minor, [minor, type](PIO_STACK_LOCATION s) {
      if (minor == IRP_MN_QUERY_ID) {
        s->Parameters.QueryId.IdType = static_cast<BUS_QUERY_ID_TYPE>(type);
      } else {
        s->Parameters.QueryDeviceText.DeviceTextType = static_cast<DEVICE_TEXT_TYPE>(type);
        // 0x0409 is the locale identifier for US English.
        s->Parameters.QueryDeviceText.LocaleId = 0x0409;
      }
    });
    Answer answer{result.status, result.information, {}};
    if (result.information != 0) {
      // The minor code has to be checked as well as the type, since the two enumerations share
      // numbers: DeviceTextLocationInformation and BusQueryHardwareIDs are both 1. By type alone,
      // a location text would be scanned as a list, past its single terminating zero.
      bool list = minor == IRP_MN_QUERY_ID &&
                  (type == BusQueryHardwareIDs || type == BusQueryCompatibleIDs);
      // The copy has to come before the release below, which hands back the buffer the text is
      // read from.
      answer.text = TextAt(result.information, list);
      machine().pnp().releaseInformation(minor, result.information);
    }
    return answer;
  }
  Answer QueryId(emu::Devnode &node, BUS_QUERY_ID_TYPE type) {
    return Query(node, IRP_MN_QUERY_ID, type);
  }
  Answer QueryText(emu::Devnode &node, DEVICE_TEXT_TYPE type) {
    return Query(node, IRP_MN_QUERY_DEVICE_TEXT, type);
  }

  // The value lies in the "Device Parameters" subkey of the child's instance key. A missing value
  // comes back as an empty optional, which the tests use to tell that nothing was written.
  std::optional<emu::RegistryValue> PortName(emu::Devnode &child) {
    return machine().registry().value(child.instanceKey() + "\\Device Parameters", "PortName");
  }
};

// "DIRAV001" in UTF-16LE with its terminating zero.
const std::vector<uint8_t> kPortNameData = {'D', 0, 'I', 0, 'R', 0, 'A', 0, 'V', 0,
                                            '0', 0, '0', 0, '1', 0, 0,   0};

//
// The worked example through the whole start.
//

class WorkedExampleTest : public IdentityTest {
 protected:
  emu::PrinterDescription PrinterAtSetUp() const override { return WithId(kWorkedExample); }
};

// The child is already started here, so these queries repeat what enumeration has asked once. They
// show that the driver can build the same answers again and that the terminators are right, which
// the manager's recorded strings cannot show.
TEST_F(WorkedExampleTest, ChildAnswersEveryQueryWithTheExactText) {
  emu::Devnode *child = printer().child();
  ASSERT_NE(child, nullptr);
  ASSERT_EQ(child->state(), emu::DevnodeState::Started);

  struct Case {
    const char *name;
    UCHAR minor;
    int type;
    std::u16string expected;
  };
  // The device ID is the prefix and the cleaned key. The hardware ID adds the four hexadecimal
  // digits of the checksum, the compatible ID is the same without the prefix, and the instance ID
  // is a fixed text that owes nothing to the printer.
  const Case cases[] = {
      {"device ID", IRP_MN_QUERY_ID, BusQueryDeviceID, Sz("VODEVUZA\\AbcModel_7")},
      {"hardware IDs", IRP_MN_QUERY_ID, BusQueryHardwareIDs,
       OneEntryList("VODEVUZA\\AbcModel_71AC5")},
      {"compatible IDs", IRP_MN_QUERY_ID, BusQueryCompatibleIDs, OneEntryList("AbcModel_71AC5")},
      {"instance ID", IRP_MN_QUERY_ID, BusQueryInstanceID, Sz("VODEVUZA")},
      {"description", IRP_MN_QUERY_DEVICE_TEXT, DeviceTextDescription, Sz("Abc Model 7")},
      {"location", IRP_MN_QUERY_DEVICE_TEXT, DeviceTextLocationInformation, Sz("DIRAV001")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Answer answer = Query(*child, c.minor, c.type);
    EXPECT_EQ(answer.status, STATUS_SUCCESS) << emu::statusName(answer.status);
    // The comparison covers the terminating zeros too, so an answer with one zero too few or too
    // many fails even when its visible text is right.
    EXPECT_TRUE(answer.text == c.expected)
        << "answered '" << emu::narrow(reinterpret_cast<const WCHAR *>(answer.text.data()),
                                       answer.text.size())
        << "' (" << answer.text.size() << " characters)";
  }

  // What the manager recorded at enumeration, and the texts of both records.
  emu::DeviceIdentity identity = child->identity();
  EXPECT_EQ(identity.deviceId, "VODEVUZA\\AbcModel_7");
  EXPECT_EQ(identity.hardwareIds, std::vector<std::string>{"VODEVUZA\\AbcModel_71AC5"});
  EXPECT_EQ(identity.compatibleIds, std::vector<std::string>{"AbcModel_71AC5"});
  // The child claims no unique instance ID: the parent's prefix goes first.
  EXPECT_TRUE(emu::testing::HasParentPrefix(child->instancePath(), "VODEVUZA\\AbcModel_7", "VODEVUZA"))
      << child->instancePath();
  // The function device and the child's device each have a printer part, and both must hold the
  // same four texts.
  for (PDEVICE_OBJECT device : {fdo(), child->pdo()}) {
    PPRINTER_PART part = CfkGetPrinterPart(device);
    EXPECT_STREQ(part->IdKey, "AbcModel_7");
    EXPECT_STREQ(part->HardwareId, "VODEVUZA\\AbcModel_71AC5");
    EXPECT_STREQ(part->CompatibleId, "AbcModel_71AC5");
    EXPECT_STREQ(part->Description, "Abc Model 7");
  }
}

TEST_F(WorkedExampleTest, PortNameIsWrittenAgainAtEveryHardwareIdQuery) {
  emu::Devnode &child = *printer().child();
  std::optional<emu::RegistryValue> value = PortName(child);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->type, static_cast<uint32_t>(REG_SZ));
  // The data is 18 bytes: eight UTF-16 characters of two bytes and the terminating zero, which
  // counts as part of a REG_SZ value.
  EXPECT_EQ(value->data, kPortNameData);

  const std::string key = child.instanceKey() + "\\Device Parameters";
  // A second round shows that the write is tied to the query itself and is not done once per
  // child.
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    // The value is deleted first, so finding it again further down proves a new write and not a
    // leftover from enumeration.
    machine().registry().deleteValue(key, "PortName");
    // Only the hardware-ID query writes it.
    for (BUS_QUERY_ID_TYPE type : {BusQueryDeviceID, BusQueryCompatibleIDs, BusQueryInstanceID}) {
      EXPECT_EQ(QueryId(child, type).status, STATUS_SUCCESS);
    }
    EXPECT_EQ(QueryText(child, DeviceTextDescription).status, STATUS_SUCCESS);
    // Three ID queries and one text query have now succeeded and the value is still missing, so
    // none of them wrote it.
    EXPECT_FALSE(PortName(child).has_value());

    EXPECT_EQ(QueryId(child, BusQueryHardwareIDs).text, OneEntryList("VODEVUZA\\AbcModel_71AC5"));
    value = PortName(child);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->type, static_cast<uint32_t>(REG_SZ));
    EXPECT_EQ(value->data, kPortNameData);
  }
}

// The child asked by hand, before and after Plug and Play made its instance
// key: the first hardware-ID query answers all the same and writes nothing.
TEST(PortNameBeforeTheKey, IdsAnswerWithoutTheKeyAndTheValueFollowsIt) {
  // This test does without the fixture, because the manager's normal enumeration would have made
  // the instance key before the test could ask. Loading, adding, starting and removing are
  // therefore done by hand, in the order the manager would use.
  emu::Machine machine(emu::testing::deterministicOptions());
  {
    auto bus = std::make_unique<emu::UsbBus>();
    PDRIVER_OBJECT driver = machine.pnp().loadDriver("VODEVUZA", DriverEntry);
    ASSERT_NE(driver, nullptr);
    emu::PrinterDescription description;
    description.deviceId.text = kWorkedExample;
    emu::UsbDevice &usb = bus->plug(description);
    ASSERT_EQ(machine.pnp().addDevice(driver, usb.pdo()), STATUS_SUCCESS);
    ASSERT_EQ(machine.pnp().sendPnp(usb.pdo(), IRP_MN_START_DEVICE).status, STATUS_SUCCESS);

    // The child's device object is learned from the bus relations, so this query has to follow the
    // start and come before any query to the child.
    emu::PnpResult relations =
        machine.pnp().sendPnp(usb.pdo(), IRP_MN_QUERY_DEVICE_RELATIONS, [](PIO_STACK_LOCATION s) {
          s->Parameters.QueryDeviceRelations.Type = BusRelations;
        });
    ASSERT_EQ(relations.status, STATUS_SUCCESS);
    ASSERT_NE(relations.information, 0u);
    // The relations block is held until the child has been asked for the last time and is released
    // just before the removals.
    PDEVICE_OBJECT child = reinterpret_cast<PDEVICE_RELATIONS>(relations.information)->Objects[0];

    auto hardwareIds = [&] {
      emu::PnpResult r = machine.pnp().sendPnp(child, IRP_MN_QUERY_ID, [](PIO_STACK_LOCATION s) {
        s->Parameters.QueryId.IdType = BusQueryHardwareIDs;
      });
      std::u16string text = r.information != 0 ? TextAt(r.information, true) : std::u16string();
      machine.pnp().releaseInformation(IRP_MN_QUERY_ID, r.information);
      // This has to be EXPECT: the ASSERT macros return without a value and so cannot be used in a
      // lambda that returns a string.
      EXPECT_EQ(r.status, STATUS_SUCCESS);
      return text;
    };
    // The path is device ID, then instance ID, with no parent prefix, because the test chooses the
    // name itself when it registers the child.
    const std::string instance = "VODEVUZA\\AbcModel_7\\VODEVUZA";
    const std::string key = "\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\" + instance;

    EXPECT_EQ(hardwareIds(), OneEntryList("VODEVUZA\\AbcModel_71AC5"));
    // The query above succeeded, yet it must not have created the key on its own account.
    EXPECT_FALSE(machine.registry().keyExists(key));

    // The child is given its instance path first and then the key made from that path. The path
    // has to match the one used for key above, or the lookups below would search in the wrong
    // place.
    machine.pnp().registerDevnode(child, instance);
    EXPECT_EQ(machine.pnp().createInstanceKey(child), key);
    // Making the key does not bring the value with it, so the value found further down can only
    // come from the query in between.
    EXPECT_FALSE(machine.registry().value(key + "\\Device Parameters", "PortName").has_value());
    EXPECT_EQ(hardwareIds(), OneEntryList("VODEVUZA\\AbcModel_71AC5"));
    std::optional<emu::RegistryValue> value =
        machine.registry().value(key + "\\Device Parameters", "PortName");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->data, kPortNameData);

    machine.pnp().releaseInformation(IRP_MN_QUERY_DEVICE_RELATIONS, relations.information);
    // Teardown runs from the inside out: the child before its parent, both devices before the bus,
    // and the bus before the driver is unloaded.
    EXPECT_EQ(machine.pnp().sendPnp(child, IRP_MN_REMOVE_DEVICE).status, STATUS_SUCCESS);
    EXPECT_EQ(machine.pnp().sendPnp(usb.pdo(), IRP_MN_REMOVE_DEVICE).status, STATUS_SUCCESS);
    bus.reset();
    machine.pnp().unloadDriver(driver);
  }
  // The verifier is read after the whole teardown, so that complaints about removal and unloading
  // count as well.
  emu::testing::expectVerifierClean(machine);
}

//
// A printer that stalls GET_DEVICE_ID.
//

class StalledDeviceIdTest : public IdentityTest {
 protected:
  // The description keeps a good ID text and only the reply is made to stall, so the missing
  // identity in this test comes from the failed transfer and not from the text.
  emu::PrinterDescription PrinterAtSetUp() const override {
    emu::PrinterDescription description = WithId(kWorkedExample);
    description.reply(emu::PrinterRequest::DeviceId).mode = emu::ReplyMode::Stall;
    return description;
  }
};

// A failed read must not fail the printer's own start. The child is still reported, but without
// IDs the manager cannot enumerate it, and a later start can put that right.
TEST_F(StalledDeviceIdTest, AtTheFirstStartTheIdsFailAndTheTextsAnswer) {
  ASSERT_EQ(printer().children().size(), 1u);
  emu::Devnode &child = *printer().children()[0];
  EXPECT_EQ(child.state(), emu::DevnodeState::EnumerationFailed);
  EXPECT_EQ(CfkGetPrinterPart(fdo())->IdKey[0], '\0');
  EXPECT_EQ(CfkGetPrinterPart(fdo())->HardwareId[0], '\0');

  // The instance ID is refused along with the others, although its text is fixed and does not
  // depend on the printer's answer.
  for (BUS_QUERY_ID_TYPE type :
       {BusQueryDeviceID, BusQueryHardwareIDs, BusQueryCompatibleIDs, BusQueryInstanceID}) {
    SCOPED_TRACE(static_cast<int>(type));
    Answer answer = QueryId(child, type);
    EXPECT_EQ(answer.status, STATUS_INVALID_DEVICE_REQUEST) << emu::statusName(answer.status);
    EXPECT_EQ(answer.information, 0u);
  }
  Answer description = QueryText(child, DeviceTextDescription);
  EXPECT_EQ(description.status, STATUS_SUCCESS);
  // The description is quite empty here because no text was ever built. When the read succeeds but
  // finds neither value, it is a single space instead, as the parsing tests below expect.
  EXPECT_EQ(description.text, Sz(""));
  Answer location = QueryText(child, DeviceTextLocationInformation);
  EXPECT_EQ(location.status, STATUS_SUCCESS);
  // The location is the port name, which does not come from the device ID and is there even
  // without it.
  EXPECT_EQ(location.text, Sz("DIRAV001"));

  // The printer answers again: the next start gives the child its identity.
  model().setReply(emu::PrinterRequest::DeviceId, {});
  // The failure is not held against the printer: the start inside the rebalance reads the device
  // ID anew.
  ASSERT_EQ(pnp().rebalance(printer()), STATUS_SUCCESS);
  ASSERT_NE(printer().child(), nullptr);
  EXPECT_EQ(printer().child()->state(), emu::DevnodeState::Started);
  EXPECT_EQ(printer().child()->identity().deviceId, "VODEVUZA\\AbcModel_7");
}

class LaterStalledDeviceIdTest : public IdentityTest {
 protected:
  emu::PrinterDescription PrinterAtSetUp() const override { return WithId(kWorkedExample); }
};

// The texts live in the printer's own record, so a read that fails leaves the old ones standing
// and the new child is given them. The changed ID text makes the two outcomes easy to tell apart.
TEST_F(LaterStalledDeviceIdTest, ARestartWhoseReadStallsKeepsTheEarlierIdentity) {
  emu::Devnode *first = printer().child();
  ASSERT_NE(first, nullptr);
  model().update([](emu::PrinterDescription &d) {
    d.deviceId.text = "MFG:Other;MDL:Printer;";  // would change every text if it were read
    d.reply(emu::PrinterRequest::DeviceId).mode = emu::ReplyMode::Stall;
  });
  // Clearing the log here means that the transfers searched below belong to the restart and not to
  // the first start.
  pnp().usbBus().clearTransfers();

  ASSERT_EQ(pnp().rebalance(printer()), STATUS_SUCCESS);
  // The read was made, and failed.
  bool asked = false;
  for (const emu::UsbTransfer &t : pnp().usbBus().transfers()) {
    // 0xA1 is a class request to an interface with data towards the host, and request 0 of the
    // printer class is GET_DEVICE_ID.
    if (t.setup && t.setup->requestType == 0xA1 && t.setup->request == 0) {
      asked = true;
      EXPECT_FALSE(NT_SUCCESS(t.status));
    }
  }
  // Without this check the test would also pass if the driver skipped the read on a restart, and
  // the failed read would go untested.
  EXPECT_TRUE(asked);

  emu::Devnode *second = printer().child();
  ASSERT_NE(second, nullptr);
  // The old pointer is only compared and not followed, since the restart replaced the child's
  // devnode.
  EXPECT_NE(second, first);
  EXPECT_EQ(second->state(), emu::DevnodeState::Started);
  EXPECT_EQ(QueryId(*second, BusQueryDeviceID).text, Sz("VODEVUZA\\AbcModel_7"));
  EXPECT_EQ(QueryId(*second, BusQueryHardwareIDs).text, OneEntryList("VODEVUZA\\AbcModel_71AC5"));
  EXPECT_EQ(QueryId(*second, BusQueryCompatibleIDs).text, OneEntryList("AbcModel_71AC5"));
  EXPECT_EQ(QueryText(*second, DeviceTextDescription).text, Sz("Abc Model 7"));
  EXPECT_STREQ(CfkGetPrinterPart(fdo())->IdKey, "AbcModel_7");
  EXPECT_STREQ(CfkGetPrinterPart(fdo())->Description, "Abc Model 7");
}

//
// Parsing rules, through the whole start: each printer is plugged, its child
// enumerated and asked, and the printer removed again.
//

struct ParseCase {
  const char *name;
  // The text as the printer holds it, without the two length bytes that go in front of it on the
  // bus.
  std::string idText;
  // Empty: no manufacturer and no model were found, so the child has no
  // identifiers at all.
  std::string deviceId, hardwareId, description;
};

class ParsingTest : public IdentityTest {
 protected:
  // No printer is plugged at set-up, because each test here plugs its own, often several in turn.
  bool PlugAtSetUp() const override { return false; }
};

// Keys are matched by their beginning and with regard to case, and a later value replaces an
// earlier one. A value is taken as it stands, spaces included, and is cleaned for the IDs only
// after the checksum has been taken.
TEST_F(ParsingTest, ChildIdentifiersFollowTheKeyRules) {
  // In "FOO;MFG:Abc;MDL:X;" the first key runs up to the first colon and reads "FOO;MFG", which
  // matches nothing, so Abc is lost. The key is then "X" (0x58), its checksum is low[8] ^ high[5]
  // = 0xC601 ^ 0x3C00 = 0xFA01, and the description is a space and X.
  const ParseCase cases[] = {
      {"worked example", kWorkedExample, "VODEVUZA\\AbcModel_7", "VODEVUZA\\AbcModel_71AC5",
       "Abc Model 7"},
      {"long key names", "MANUFACTURER:Abc;MODEL:Model 7;", "VODEVUZA\\AbcModel_7",
       "VODEVUZA\\AbcModel_71AC5", "Abc Model 7"},
      {"lower-case manufacturer key", "mfg:Abc;MDL:X;", "VODEVUZA\\X", "VODEVUZA\\XFA01", " X"},
      {"lower-case keys only", "mfg:Abc;mdl:X;", "", "", ""},
      {"MANUF is too short", "MANUF:Abc;MDL:X;", "VODEVUZA\\X", "VODEVUZA\\XFA01", " X"},
      {"MANUFA is enough", "MANUFA:Abc;MDL:X;", "VODEVUZA\\AbcX", "VODEVUZA\\AbcXE89C", "Abc X"},
      {"MFGR begins with MFG", "MFGR:Abc;MDL:X;", "VODEVUZA\\AbcX", "VODEVUZA\\AbcXE89C",
       "Abc X"},
      {"MODELNAME begins with MODEL", "MFG:Abc;MODELNAME:Q;", "VODEVUZA\\AbcQ",
       "VODEVUZA\\AbcQEE5C", "Abc Q"},
      {"repeated MFG", "MFG:Abc;MFG:Def;MDL:X;", "VODEVUZA\\DefX", "VODEVUZA\\DefXB52E", "Def X"},
      {"spaces before keys", " MFG:Abc;  MDL:X;", "VODEVUZA\\AbcX", "VODEVUZA\\AbcXE89C",
       "Abc X"},
      {"value with a leading space", "MFG: Abc;MDL:X;", "VODEVUZA\\_AbcX", "VODEVUZA\\_AbcX2F1D",
       " Abc X"},
      {"no final semicolon", "MFG:Abc;MDL:X", "VODEVUZA\\AbcX", "VODEVUZA\\AbcXE89C", "Abc X"},
      {"item without a colon", "FOO;MFG:Abc;MDL:X;", "VODEVUZA\\X", "VODEVUZA\\XFA01", " X"},
      {"a value is never a key", "CMD:MFG;MDL:X;", "VODEVUZA\\X", "VODEVUZA\\XFA01", " X"},
      {"no model", "MFG:Abc;CMD:PCL;", "VODEVUZA\\Abc", "VODEVUZA\\Abc5D39", "Abc "},
      {"empty model", "MFG:Abc;MDL:;", "VODEVUZA\\Abc", "VODEVUZA\\Abc5D39", "Abc "},
      {"comma and high byte", "MFG:A,B;MDL:C\x80" "D;", "VODEVUZA\\A_BC_D",
       "VODEVUZA\\A_BC_D881A", "A,B C\xE2\x82\xAC" "D"},  // 0x80 is the euro sign
      {"control character", "MFG:Abc\tDef;MDL:X;", "VODEVUZA\\Abc_DefX",
       "VODEVUZA\\Abc_DefX1D7D", "Abc\tDef X"},
      // Equal in their first 20 characters, told apart by the checksum.
      {"long key one", "MFG:Manufacturer Name;MDL:Model Number One;",
       "VODEVUZA\\Manufacturer_NameModel_Number_One", "VODEVUZA\\Manufacturer_NameMod40A0",
       "Manufacturer Name Model Number One"},
      {"long key two", "MFG:Manufacturer Name;MDL:Model Number Two;",
       "VODEVUZA\\Manufacturer_NameModel_Number_Two", "VODEVUZA\\Manufacturer_NameModD25B",
       "Manufacturer Name Model Number Two"},
  };
  for (const ParseCase &c : cases) {
    SCOPED_TRACE(c.name);
    emu::Devnode &node = Plug(WithId(c.idText));
    // The printer itself has to start in every row, including those whose text yields no identity.
    ASSERT_EQ(node.state(), emu::DevnodeState::Started);
    ASSERT_EQ(node.children().size(), 1u);
    emu::Devnode &child = *node.children()[0];
    emu::DeviceIdentity identity = child.identity();
    if (c.deviceId.empty()) {
      EXPECT_EQ(child.state(), emu::DevnodeState::EnumerationFailed);
      EXPECT_EQ(identity.deviceIdStatus, STATUS_INVALID_DEVICE_REQUEST);
      EXPECT_EQ(QueryId(child, BusQueryHardwareIDs).status, STATUS_INVALID_DEVICE_REQUEST);
      // The description is manufacturer, space, model. With both values empty, the space in the
      // middle is what remains.
      EXPECT_EQ(QueryText(child, DeviceTextDescription).text, Sz(" "));
    } else {
      EXPECT_EQ(child.state(), emu::DevnodeState::Started);
      EXPECT_EQ(identity.deviceId, c.deviceId);
      EXPECT_EQ(identity.hardwareIds, std::vector<std::string>{c.hardwareId});
      // sizeof counts the terminating zero of the literal, so the subtraction leaves the nine
      // characters of the prefix, and cutting them off the hardware ID gives the compatible ID.
      EXPECT_EQ(identity.compatibleIds,
                std::vector<std::string>{c.hardwareId.substr(sizeof("VODEVUZA\\") - 1)});
      EXPECT_EQ(identity.description, c.description);
      // Asking again by hand checks the double zero at the end of the list, which the strings
      // recorded in identity no longer carry.
      EXPECT_EQ(QueryId(child, BusQueryHardwareIDs).text, OneEntryList(c.hardwareId));
    }
    ASSERT_EQ(pnp().remove(node), STATUS_SUCCESS);
  }
}

// The description goes through the platform's code page 1252: 0x80 is the
// euro sign, bytes that page leaves unassigned become the C1 controls.
TEST_F(ParsingTest, DescriptionIsConvertedWithCodePage1252) {
  // The manufacturer has seven bytes and the model three, and each of them falls outside the range
  // allowed in an ID, hence the ten underscores at the end of this test.
  emu::Devnode &node = Plug(WithId("MFG:\x80\x81\x8D\x8F\x90\x9D\x9F;MDL:\xA0\xE9\xFF;"));
  ASSERT_EQ(node.state(), emu::DevnodeState::Started);
  emu::Devnode &child = *node.child();
  EXPECT_EQ(child.state(), emu::DevnodeState::Started);
  Answer answer = QueryText(child, DeviceTextDescription);
  EXPECT_EQ(answer.status, STATUS_SUCCESS);
  // The space in the middle is the one put between manufacturer and model. 0x81, 0x8D, 0x8F, 0x90
  // and 0x9D are the unassigned bytes, while 0x80 and 0x9F have characters of their own.
  const std::u16string expected = {0x20AC, 0x0081, 0x008D, 0x008F, 0x0090, 0x009D, 0x0178,
                                   u' ',   0x00A0, 0x00E9, 0x00FF, 0};
  EXPECT_TRUE(answer.text == expected);
  // The IDs carry underscores for every one of those bytes.
  EXPECT_EQ(child.identity().deviceId, "VODEVUZA\\" + std::string(10, '_'));
}

// The reverse direction of the conversion above. U+0100 and U+4E2D have no place in the code page
// and each become a question mark; U+0100 is not turned into a plain A.
TEST_F(ParsingTest, UnicodeTextsConvertBackToCodePage1252) {
  const char16_t text[] = {u'A', 0x20AC, 0x0081, 0x0178, 0x00E9, 0x0100, 0x4E2D, 0};
  UNICODE_STRING unicode;
  RtlInitUnicodeString(&unicode, reinterpret_cast<PCWSTR>(text));
  ANSI_STRING ansi;
  // TRUE makes the routine allocate the ANSI buffer, which is why the string is freed at the end
  // of the test.
  ASSERT_EQ(RtlUnicodeStringToAnsiString(&ansi, &unicode, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(std::string(ansi.Buffer, ansi.Length), "A\x80\x81\x9F\xE9??");
  RtlFreeAnsiString(&ansi);
}

//
// Replies that do not keep to the IEEE 1284 form.
//

std::vector<uint8_t> Bytes(const std::string &text) { return {text.begin(), text.end()}; }

std::vector<uint8_t> WithLength(const std::string &text) {
  std::vector<uint8_t> reply(text.size() + 2);
  // The length goes high byte first and counts its own two bytes. A text of 1998 bytes gives 2000,
  // or 0x07D0, sent as 07 D0.
  reply[0] = static_cast<uint8_t>((text.size() + 2) >> 8);
  reply[1] = static_cast<uint8_t>(text.size() + 2);
  std::copy(text.begin(), text.end(), reply.begin() + 2);
  return reply;
}

struct HostileCase {
  const char *name;
  emu::DeviceIdReply reply;
  std::string deviceId, hardwareId, description;  // deviceId empty: no identifiers
};

// The bytes are sent just as given, so a caller who wants a length field has to put it in, for
// example with WithLength.
emu::DeviceIdReply Raw(std::vector<uint8_t> bytes) {
  emu::DeviceIdReply reply;
  reply.raw = std::move(bytes);
  return reply;
}

// Only the length field lies here and the text stays whole, so any change in the identifiers would
// come from the driver relying on that field.
emu::DeviceIdReply LyingLength(uint16_t length) {
  emu::DeviceIdReply reply;
  reply.text = "MFG:Abc;MDL:Model 7;";
  reply.lengthField = length;
  return reply;
}

// 2000 bytes with a model value that runs past the 1024 bytes of text read.
std::vector<uint8_t> LongReply() {
  // The text before the run of x is 13 characters long, so 1011 of the 1100 x lie within the first
  // 1024 bytes. The end of the value and its semicolon are outside what is read.
  std::string text = "MFG:Wide;MDL:" + std::string(1100, 'x') + ";CMD:PCL;";
  // The filling brings the text to 1998 bytes, which with the length field makes the 2000 bytes of
  // the reply.
  text.resize(1998, 'y');
  return WithLength(text);
}

// Exactly the 1026 bytes read, with no NUL and no final semicolon.
std::vector<uint8_t> FullReplyWithoutNul() {
  // The text is 4 + 1006 + 14 = 1024 characters, so the model's X is the very last byte read and
  // nothing behind it marks the end.
  std::vector<uint8_t> reply = WithLength("CMD:" + std::string(1006, 'P') + ";MFG:Abc;MDL:X");
  EXPECT_EQ(reply.size(), 1026u);
  return reply;
}

// Items up to the 1024th byte of text and more behind it, which is not read.
std::vector<uint8_t> ItemsPastTheEnd() {
  std::string text = "MFG:Early;MDL:E;";
  while (text.size() < 1024) text += "K:V;";
  // The opening items take 16 characters and the filling comes in fours, so the loop lands exactly
  // on 1024. The late items then begin at the first byte that must not count.
  EXPECT_EQ(text.size(), 1024u);
  // Since a later value replaces an earlier one, reading even a little too far would show up as a
  // changed manufacturer.
  text += "MFG:Late;MDL:L;";
  return WithLength(text);
}

TEST_F(ParsingTest, HostileRepliesGiveSaneIdentifiers) {
  // This is the key the driver should find in the long reply: the manufacturer and the 1011 x that
  // fit into the text read.
  const std::string longKey = "Wide" + std::string(1011, 'x');
  char longHex[8];
  std::snprintf(longHex, sizeof longHex, "%04X", ReferenceChecksum(longKey));
  // The expected checksum is also written out in the table below. This line ties that literal to
  // the reference routine before it is used.
  ASSERT_STREQ(longHex, "8299");

  // The three false length fields give the same texts as a true one, so the field has no say in
  // how much is parsed. Without a length field, "MF" is skipped and the first key is "G", which
  // matches nothing, so only the model is found. A NUL ends the text: the model behind it is lost
  // and Abc runs up to the NUL.
  const HostileCase cases[] = {
      {"2000 bytes", Raw(LongReply()),
       // The device ID is cut to 163 characters, so that with the instance ID
       // it stays under the 172 the platform allows a child without a unique
       // ID of its own; the hardware ID keeps the whole key's checksum.
       "VODEVUZA\\Wide" + std::string(150, 'x'), "VODEVUZA\\Widexxxxxxxxxxxxxxxx8299",
       "Wide " + std::string(250, 'x')},
      {"1026 bytes without a NUL", Raw(FullReplyWithoutNul()), "VODEVUZA\\AbcX",
       "VODEVUZA\\AbcXE89C", "Abc X"},
      {"items after the 1024th byte", Raw(ItemsPastTheEnd()), "VODEVUZA\\EarlyE",
       "VODEVUZA\\EarlyE5B8A", "Early E"},
      // The first two bytes of the text are taken for the length field.
      {"no length field", Raw(Bytes("MFG:Abc;MDL:Model 7;")), "VODEVUZA\\Model_7",
       "VODEVUZA\\Model_75463", " Model 7"},
      {"NUL inside the text", Raw(WithLength(std::string("MFG:Abc\0MDL:X;", 14))),
       "VODEVUZA\\Abc", "VODEVUZA\\Abc5D39", "Abc "},
      {"length field 0", LyingLength(0), "VODEVUZA\\AbcModel_7", "VODEVUZA\\AbcModel_71AC5",
       "Abc Model 7"},
      {"length field 5", LyingLength(5), "VODEVUZA\\AbcModel_7", "VODEVUZA\\AbcModel_71AC5",
       "Abc Model 7"},
      {"length field 0xFFFF", LyingLength(0xFFFF), "VODEVUZA\\AbcModel_7",
       "VODEVUZA\\AbcModel_71AC5", "Abc Model 7"},
      {"empty reply", Raw({}), "", "", ""},
      {"one byte", Raw({0x4D}), "", "", ""},
      {"length field only", Raw({0x00, 0x02}), "", "", ""},
  };
  for (const HostileCase &c : cases) {
    SCOPED_TRACE(c.name);
    emu::PrinterDescription description;
    description.deviceId = c.reply;
    emu::Devnode &node = Plug(description);
    ASSERT_EQ(node.state(), emu::DevnodeState::Started);
    ASSERT_EQ(node.children().size(), 1u);
    emu::Devnode &child = *node.children()[0];

    PPRINTER_PART part = CfkGetPrinterPart(node.fdo());
    for (const CHAR *field : {part->IdKey, part->HardwareId, part->CompatibleId, part->Description}) {
      // strnlen returns the bound itself when it finds no zero, so a smaller result proves that
      // the field is terminated within its own size.
      EXPECT_LT(strnlen(field, CFK_TEXT_LENGTH), static_cast<size_t>(CFK_TEXT_LENGTH));
    }
    emu::DeviceIdentity identity = child.identity();
    if (c.deviceId.empty()) {
      EXPECT_EQ(child.state(), emu::DevnodeState::EnumerationFailed);
      EXPECT_EQ(identity.deviceIdStatus, STATUS_INVALID_DEVICE_REQUEST);
    } else {
      EXPECT_EQ(child.state(), emu::DevnodeState::Started);
      EXPECT_EQ(identity.deviceId, c.deviceId);
      // The instance path holds the parent's prefix as well as both IDs, so its length is checked
      // apart from that of the device ID.
      EXPECT_LT(child.instancePath().size(), 200u);
      EXPECT_EQ(identity.hardwareIds, std::vector<std::string>{c.hardwareId});
      EXPECT_EQ(identity.description, c.description);
    }
    // Checking inside the loop ties a complaint to the reply that caused it, through the trace
    // above.
    EXPECT_TRUE(machine().verifier().errors().empty()) << machine().verifier().report();
    ASSERT_EQ(pnp().remove(node), STATUS_SUCCESS);
  }
}

//
// Real device IDs: every one must give a child whose identifiers keep to the
// rules, and the platform's verifier must stay silent.
//

// The manufacturer and model values the key rules find in an ID text.
struct Values {
  std::string manufacturer, model;
};

// A second, independent statement of the key rules, used to work out what the driver should find
// in the real IDs. It returns the raw values, and a value that was not found stays empty.
Values ReferenceParse(std::string_view text) {
  Values values;
  size_t cursor = 0;
  for (;;) {
    while (cursor < text.size() && text[cursor] == ' ') cursor++;
    // The key runs to the next colon whatever lies between, even a semicolon. An item without a
    // colon therefore swallows the key of the item after it.
    size_t colon = text.find(':', cursor);
    if (colon == std::string_view::npos) break;
    std::string_view key = text.substr(cursor, colon - cursor);
    size_t semicolon = text.find(';', colon + 1);
    std::string value(text.substr(colon + 1, semicolon == std::string_view::npos
                                                 ? std::string_view::npos
                                                 : semicolon - colon - 1));
    // The test is on the beginning of the key, so MANUFACTURER and MFGR match, while MANUF is one
    // letter too short and lower-case letters do not match.
    if (key.starts_with("MANUFA") || key.starts_with("MFG")) {
      values.manufacturer = value;
    } else if (key.starts_with("MODEL") || key.starts_with("MDL")) {
      values.model = value;
    }
    // This has to stop the loop before the cursor moves: npos + 1 wraps round to 0, and the
    // parsing would start again from the front without end.
    if (semicolon == std::string_view::npos) break;
    cursor = semicolon + 1;
  }
  return values;
}

// Replaces one character by one underscore, so the length stays the same and the cut to 20
// characters can be made afterwards. 0x7F is left as it is.
std::string ReferenceSanitise(std::string text) {
  for (char &c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x80 || byte == ',') c = '_';
  }
  return text;
}

// The check states the platform's rule for characters in an ID on its own, without going through
// ReferenceSanitise, so a slip in that routine would show here.
bool AcceptedIdCharacters(const std::string &id) {
  for (char c : id) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x21 || byte > 0x7F || c == ',') return false;
  }
  return true;
}

std::vector<std::string> ReadLines(const std::string &path) {
  // Binary mode hands over the bytes of the file unchanged, so the carriage return of a CR LF
  // ending has to be taken off by hand. A file that cannot be opened gives no lines.
  std::ifstream file(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

class RealDeviceIdsTest : public ParsingTest {
 protected:
  emu::MachineOptions options() const override {
    emu::MachineOptions options = emu::testing::deterministicOptions();
    options.tracing = false;  // over a thousand printers: keep the machine lean
    return options;
  }
};

TEST_F(RealDeviceIdsTest, EveryIdGivesAChildWithValidIdentifiers) {
  const std::vector<std::string> lines = ReadLines(VODEVUZA_TEST_DATA "/ieee1284-dev.txt");
  // The exact count keeps the test from passing on a missing or shortened data file, for which the
  // loop would have little or nothing to check.
  ASSERT_EQ(lines.size(), 1376u);

  size_t enumerated = 0;
  size_t withoutIdentity = 0;
  for (size_t i = 0; i < lines.size(); i++) {
    const std::string &line = lines[i];
    SCOPED_TRACE(testing::Message() << "line " << i + 1 << ": " << line);
    emu::Devnode &node = Plug(WithId(line));
    ASSERT_EQ(node.state(), emu::DevnodeState::Started);
    ASSERT_EQ(node.children().size(), 1u);
    emu::Devnode &child = *node.children()[0];
    const emu::DeviceIdentity identity = child.identity();

    const Values values = ReferenceParse(line);
    const std::string key = values.manufacturer + values.model;
    if (key.empty()) {
      // Neither value found: no identifier at all.
      withoutIdentity++;
      EXPECT_EQ(child.state(), emu::DevnodeState::EnumerationFailed);
      EXPECT_EQ(identity.deviceIdStatus, STATUS_INVALID_DEVICE_REQUEST);
    } else {
      enumerated++;
      char hex[8];
      // The checksum is taken over the key as parsed. Taking it after the cleaning would give
      // another value for a key with a space in it.
      std::snprintf(hex, sizeof hex, "%04X", ReferenceChecksum(key));
      const std::string sanitised = ReferenceSanitise(key);
      // The cut is made before the digits are added, so the result has at most 24 characters. A
      // key shorter than 20 is kept whole.
      const std::string compatible = sanitised.substr(0, 20) + hex;

      EXPECT_EQ(child.state(), emu::DevnodeState::Started);
      // No cut is allowed for here, so the comparison holds for keys of up to 154 characters,
      // which with the nine of the prefix make the 163 a device ID may have.
      EXPECT_EQ(identity.deviceId, "VODEVUZA\\" + sanitised);
      EXPECT_EQ(identity.instanceId, "VODEVUZA");
      EXPECT_EQ(identity.hardwareIds, std::vector<std::string>{"VODEVUZA\\" + compatible});
      EXPECT_EQ(identity.compatibleIds, std::vector<std::string>{compatible});
      // The raw values can be compared directly as long as they are ASCII; a high byte would come
      // back converted, as the euro sign does above.
      EXPECT_EQ(identity.description, values.manufacturer + " " + values.model);
      EXPECT_EQ(identity.location, "DIRAV001");
      for (const std::string &id : {identity.deviceId, identity.hardwareIds.at(0),
                                    identity.compatibleIds.at(0)}) {
        EXPECT_TRUE(AcceptedIdCharacters(id)) << id;
      }
    }
    if (!machine().verifier().errors().empty()) {
      FAIL() << machine().verifier().report();
    }
    ASSERT_EQ(pnp().remove(node), STATUS_SUCCESS);
    // The stop comes after the removal, so the printer of the failing line is gone before the test
    // ends.
    if (HasFailure()) break;  // one line's failures are enough to read
  }
  EXPECT_EQ(enumerated + withoutIdentity, lines.size());
  // Pinning the number guards against a mistake shared by the driver and ReferenceParse, which
  // would agree on each line and yet lose identities.
  EXPECT_EQ(withoutIdentity, 28u);
}

// A few of the real IDs, worked out by hand.
TEST_F(ParsingTest, SomeRealIdsGiveTheseExactIdentifiers) {
  // "KONICA MINOLTA" has 14 characters, so six of the model, "magico", fit before the checksum. In
  // the Lexmark row the space after the manufacturer and the one before the model become two
  // underscores in the ID, and with the joining space they make three in the description.
  const ParseCase cases[] = {
      {"long key names, model first",
       "CLASS:PRINTER;MODEL:magicolor 2480 MF;MANUFACTURER:KONICA MINOLTA;COMMAND SET:ZJS,PJL;",
       "VODEVUZA\\KONICA_MINOLTAmagicolor_2480_MF", "VODEVUZA\\KONICA_MINOLTAmagico47B5",
       "KONICA MINOLTA magicolor 2480 MF"},
      {"values with spaces around them",
       "MFG: Lexmark International ;MDL: Lexmark C782;DRV:DPostscript,R0,M0,TP;",
       "VODEVUZA\\_Lexmark_International__Lexmark_C782", "VODEVUZA\\_Lexmark_InternationBB2B",
       " Lexmark International   Lexmark C782"},
      {"parentheses are kept",
       "MFG:Canon;MDL:iR3225 (UFR II);CMD:LIPSLX,PS,PostScript,PCL,PJL,CPCA,1284.4-2000;"
       "DRV:Dpxlmono,R1,M0,TG;",
       "VODEVUZA\\CanoniR3225_(UFR_II)", "VODEVUZA\\CanoniR3225_(UFR_II)B044",
       "Canon iR3225 (UFR II)"},
      {"Model is not a model key",
       "MFG:Kyocera Mita;Model:KM-1530;COMMAND SET: POSTSCRIPT,PJL,PCL;"
       "DRV:Dhpijs-pcl5e,R0,M0,Sv,TI,X600,Y600,C0,t100,l100,g100,p100,s70;",
       "VODEVUZA\\Kyocera_Mita", "VODEVUZA\\Kyocera_MitaFBD3", "Kyocera Mita "},
      {"item without a key",
       "MFG:EPSON;CMD:ESCPL2,BDC,D4,D4PX,ESCPR2;Epson Stylus NX530;CLS:PRINTER;"
       "DES:EPSON Epson Stylus NX530",
       "VODEVUZA\\EPSON", "VODEVUZA\\EPSONDA98", "EPSON "},
  };
  for (const ParseCase &c : cases) {
    SCOPED_TRACE(c.name);
    emu::Devnode &node = Plug(WithId(c.idText));
    ASSERT_NE(node.child(), nullptr);
    emu::DeviceIdentity identity = node.child()->identity();
    EXPECT_EQ(identity.deviceId, c.deviceId);
    EXPECT_EQ(identity.hardwareIds, std::vector<std::string>{c.hardwareId});
    EXPECT_EQ(identity.description, c.description);
    ASSERT_EQ(pnp().remove(node), STATUS_SUCCESS);
  }
}

// The child claims no unique instance ID, so the platform puts its parent's
// prefix in front of it and takes device ID and instance ID only when they
// stay under 172 characters together. Long manufacturer and model names are
// cut in the device ID so the child is still installed; their hardware IDs
// keep the whole key's checksum.
TEST_F(ParsingTest, LongManufacturerAndModelNamesStillGiveAnInstalledChild) {
  struct Case {
    size_t keyLength;  // manufacturer and model together
    size_t deviceIdLength;
  };
  // The prefix has nine characters, so a key of 153 gives 162 and one of 154 gives exactly 163.
  // From 155 on the device ID is cut, and with the eight characters of the instance ID it comes to
  // 171, just under the limit.
  const Case cases[] = {{153, 162}, {154, 163}, {155, 163}, {240, 163}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.keyLength);
    const std::string manufacturer = "Manufacturer" + std::string(40, 'm');
    // The manufacturer is 52 characters long, so keyLength must not be smaller than that or the
    // subtraction would wrap round. The four rows give models of 101, 102, 103 and 188 characters.
    const std::string model = std::string(c.keyLength - manufacturer.size(), 'M');
    emu::Devnode &node = Plug(WithId("MFG:" + manufacturer + ";MDL:" + model + ";"));
    ASSERT_NE(node.child(), nullptr);
    emu::Devnode &child = *node.child();
    EXPECT_EQ(child.state(), emu::DevnodeState::Started);
    emu::DeviceIdentity identity = child.identity();
    EXPECT_EQ(identity.deviceId, ("VODEVUZA\\" + manufacturer + model).substr(0, c.deviceIdLength));
    EXPECT_EQ(identity.instanceId, "VODEVUZA");
    EXPECT_LT(identity.deviceId.size() + identity.instanceId.size(), 172u);
    ASSERT_EQ(identity.hardwareIds.size(), 1u);
    char checksum[8];
    std::snprintf(checksum, sizeof checksum, "%04X", ReferenceChecksum(manufacturer + model));
    // The first 20 characters come from the manufacturer alone and contain nothing to replace. The
    // rows therefore share them and differ only in the checksum of the uncut key.
    EXPECT_EQ(identity.hardwareIds[0], "VODEVUZA\\" + manufacturer.substr(0, 20) + checksum);
    EXPECT_TRUE(machine().verifier().errors().empty()) << machine().verifier().report();
    ASSERT_EQ(pnp().remove(node), STATUS_SUCCESS);
  }
}

}  // namespace
