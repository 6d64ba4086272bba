// A composite USB device: one with several interfaces that the hub does not
// hand to a single driver. The hub reports it with the compatible ID
// USB\COMPOSITE, and the generic parent that the system loads for that ID
// gives every function of the device (an interface with its alternate
// settings, or the interfaces an interface association groups) a PDO of its
// own, with identifiers of its own. A function's driver sees its function
// alone: a configuration descriptor with only its interfaces, a selection
// of only those, and the device's default pipe and its own endpoints.
//
// The bus builds the parent for a composite printer (emu/usb_bus.h); the
// functions here are what it decides with, kept apart so that tests can
// check them against hand-computed descriptors.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace emu {

struct UsbFunction {
  std::uint8_t firstInterface = 0;
  // Interface numbers of the function, in the order they first appear.
  std::vector<std::uint8_t> interfaces;
  // From the first alternate setting of the first interface, or from the
  // interface association descriptor when one groups the function.
  std::uint8_t functionClass = 0;
  std::uint8_t functionSubClass = 0;
  std::uint8_t functionProtocol = 0;
  bool association = false;  // grouped by an interface association descriptor
};

// Whether the hub treats the device as composite: a device class of 0 (or
// the interface-association class 0xEF/0x02/0x01), more than one interface
// and a single configuration.
bool isCompositeDevice(const std::vector<std::uint8_t>& deviceDescriptor,
                       const std::vector<std::uint8_t>& configurationDescriptor);

// The device's functions, in descriptor order. Interface association
// descriptors group interfaces only on a device of class 0xEF/0x02/0x01.
std::vector<UsbFunction> compositeFunctions(
    const std::vector<std::uint8_t>& deviceDescriptor,
    const std::vector<std::uint8_t>& configurationDescriptor);

// The configuration descriptor as a function sees it: the header as sent,
// with wTotalLength and bNumInterfaces for the function's interfaces; the
// descriptors before the first interface (interface associations left
// out); then every interface descriptor of the function, each alternate
// setting, with the descriptors that follow it up to the next interface or
// interface association descriptor.
std::vector<std::uint8_t> functionConfiguration(
    const std::vector<std::uint8_t>& configurationDescriptor, const UsbFunction& function);

// Identifiers of a function's PDO.
struct UsbFunctionIds {
  std::string deviceId;  // USB\VID_xxxx&PID_xxxx&MI_nn
  std::vector<std::string> hardwareIds;
  std::vector<std::string> compatibleIds;
};
UsbFunctionIds functionIds(std::uint16_t vendorId, std::uint16_t productId,
                           std::uint16_t revision, const UsbFunction& function);

}  // namespace emu
