// The generic parent of composite printers: which devices are composite,
// the functions' identifiers and the configuration each function is told
// of (against hand-computed bytes), and a composite printer brought up by
// Plug and Play with the driver on its printer function only.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "emu/usb_composite.h"
#include "printer_fixture.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using emu::UsbFunction;

// A multi-function printer: a vendor interface, the printer interface and
// a mass-storage interface, each with its endpoints, and a class-specific
// descriptor after the printer interface.
const Bytes kDevice = {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0xF0, 0x03,
                       0x11, 0x36, 0x00, 0x01, 0x01, 0x02, 0x03, 0x01};
const Bytes kConfiguration = {
    0x09, 0x02, 0x4B, 0x00, 0x03, 0x01, 0x00, 0xC0, 0x01,  // configuration, 75 bytes
    0x09, 0x04, 0x00, 0x00, 0x02, 0xFF, 0xCC, 0x00, 0x00,  // 0/0 255.204.0
    0x07, 0x05, 0x01, 0x02, 0x40, 0x00, 0x00,              //   OUT 0x01
    0x07, 0x05, 0x81, 0x02, 0x40, 0x00, 0x00,              //   IN 0x81
    0x09, 0x04, 0x01, 0x00, 0x02, 0x07, 0x01, 0x02, 0x00,  // 1/0 7.1.2
    0x04, 0x24, 0x01, 0x02,                                //   class-specific
    0x07, 0x05, 0x03, 0x02, 0x40, 0x00, 0x00,              //   OUT 0x03
    0x07, 0x05, 0x83, 0x02, 0x40, 0x00, 0x00,              //   IN 0x83
    0x09, 0x04, 0x02, 0x00, 0x01, 0x08, 0x06, 0x50, 0x00,  // 2/0 8.6.80
    0x07, 0x05, 0x05, 0x02, 0x40, 0x00, 0x00,              //   OUT 0x05
};

TEST(CompositeDevice, ClassZeroWithSeveralInterfacesAndOneConfiguration) {
  EXPECT_TRUE(emu::isCompositeDevice(kDevice, kConfiguration));
  struct Case {
    const char* name;
    std::size_t at;
    std::uint8_t value;
    bool composite;
  };
  for (const Case& c : {Case{"printer class on the device", 4, 0x07, false},
                        Case{"vendor class on the device", 4, 0xFF, false},
                        Case{"two configurations", 17, 0x02, false}}) {
    SCOPED_TRACE(c.name);
    Bytes device = kDevice;
    device[c.at] = c.value;
    EXPECT_EQ(emu::isCompositeDevice(device, kConfiguration), c.composite);
  }
  // The interface-association class counts as composite too.
  Bytes association = kDevice;
  association[4] = 0xEF;
  association[5] = 0x02;
  association[6] = 0x01;
  EXPECT_TRUE(emu::isCompositeDevice(association, kConfiguration));
  // One interface in several alternate settings is one function.
  const Bytes alternates = {0x09, 0x02, 0x1B, 0x00, 0x01, 0x01, 0x00, 0xC0, 0x01,
                            0x09, 0x04, 0x00, 0x00, 0x00, 0x07, 0x01, 0x01, 0x00,
                            0x09, 0x04, 0x00, 0x01, 0x00, 0x07, 0x01, 0x02, 0x00};
  EXPECT_FALSE(emu::isCompositeDevice(kDevice, alternates));
}

TEST(CompositeDevice, EachInterfaceIsAFunctionWithIdsFromItsClass) {
  const std::vector<UsbFunction> functions = emu::compositeFunctions(kDevice, kConfiguration);
  ASSERT_EQ(functions.size(), 3u);
  EXPECT_EQ(functions[1].firstInterface, 1);
  EXPECT_EQ(functions[1].interfaces, Bytes{1});
  const emu::UsbFunctionIds printer = emu::functionIds(0x03F0, 0x3611, 0x0100, functions[1]);
  EXPECT_EQ(printer.deviceId, "USB\\VID_03F0&PID_3611&MI_01");
  EXPECT_EQ(printer.hardwareIds, (std::vector<std::string>{"USB\\VID_03F0&PID_3611&REV_0100&MI_01",
                                                           "USB\\VID_03F0&PID_3611&MI_01"}));
  EXPECT_EQ(printer.compatibleIds,
            (std::vector<std::string>{"USB\\Class_07&SubClass_01&Prot_02",
                                      "USB\\Class_07&SubClass_01", "USB\\Class_07"}));
  const emu::UsbFunctionIds storage = emu::functionIds(0x03F0, 0x3611, 0x0100, functions[2]);
  EXPECT_EQ(storage.deviceId, "USB\\VID_03F0&PID_3611&MI_02");
  EXPECT_EQ(storage.compatibleIds.front(), "USB\\Class_08&SubClass_06&Prot_50");
  EXPECT_EQ(emu::functionIds(0x03F0, 0x3611, 0x0100, functions[0]).compatibleIds.back(),
            "USB\\Class_FF");
}

