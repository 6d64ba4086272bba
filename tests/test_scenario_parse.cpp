// Reading scenario files: a malformed file is refused with the place of the
// fault, before anything runs; and every step the documentation shows is one
// the reader takes.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "scenario.h"

namespace {

// One row of the table. The struct owns no text: for these cases the JSON pointer comes from a
// string in kCases, which has to outlive the test, while the other two point at literals.
struct Malformed {
  const char* text;
  const char* path;     // the member named; "" for a JSON syntax error
  const char* message;  // a part of the message
};

class ScenarioMalformed : public testing::TestWithParam<Malformed> {};

// A case passes when parseScenario throws a ScenarioError that matches both expectations. An
// exception of another type is not caught here and fails the test through the framework.
TEST_P(ScenarioMalformed, NamesThePlaceOfTheFault) {
  const Malformed& c = GetParam();
  try {
    lab::parseScenario(c.text);
    // Reached when the parser returns normally. FAIL records the failure and leaves the test, so
    // the checks in the handler are skipped.
    FAIL() << "accepted: " << c.text;
  } catch (const lab::ScenarioError& error) {
    // The path is compared whole, so an error that names the enclosing step instead of the member
    // fails. The message needs to contain only the given part, which leaves the wording around it
    // free to change.
    EXPECT_EQ(error.path(), c.path) << error.what();
    EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
  }
}

// Two steps without the enclosing brackets, so that they can be spliced into an array ahead of
// others. They take indexes 0 and 1.
const char* const kPlugOpen = R"({"do": "plug"}, {"do": "open"})";

// Wraps one step, or several separated by commas, into a whole scenario after the plug and the
// open. The first step passed in is therefore steps[2], the index the expected paths carry; adding
// a step to kPlugOpen would shift them all.
std::string steps(const std::string& more) {
  return std::string(R"({"steps": [)") + kPlugOpen + ", " + more + "]}";
}

// Kept alive for the table.
const std::string kCases[] = {
    steps(R"({"do": "write", "bytes": -1})"),
    steps(R"({"do": "write", "bytes": 1, "hex": "00"})"),
    steps(R"({"do": "write", "bytes": 1, "async": true})"),
    steps(R"({"do": "write", "bytes": 1, "as": "job"})"),
    steps(
        R"({"do": "write", "bytes": 1, "async": true, "as": "job", "expect": {"status": "STATUS_SUCCESS"}})"),
    steps(R"({"do": "await", "request": "job"})"),
    steps(R"({"do": "read", "length": 4, "expect": {"out_hex": "0g"}})"),
    steps(R"({"do": "read", "length": 4, "expect": {"status": "SUCCESS"}})"),
    steps(R"({"do": "read", "length": 4, "expect": {"sha256": "00"}})"),
    steps(R"({"do": "read", "length": 4, "expect": {"violations": ["NoSuchRule"]}})"),
    steps(R"({"do": "ioctl", "code": "GET_NOTHING"})"),
    steps(
        R"({"do": "ioctl", "code": "GET_VENDOR_FLAGS", "address": "null", "async": true, "as": "x"})"),
    steps(R"({"do": "sleep", "state": "S0"})"),
    steps(R"({"do": "hold", "endpoint": "0x1234"})"),
    steps(R"({"do": "printer", "strings": []})"),
    steps(R"({"do": "printer", "replies": {"bulk_out": "sometimes"}})"),
    steps(R"({"do": "close", "handle": "other"})"),
    steps(R"({"do": "state", "expect": {"DevicePowr": "D0"}})"),
    steps(R"({"do": "state", "expect": 3})"),
    steps(R"({"do": 7})"),
    steps(R"({"bytes": 7})"),
    steps(R"({"do": "fault"})"),
    R"({"steps": [{"do": "plug", "printer": {"device": {"vendor_id": 70000}}}]})",
    R"({"printer": {"speed": "warp"}, "steps": []})",
    R"({"registry": {"ReadTimeout": -5}, "steps": []})",
    R"({"clock_scale": "fast", "steps": []})",
    R"({"step": []})",
    R"({"steps": {}})",
    R"([])",
};

// Rows are tied to kCases by index, so a text inserted in the middle moves every row after it.
// Cases 0 to 21 go through steps() and fail at steps[2]; from 22 on the text is a whole document,
// with paths such as "printer.speed" or, for a top level that is no object, an empty one.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScenarioMalformed,
    testing::Values(
        Malformed{kCases[0].c_str(), "steps[2].bytes", "expected an integer from 0 to 4294967295"},
        Malformed{kCases[1].c_str(), "steps[2]", "takes one of bytes, hex and file"},
        Malformed{kCases[2].c_str(), "steps[2].async", "needs a name"},
        Malformed{kCases[3].c_str(), "steps[2].as", "add \"async\": true"},
        Malformed{kCases[4].c_str(), "steps[2].expect.status", "expect it in its \"await\" step"},
        Malformed{kCases[5].c_str(), "steps[2].request",
                  "no step before it sends an async request named \"job\""},
        Malformed{kCases[6].c_str(), "steps[2].expect.out_hex", "hex"},
        Malformed{kCases[7].c_str(), "steps[2].expect.status", "an NTSTATUS name"},
        Malformed{kCases[8].c_str(), "steps[2].expect.sha256", "64 hex digits"},
        Malformed{kCases[9].c_str(), "steps[2].expect.violations[0]",
                  "no verifier rule is named \"NoSuchRule\""},
        Malformed{kCases[10].c_str(), "steps[2].code", "GET_NOTHING"},
        Malformed{kCases[11].c_str(), "steps[2].address", "not sent async"},
        Malformed{kCases[12].c_str(), "steps[2].state", "expected one of \"S1\""},
        Malformed{kCases[13].c_str(), "steps[2].endpoint", "expected an endpoint address"},
        Malformed{kCases[14].c_str(), "steps[2].strings", "unknown member of a \"printer\" step"},
        Malformed{kCases[15].c_str(), "steps[2].replies.bulk_out", "sometimes"},
        Malformed{kCases[16].c_str(), "steps[2].handle",
                  "no step before it opens a handle named \"other\""},
        Malformed{kCases[17].c_str(), "steps[2].expect.DevicePowr",
                  "unknown expectation for a \"state\" step"},
        Malformed{kCases[18].c_str(), "steps[2].expect", "expected an object"},
        Malformed{kCases[19].c_str(), "steps[2].do", "expected a step name"},
        Malformed{kCases[20].c_str(), "steps[2]", "a step needs \"do\""},
        Malformed{kCases[21].c_str(), "steps[2]", "needs a routine or a site"},
        Malformed{kCases[22].c_str(), "steps[0].printer.device.vendor_id", "from 0 to 65535"},
        Malformed{kCases[23].c_str(), "printer.speed", "warp"},
        Malformed{kCases[24].c_str(), "registry.ReadTimeout", "expected an integer"},
        Malformed{kCases[25].c_str(), "clock_scale", "real seconds per emulated second"},
        Malformed{kCases[26].c_str(), "step", "unknown member"},
        Malformed{kCases[27].c_str(), "steps", "expected an array of steps"},
        Malformed{kCases[28].c_str(), "", "expected a scenario object"}));

