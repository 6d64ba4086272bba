// JSON form of the virtual printer's description (docs/printer.md).
//
// Every field may be left out and then takes the built-in printer's value.
// A malformed description is refused with PrinterJsonError, whose field() is
// the path of the offending member ("configuration.interfaces[0].class").
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "emu/printer.h"

namespace lab {

class PrinterJsonError : public std::runtime_error {
 public:
  PrinterJsonError(std::string field, const std::string& problem);
  // Path of the member at fault; empty when the text is not JSON at all.
  const std::string& field() const { return field_; }

 private:
  std::string field_;
};

// Throws PrinterJsonError.
emu::PrinterDescription printerFromJson(const nlohmann::json& json);
// Parses the text first; a JSON syntax error is a PrinterJsonError too.
emu::PrinterDescription printerFromJsonText(std::string_view text);
// The same without exceptions: the error message, or empty with `out` set.
std::optional<std::string> parsePrinterJson(std::string_view text,
                                            emu::PrinterDescription& out);

// The whole description, every field written out.
nlohmann::json printerToJson(const emu::PrinterDescription& description);

}  // namespace lab