TEST(CompositeDevice, AFunctionIsToldOfItsOwnInterfacesOnly) {
  const std::vector<UsbFunction> functions = emu::compositeFunctions(kDevice, kConfiguration);
  ASSERT_EQ(functions.size(), 3u);
  // The header with wTotalLength 9 + 9 + 4 + 7 + 7 = 36 (0x24) and one
  // interface, then interface 1 with all that follows it.
  const Bytes printer = {
      0x09, 0x02, 0x24, 0x00, 0x01, 0x01, 0x00, 0xC0, 0x01,
      0x09, 0x04, 0x01, 0x00, 0x02, 0x07, 0x01, 0x02, 0x00,
      0x04, 0x24, 0x01, 0x02,
      0x07, 0x05, 0x03, 0x02, 0x40, 0x00, 0x00,
      0x07, 0x05, 0x83, 0x02, 0x40, 0x00, 0x00,
  };
  EXPECT_EQ(emu::functionConfiguration(kConfiguration, functions[1]), printer);
  const Bytes storage = {
      0x09, 0x02, 0x19, 0x00, 0x01, 0x01, 0x00, 0xC0, 0x01,
      0x09, 0x04, 0x02, 0x00, 0x01, 0x08, 0x06, 0x50, 0x00,
      0x07, 0x05, 0x05, 0x02, 0x40, 0x00, 0x00,
  };
  EXPECT_EQ(emu::functionConfiguration(kConfiguration, functions[2]), storage);
}

TEST(CompositeDevice, AnInterfaceAssociationMakesOneFunctionOfItsInterfaces) {
  Bytes device = kDevice;
  device[4] = 0xEF;
  device[5] = 0x02;
  device[6] = 0x01;
  // Interfaces 0 and 1 grouped as one function of class 0x07/0x01/0x02 by
  // an association placed before them; interface 2 alone.
  Bytes configuration = {0x09, 0x02, 0x53, 0x00, 0x03, 0x01, 0x00, 0xC0, 0x01,
                         0x08, 0x0B, 0x00, 0x02, 0x07, 0x01, 0x02, 0x00};
  for (std::size_t i = 9; i < kConfiguration.size(); ++i) configuration.push_back(kConfiguration[i]);
  ASSERT_EQ(configuration.size(), 0x53u);
  const std::vector<UsbFunction> functions = emu::compositeFunctions(device, configuration);
  ASSERT_EQ(functions.size(), 2u);
  EXPECT_TRUE(functions[0].association);
  EXPECT_EQ(functions[0].interfaces, (Bytes{0, 1}));
  EXPECT_EQ(functions[0].functionClass, 0x07);
  EXPECT_EQ(emu::functionIds(0x03F0, 0x3611, 0x0100, functions[0]).deviceId,
            "USB\\VID_03F0&PID_3611&MI_00");
  // Both interfaces without the association: 9 + 23 + 27 = 59 bytes.
  const Bytes told = emu::functionConfiguration(configuration, functions[0]);
  EXPECT_EQ(told.size(), 0x3Bu);
  EXPECT_EQ(told[2], 0x3B);
  EXPECT_EQ(told[4], 2);
  EXPECT_EQ(Bytes(told.begin() + 9, told.end()),
            Bytes(kConfiguration.begin() + 9, kConfiguration.begin() + 59));
  // Without the association class the device's interfaces stay apart.
  EXPECT_EQ(emu::compositeFunctions(kDevice, configuration).size(), 3u);
}

// A composite printer plugged in: the generic parent on the device, the
// driver on the printer function, the job on the printer's endpoint.
class CompositePrinter : public vodevuza::test::PrinterFixture {
 protected:
  emu::PrinterDescription PrinterAtSetUp() const override {
    emu::PrinterDescription d;
    d.rawDeviceDescriptor = kDevice;
    d.rawConfigurationDescriptor = kConfiguration;
    return d;
  }
};

