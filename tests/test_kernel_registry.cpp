// RtlQueryRegistryValues beyond the direct query of one number: what a query
// routine's status does to the rest of the query, and the direct entry that
// has no value to name.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "emu/machine.h"
#include "machine_fixture.h"

namespace {

using emu::Rule;
using emu::testing::MachineTest;

const char *kKey = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Query";

std::u16string wide(const char *text) { return emu::widen(text); }

// What each query routine saw, and what the first one answers.
struct Calls {
  std::vector<std::string> seen;  // "<value name>=<data as text>"
  NTSTATUS firstAnswer = STATUS_SUCCESS;
};

NTSTATUS NTAPI Record(PWSTR name, ULONG type, PVOID data, ULONG length, PVOID context, PVOID) {
  auto *calls = static_cast<Calls *>(context);
  std::string text = type == REG_SZ ? emu::narrow(static_cast<const WCHAR *>(data), length / 2 - 1)
                                    : std::to_string(*static_cast<const ULONG *>(data));
  size_t nameLength = 0;
  while (name[nameLength] != 0) nameLength++;
  calls->seen.push_back(emu::narrow(name, nameLength) + "=" + text);
  return calls->seen.size() == 1 ? calls->firstAnswer : STATUS_SUCCESS;
}

struct RoutineCase {
  const char *name;
  NTSTATUS firstAnswer;
  NTSTATUS status;                // of RtlQueryRegistryValues
  std::vector<std::string> seen;  // every routine call, in order
};

class QueryRoutineStatus : public MachineTest, public ::testing::WithParamInterface<RoutineCase> {};

// Two entries, the first a multi-string the routine sees string by string:
// an ignored status lets every later call happen, a failure ends the query.
TEST_P(QueryRoutineStatus, DecidesWhetherTheQueryGoesOn) {
  const RoutineCase &c = GetParam();
  std::u16string list = wide("LPT1");
  list.push_back(0);
  list += wide("LPT2");
  list.push_back(0);
  list.push_back(0);
  std::vector<uint8_t> bytes(list.size() * 2);
  std::memcpy(bytes.data(), list.data(), bytes.size());
  machine().registry().setValue(kKey, "Ports", REG_MULTI_SZ, bytes);
  machine().registry().setDword(kKey, "Timeout", 15);
  std::u16string ports = wide("Ports");
  std::u16string timeout = wide("Timeout");
  std::u16string path = wide(kKey);
  RTL_QUERY_REGISTRY_TABLE table[3];
  std::memset(table, 0, sizeof table);
  table[0].QueryRoutine = Record;
  table[0].Name = reinterpret_cast<PWSTR>(ports.data());
  table[1].QueryRoutine = Record;
  table[1].Name = reinterpret_cast<PWSTR>(timeout.data());
  Calls calls;
  calls.firstAnswer = c.firstAnswer;
  EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, reinterpret_cast<PCWSTR>(path.c_str()),
                                   table, &calls, nullptr),
            c.status);
  EXPECT_EQ(calls.seen, c.seen);
}

INSTANTIATE_TEST_SUITE_P(
    Registry, QueryRoutineStatus,
    ::testing::Values(
        RoutineCase{"Success", STATUS_SUCCESS, STATUS_SUCCESS,
                    {"Ports=LPT1", "Ports=LPT2", "Timeout=15"}},
        RoutineCase{"BufferTooSmallIsIgnored", STATUS_BUFFER_TOO_SMALL, STATUS_SUCCESS,
                    {"Ports=LPT1", "Ports=LPT2", "Timeout=15"}},
        RoutineCase{"FailureEndsTheQuery", STATUS_INSUFFICIENT_RESOURCES,
                    STATUS_INSUFFICIENT_RESOURCES, {"Ports=LPT1"}}),
    [](const auto &info) { return std::string(info.param.name); });

// A direct entry stores one named value; one without a name fails the call
// where it stands, after the entries before it were served.
class DirectEntry : public MachineTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DirectEntry, NeedsAValueName) {
  bool named = GetParam();
  machine().registry().setDword(kKey, "First", 1);
  machine().registry().setDword(kKey, "Second", 2);
  std::u16string first = wide("First");
  std::u16string second = wide("Second");
  std::u16string path = wide(kKey);
  ULONG firstValue = 0;
  ULONG secondValue = 0;
  Calls calls;
  RTL_QUERY_REGISTRY_TABLE table[3];
  std::memset(table, 0, sizeof table);
  table[0].Flags = RTL_QUERY_REGISTRY_DIRECT;
  table[0].Name = reinterpret_cast<PWSTR>(first.data());
  table[0].EntryContext = &firstValue;
  table[0].DefaultType = REG_NONE;
  // The routine of a direct entry is never called; it only keeps the entry
  // from reading as the end of the table.
  table[1].QueryRoutine = Record;
  table[1].Flags = RTL_QUERY_REGISTRY_DIRECT;
  table[1].Name = named ? reinterpret_cast<PWSTR>(second.data()) : nullptr;
  table[1].EntryContext = &secondValue;
  table[1].DefaultType = REG_NONE;
  EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, reinterpret_cast<PCWSTR>(path.c_str()),
                                   table, &calls, nullptr),
            named ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER);
  EXPECT_EQ(firstValue, 1u);
  EXPECT_EQ(secondValue, named ? 2u : 0u);
  EXPECT_TRUE(calls.seen.empty());
  EXPECT_EQ(machine().verifier().expect(Rule::RegistryDirectNoName), named ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Registry, DirectEntry, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "Named" : "WithoutName"; });

}  // namespace
