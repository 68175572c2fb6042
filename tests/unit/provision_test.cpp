// SPDX-FileCopyrightText: 2026 The sblimage developers
// SPDX-License-Identifier: MIT OR Apache-2.0
// The parts of sblimage-provision without I/O: the device list, the
// manifest's lines and times.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "programs/provision.h"

namespace {

// Checks device-list parsing, manifest lines and time formatting on strings in memory. The list
// tests compare the IDs or the error that parse_devices gives back. The manifest tests write an
// entry with manifest_line and read its key with manifest_line_key, which must also turn down torn
// or incomplete lines. No state is shared, so the tests can run in any order.
TEST(ProvisionDevices, ListsIdsAndSkipsBlanksAndComments) {
    std::vector<std::string> ids;
    std::string error;
    ASSERT_TRUE(parse_devices("# batch 7\n\nA-1\r\n  b_2.x \t\n   # indented comment\nc3", &ids,
                              &error))
        << error;
    EXPECT_EQ(ids, (std::vector<std::string>{"A-1", "b_2.x", "c3"}));
}

TEST(ProvisionDevices, BadOrRepeatedIdNamesItsLine) {
    // The two sides of the length limit: 64 characters pass and 65 do not.
    const std::string long64(64, 'a'), long65(65, 'a');
    struct {
        std::string text;
        std::string want;  // in the error, "" when the list is good
    } cases[] = {
        {"ok\n" + long64 + "\n", ""},
        {"ok\n" + long65 + "\n", "line 2: a device ID of more than 64"},
        {"a b\n", "line 1: a device ID may hold only"},
        {"ok\nx/y\n", "line 2: a device ID may hold only"},
        {"\xc3\xa9t\xc3\xa9\n", "line 1: a device ID may hold only"},
        {".hidden\n", "line 1: a device ID may not start with '.' or '-'"},
        {"-opt\n", "line 1: a device ID may not start"},
        {"dot.\n", "line 1: a device ID may not end with '.'"},
        {"CON\n", "line 1: a device ID may not be a name Windows keeps"},
        {"x\nnul.txt\n", "line 2: a device ID may not be a name Windows keeps"},
        {"Com7\n", "Windows keeps"},
        {"lpt0\n", "Windows keeps"},
        {"com10\n", ""},
        {"console\n", ""},
        {"Manifest.JSONL\n", "line 1: the manifest's own name"},
        {"dev1\n# x\nDEV1\n", "line 3: device DEV1 repeats line 1 (IDs are compared without case)"},
        {"id#1\n", "line 1: a device ID may hold only"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> ids;
        std::string error;
        const bool ok = parse_devices(c.text, &ids, &error);
        if (c.want.empty()) {
            EXPECT_TRUE(ok) << c.text << ": " << error;
        } else {
            EXPECT_FALSE(ok) << c.text;
            EXPECT_NE(error.find(c.want), std::string::npos) << c.text << ": " << error;
        }
    }
}

TEST(ProvisionManifest, LineIsOneObjectWhoseKeyReadsBack) {
    manifest_entry e;
    e.device = "dev-1";
    e.action = "factory";
    e.file = "dev-1/factory.bin";
    e.sha256 = std::string(64, 'a');
    e.applicationSha256 = std::string(64, 'b');
    e.keyFingerprint = "0123456789abcdef";
    e.sblSha256 = std::string(64, 'c');
    e.toolVersion = "1.0.0";
    // A quote, a backslash and a control byte, each of which JSON must escape.
    e.station = "line \"7\" \\ east\x01";
    e.time = "2027-01-02T03:04:05Z";
    const std::string line = manifest_line(e);
    ASSERT_EQ(line.back(), '\n');
    // The only newline is the last character, so one entry is exactly one line of the manifest.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    EXPECT_NE(line.find(R"("station":"line \"7\" \\ east\u0001")"), std::string::npos) << line;
    manifest_key k;
    // The key reader gets the line without its newline.
    ASSERT_TRUE(manifest_line_key(std::string_view(line).substr(0, line.size() - 1), &k));
    EXPECT_EQ(k, (manifest_key{"dev-1", "factory", "dev-1/factory.bin", std::string(64, 'a')}));

    // An absent hash is written as null and its member stays in the object.
    e.sblSha256.reset();
    EXPECT_NE(manifest_line(e).find(R"("sbl_sha256":null)"), std::string::npos);
}

// Members may come in any order, with spaces and with others beside them, but all four key members
// must be strings, and nothing may follow the closing brace.
TEST(ProvisionManifest, KeyOfLinesThatAreNotWholeObjectsOfStrings) {
    struct {
        const char *line;
        bool ok;
    } cases[] = {
        {R"({"device":"a","action":"update","file":"a/update.bin","sha256":"00"})", true},
        {R"( { "sha256" : "00", "file":"f", "action":"x", "device":"d\u0041", "z":null } )", true},
        {R"({"device":"a","action":"update","file":"a/update.bin"})", false},  // no sha256
        {R"({"device":"a","action":"update","file":"a/update.bin","sha256":"00")", false},  // torn
        {R"({"device":"a","action":"update","file":"a/update.bin","sha256":"00"}x)", false},
        {R"({"device":1,"action":"update","file":"f","sha256":"00"})", false},
        {"", false},
    };
    for (const auto &c : cases) {
        manifest_key k;
        EXPECT_EQ(manifest_line_key(c.line, &k), c.ok) << c.line;
    }
    manifest_key k;
    // The escape in the second row is decoded, so the key compares by its text and not by its
    // spelling.
    ASSERT_TRUE(manifest_line_key(cases[1].line, &k));
    EXPECT_EQ(k.device, "dA");
}

TEST(ProvisionManifest, TimesAreRfc3339InUtc) {
    EXPECT_EQ(rfc3339_utc(0), "1970-01-01T00:00:00Z");
    // 951782400 seconds are exactly 11016 days: 10957 for the first 30 years, then 31 and 28.
    EXPECT_EQ(rfc3339_utc(951782400), "2000-02-29T00:00:00Z");  // a leap day
    // Leaves 54309 seconds after the whole days, which is 15 hours, 5 minutes and 9 seconds.
    EXPECT_EQ(rfc3339_utc(1798902309), "2027-01-02T15:05:09Z");
}

}  // namespace