TEST_F(CompositePrinter, TheDriverRunsOnThePrinterFunctionAndPrintsToItsEndpoint) {
  emu::Devnode& device = printer();
  EXPECT_EQ(device.fdo(), nullptr);  // the generic parent, no function driver
  const emu::DeviceIdentity parent = device.identity();
  EXPECT_EQ(parent.compatibleIds,
            (std::vector<std::string>{"USB\\DevClass_00&SubClass_00&Prot_00",
                                      "USB\\DevClass_00&SubClass_00", "USB\\DevClass_00",
                                      "USB\\COMPOSITE"}));
  const std::vector<emu::Devnode*> functions = device.children();
  ASSERT_EQ(functions.size(), 3u);
  emu::Devnode* driven = nullptr;
  for (emu::Devnode* function : functions) {
    SCOPED_TRACE(function->name());
    if (function->fdo() != nullptr) {
      EXPECT_EQ(driven, nullptr) << "the driver runs on one function only";
      driven = function;
    } else {
      EXPECT_EQ(function->state(), emu::DevnodeState::NoDriver);
    }
  }
  ASSERT_NE(driven, nullptr);
  const emu::DeviceIdentity identity = driven->identity();
  EXPECT_EQ(identity.deviceId, "USB\\VID_03F0&PID_3611&MI_01");
  EXPECT_EQ(identity.hardwareIds.front(), "USB\\VID_03F0&PID_3611&REV_0100&MI_01");
  EXPECT_EQ(driven->state(), emu::DevnodeState::Started);
  EXPECT_EQ(driven->usbDevice(), device.usbDevice());

  // The driver selected the printer interface: its pipes are 0x03 and 0x83.
  DEVICE_EXTENSION* record = vodevuza::test::RecordOf(driven->fdo());
  ASSERT_NE(record->Core.Interface, nullptr);
  EXPECT_EQ(record->Core.Interface->InterfaceNumber, 1);
  ASSERT_EQ(record->Core.Interface->NumberOfPipes, 2u);
  EXPECT_EQ(record->Core.Interface->Pipes[0].EndpointAddress, 0x03);
  EXPECT_EQ(record->Core.Interface->Pipes[1].EndpointAddress, 0x83);
  // It was told of that interface only.
  ASSERT_NE(record->Core.ConfigDescriptor, nullptr);
  EXPECT_EQ(record->Core.ConfigDescriptor->wTotalLength, 0x24);
  EXPECT_EQ(record->Core.ConfigDescriptor->bNumInterfaces, 1);

  emu::UserFile out;
  ASSERT_EQ(OpenPipe(*driven, 0, out), STATUS_SUCCESS);
  const std::vector<uint8_t> job = Pattern(10000);
  EXPECT_EQ(Write(out, job).information, job.size());
  out.close();
  EXPECT_EQ(Received(), job);
  EXPECT_EQ(model().receivedByEndpoint(),
            (std::map<std::uint8_t, std::uint64_t>{{0x03, job.size()}}));
}

// A printer whose printer interface comes first, with a mass-storage
// interface after it: the driver's class requests reach the printer, its
// child gets a port, and the device's power follows the printer function.
class CompositePrinterFirst : public vodevuza::test::PrinterFixture {
 protected:
  emu::PrinterDescription PrinterAtSetUp() const override {
    emu::PrinterDescription d;
    d.rawDeviceDescriptor = kDevice;
    d.rawConfigurationDescriptor = Bytes{
        0x09, 0x02, 0x2E, 0x00, 0x02, 0x01, 0x00, 0xE0, 0x01,  // remote wake
        0x09, 0x04, 0x00, 0x00, 0x02, 0x07, 0x01, 0x02, 0x00,  // 0/0 7.1.2
        0x07, 0x05, 0x01, 0x02, 0x40, 0x00, 0x00,
        0x07, 0x05, 0x82, 0x02, 0x40, 0x00, 0x00,
        0x09, 0x04, 0x01, 0x00, 0x01, 0x08, 0x06, 0x50, 0x00,  // 1/0 8.6.80
        0x07, 0x05, 0x03, 0x02, 0x40, 0x00, 0x00,
    };
    return d;
  }
  emu::Devnode& Function() {
    for (emu::Devnode* function : printer().children()) {
      if (function->fdo() != nullptr) return *function;
    }
    throw std::runtime_error("no function with the driver");
  }
};

TEST_F(CompositePrinterFirst, GetsAPortAndTheDeviceSleepsAndWakesWithIt) {
  emu::Devnode& function = Function();
  ASSERT_NE(function.child(), nullptr);
  EXPECT_EQ(function.child()->state(), emu::DevnodeState::Started);
  EXPECT_TRUE(machine().registry().value(function.child()->instanceKey() + "\\Device Parameters",
                                         "PortName"));
  ASSERT_EQ(pnp().sleep(PowerSystemSleeping3), STATUS_SUCCESS);
  EXPECT_EQ(usb().powerState(), PowerDeviceD3);
  ASSERT_EQ(pnp().wake(), STATUS_SUCCESS);
  machine().pnp().settlePower();
  EXPECT_EQ(usb().powerState(), PowerDeviceD0);

  emu::UserFile out;
  ASSERT_EQ(OpenPipe(function, 0, out), STATUS_SUCCESS);
  const std::vector<uint8_t> job = Pattern(3000);
  EXPECT_EQ(Write(out, job).information, job.size());
  out.close();
  EXPECT_EQ(Received(), job);
  EXPECT_EQ(model().receivedByEndpoint(),
            (std::map<std::uint8_t, std::uint64_t>{{0x01, job.size()}}));
}

TEST_F(CompositePrinterFirst, UnplugRemovesTheFunctionsBeforeTheirParent) {
  emu::Devnode& function = Function();
  emu::UserFile out;
  ASSERT_EQ(OpenPipe(function, 0, out), STATUS_SUCCESS);
  ASSERT_EQ(pnp().unplug(printer()), STATUS_SUCCESS);
  EXPECT_EQ(function.state(), emu::DevnodeState::SurpriseRemoved);
  EXPECT_NE(Write(out, "late").status, STATUS_SUCCESS);
  out.close();
  pnp().settle();
  EXPECT_EQ(function.state(), emu::DevnodeState::Removed);
  EXPECT_EQ(printer().state(), emu::DevnodeState::Removed);
}

}  // namespace