// The line and column are those of the character the reader stopped at,
// counted from 1, also past a multi-line start.
TEST(ScenarioSyntax, ErrorsCarryLineAndColumn) {
  struct Case {
    const char* text;
    size_t line, column;
  } cases[] = {
      {"{\n  \"steps\": [\n    {\"do\": \"plug\"}\n    {\"do\": \"open\"}\n  ]\n}\n", 4, 5},
      {"{\"steps\": [}", 1, 12},
      {"", 1, 1},
      {"{\n\t\"steps\": [],\n\t\"printer\": {\"speed\": \"full\",}\n}", 3, 30},
  };
  for (const Case& c : cases) {
    try {
      lab::parseScenario(c.text);
      // ADD_FAILURE does not return, so the remaining texts are still tried.
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const lab::ScenarioError& error) {
      EXPECT_EQ(error.line(), c.line) << error.what();
      EXPECT_EQ(error.column(), c.column) << error.what();
      // A syntax error is located by line and column alone; no member is named.
      EXPECT_TRUE(error.path().empty());
      EXPECT_NE(std::string(error.what()).find("not valid JSON"), std::string::npos);
    }
  }
}

// A file that cannot be opened gives an empty string rather than an error, so the caller has to
// check for that.
std::string readDocs() {
  std::ifstream in(std::string(VODEVUZA_TEST_DATA) + "/../../docs/scenarios.md");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every step the reader knows is documented, and every one-step example of
// the documentation's tables is one the reader takes, after a plug and an
// open (and the async request some of them name).
TEST(ScenarioDocs, EveryStepIsDocumentedAndEveryExampleReads) {
  const std::string docs = readDocs();
  ASSERT_FALSE(docs.empty());
  for (const std::string& name : lab::scenarioStepNames()) {
    // The name must fill a table cell of its own, in backticks: a mention in running text does not
    // count as documentation.
    EXPECT_NE(docs.find("| `" + name + "` |"), std::string::npos) << name << " is not documented";
  }
  size_t seen = 0;
  // Finds inline code that opens with a "do" member, spaced exactly like this. An example written
  // with another first member or other spacing is passed over.
  for (size_t at = docs.find("`{\"do\": "); at != std::string::npos;
       at = docs.find("`{\"do\": ", at + 1)) {
    const size_t end = docs.find('`', at + 1);
    ASSERT_NE(end, std::string::npos);
    // Drops both backticks: with the opening one at 10 and the closing one at 30, the 19
    // characters from 11 on are taken.
    std::string step = docs.substr(at + 1, end - at - 1);
    // Table cells escape their bars.
    for (size_t at; (at = step.find("\\|")) != std::string::npos;) step.replace(at, 2, "|");
    // The handle "back" and the request "job" come first because the parser refuses a name that no
    // earlier step introduced. The example itself becomes steps[4].
    const std::string text = std::string(R"({"steps": [)") + kPlugOpen +
                             R"(, {"do": "open", "as": "back", "pipe": 1},)" +
                             R"( {"do": "write", "bytes": 1, "async": true, "as": "job"}, )" +
                             step + "]}";
    EXPECT_NO_THROW(lab::parseScenario(text)) << step;
    // Parsed again to report the parser's own message next to the example; a refused example thus
    // records two failures.
    try {
      lab::parseScenario(text);
    } catch (const lab::ScenarioError& error) {
      ADD_FAILURE() << step << ": " << error.what();
    }
    ++seen;
  }
  // Guards against a search that matches little or nothing, which would let the loop pass without
  // testing. It compares totals, so two examples of one step count as two.
  EXPECT_GE(seen, lab::scenarioStepNames().size());
}

// The shipped scenarios read; the malformed ones do not.
TEST(ScenarioDocs, ShippedScenariosRead) {
  const std::string dir = std::string(VODEVUZA_TEST_DATA) + "/../scenarios/";
  // The list is fixed: a scenario added to the directory is read here only once it is named. The
  // files are parsed, not run.
  for (const char* name : {"demo.json", "stalling_printer.json", "removal_in_flight.json",
                           "read_timeout.json", "control_codes.json", "sleep_wake.json",
                           "plug_and_play.json", "faults.json", "errors/wrong_expectation.json"}) {
    std::ifstream in(dir + name);
    std::stringstream text;
    text << in.rdbuf();
    ASSERT_FALSE(text.str().empty()) << name;
    try {
      lab::Scenario scenario = lab::parseScenario(text.str());
      EXPECT_FALSE(scenario.steps.empty()) << name;
    } catch (const lab::ScenarioError& error) {
      ADD_FAILURE() << name << ": " << error.what();
    }
  }
}

}  // namespace
