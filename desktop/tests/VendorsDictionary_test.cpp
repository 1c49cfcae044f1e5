// The barcode vendor dictionary on real files in a temporary folder: the
// built-in content, files good and bad (a bad one kept aside), the item-code
// and pattern rules, and the look-ups.
#include "desktop/VendorsDictionary.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "foundation/LogClient.h"
#include "platform/testing/TestSandbox.h"

namespace {

namespace fs = std::filesystem;
using platform::testing::TestSandbox;
using Zuv::bc_vendors_dictionary;

// Keeps the text of every record, traces and warnings alike.
class TextLog final : public ZR480::Greyfin::ILogClient {
public:
    // Each level counts as enabled, so a caller that asks first does not leave out a record the
    // test looks for.
    bool IsLevelEnabled(unsigned) override { return true; }
    int WriteRecordV(bool, unsigned, const unsigned char*, int, const char* format,
                     va_list args) override {
        // The text is built during the call because the argument list is not valid after it
        // returns.
        text_ += ZR480::Greyfin::FormatMessageV(format, args) + "\n";
        return 0;
    }
    bool Contains(const std::string& part) const { return text_.find(part) != std::string::npos; }

private:
    std::string text_;
};

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The cases below break copies of this text by searching for exact pieces of it, so a change here
// must be matched in those searches and their lengths.
const char kOwnFile[] =
    "<dictionary>\n"
    " <ean13>\n"
    "  <vendor name=\"Acme\" code=\"4000001\">\n"
    "   <model name=\"A1\" code=\"123456;654321\"/>\n"
    "   <!-- a comment is passed over -->\n"
    "   <item name=\"A2\" code=\"xx111111\"/>\n"
    "  </vendor>\n"
    " </ean13>\n"
    " <rx>\n"
    "  <vendor name=\"Zeta\">\n"
    "   <model name=\"Z9\" code=\"Z9-\\d{4}\"/>\n"
    "   <model name=\"Z0\"/>\n"
    "  </vendor>\n"
    " </rx>\n"
    "</dictionary>\n";

struct DictionaryCase {
    const char* name;
    std::string text;    // the file's text; empty: no file
    bool builtIn;        // the dictionary holds the built-in content
    bool setAside;       // the file was moved aside and replaced
    const char* logged;  // a text the log holds
};

TEST(VendorsDictionary, FilesGoodAndBad) {
    std::string missingName = kOwnFile;
    // The 12 characters are the whole attribute with its trailing space, so the rest stays
    // well-formed XML and only the name is missing.
    missingName.replace(missingName.find("name=\"Acme\" "), 12, "");
    std::string badPattern = kOwnFile;
    // The unclosed parenthesis spoils the regular expression but not the XML, so the fault shows
    // only when the pattern is compiled.
    badPattern.replace(badPattern.find("Z9-\\d{4}"), 8, "Z9-(\\d{4}");
    std::string sevenDigits = kOwnFile;
    sevenDigits.replace(sevenDigits.find("123456;654321"), 13, "1234567");
    std::string codeThenLetter = kOwnFile;
    // The first code is valid and the second is not: one bad code in a list is enough to refuse
    // the whole file.
    codeThenLetter.replace(codeThenLetter.find("123456;654321"), 13, "123456;A");
    // Two kinds of bad file are told apart. Text that is not well-formed or not UTF-8 is moved
    // aside and replaced, while well-formed text with refused content stays where it is. The
    // built-in content is used for both, and also when there is no file.
    const std::vector<DictionaryCase> cases = {
        {"missing", "", true, false, "failed to load vendors dictionary file"},
        {"own", kOwnFile, false, false, "vendors dictionary file:"},
        {"vendor without name", missingName, true, false,
         "failed to parse vendors dictionary: can't find attribute <vendor>.name;"},
        {"pattern that does not compile", badPattern, true, false,
         "invalid value of attribute <model>.code for model Z9"},
        {"seven digits", sevenDigits, true, false,
         "invalid value of attribute <model>.code for model A1;"},
        {"code then letter", codeThenLetter, true, false, "for model A1;"},
        {"not well-formed", "<dictionary><ean13>", true, true, "failed to load"},
        {"not UTF-8", "<dictionary name=\"\xff\"/>", true, true, "failed to load"},
        {"no parts", "<dictionary/>", true, false,
         "can't find element <ean13>;can't find element <rx>;"},
        // Well-formed without any element: the reader gives no root to start from.
        {"declaration only", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>", true, false,
         "can't find root element <dictionary>"},
        {"comment only", "<!-- vendors -->\n", true, false,
         "can't find root element <dictionary>"},
    };
    for (const DictionaryCase& c : cases) {
        // A fresh folder for each case keeps a file moved aside or written by one case from being
        // seen by the next.
        TestSandbox sandbox("vendors");
        const fs::path file = sandbox.Path() / "vendors_dictionary.xml";
        if (!c.text.empty()) std::ofstream(file, std::ios::binary) << c.text;
        TextLog log;
        // The constructor does all the work under test: it reads the file, falls back to the
        // built-in content, moves a bad file aside and writes a new one.
        const bc_vendors_dictionary dictionary(file, &log);
        const auto vendors = dictionary.GetVendors();
        if (c.builtIn) {
            EXPECT_EQ(vendors, (std::vector<std::string>{"KELM", "Torvex"})) << c.name;
        } else {
            // Neither built-in vendor appears, so a good file replaces the built-in content and is
            // not merged with it.
            EXPECT_EQ(vendors, (std::vector<std::string>{"Acme", "Zeta"})) << c.name;
        }
        EXPECT_TRUE(log.Contains(c.logged)) << c.name;
        const fs::path aside = sandbox.Path() / "vendors_dictionary.xml.bad";
        EXPECT_EQ(fs::exists(aside), c.setAside) << c.name;
        if (c.setAside) {
            // The copy kept aside must hold the original bytes, so that the user's edits are not
            // lost.
            EXPECT_EQ(ReadAll(aside), c.text) << c.name;
        }
        // In these two cases the path ends up holding the built-in text, either because nothing
        // was there or because the bad file was moved away.
        if (c.text.empty() || c.setAside) {
            EXPECT_EQ(ReadAll(file), Zuv::BuiltInDictionaryText()) << c.name;
        } else {
            EXPECT_EQ(ReadAll(file), c.text) << c.name;  // a readable file is never rewritten
        }
    }
}

TEST(VendorsDictionary, ItemCodesAndLookUps) {
    TestSandbox sandbox("vendors");
    const fs::path file = sandbox.Path() / "vendors_dictionary.xml";
    std::ofstream(file) << kOwnFile;
    const bc_vendors_dictionary dictionary(file, nullptr);
    // The sizes are asserted, not just expected, because the indexing below would run past the end
    // of an empty list.
    ASSERT_EQ(dictionary.Tables().ean.size(), 1u);
    const auto& models = dictionary.Tables().ean[0].models;
    ASSERT_EQ(models.size(), 2u);
    EXPECT_EQ(models[0].codes, (std::vector<std::string>{"123456", "654321"}));
    // The leading xx is dropped and the six digits are kept. This model comes from an item
    // element, which is read just like a model element.
    EXPECT_EQ(models[1].codes, (std::vector<std::string>{"111111"}));

    // Names come in file order, the ean13 part before the rx part. Z0 is listed although it has no
    // code.
    EXPECT_EQ(dictionary.GetModels(), (std::vector<std::string>{"A1", "A2", "Z9", "Z0"}));
    EXPECT_EQ(dictionary.GetVendorModels("Zeta"), (std::vector<std::string>{"Z9", "Z0"}));
    // Vendor names are compared with case, and an unknown one gives an empty list.
    EXPECT_TRUE(dictionary.GetVendorModels("zeta").empty());
    EXPECT_EQ(dictionary.GetModelVendor("A2"), "Acme");
    EXPECT_EQ(dictionary.GetModelVendor("Z0"), "Zeta");
    EXPECT_EQ(dictionary.GetModelVendor("Q"), "");

    struct Identified {
        const char* code;
        const char* vendor;
        const char* model;
    };
    // An EAN code splits into seven characters for the vendor and six for the model: 4000001 is
    // Acme, and 654321 is the second code of A1.
    const Identified cases[] = {
        {"4000001654321", "Acme", "A1"},
        {"40000016543219", "Acme", "A1"},  // past the 13th character: ignored
        {"4000001999999", "Acme", ""},     // known prefix: final, no patterns tried
        {"400000165432", "", ""},          // 12 characters: no EAN look-up
        {"serial Z9-1234", "Zeta", "Z9"},  // searched, not matched whole
        {"", "", ""},
    };
    for (const Identified& c : cases) {
        // The outputs start with old text to prove that Identify clears them when nothing matches.
        std::string vendor = "stale", model = "stale";
        dictionary.Identify(c.code, vendor, model);
        EXPECT_EQ(vendor, c.vendor) << c.code;
        EXPECT_EQ(model, c.model) << c.code;
    }
}

TEST(VendorsDictionary, BuiltInContent) {
    TestSandbox sandbox("vendors");
    const bc_vendors_dictionary dictionary(sandbox.Path() / "vendors_dictionary.xml", nullptr);
    EXPECT_EQ(dictionary.GetVendorModels("Torvex"),
              (std::vector<std::string>{"Torvex100", "Torvex150", "Torvex175", "Torvex175F"}));
    EXPECT_EQ(dictionary.GetVendorModels("KELM").size(), 12u);
    std::string vendor, model;
    // Eight characters are too few for an EAN look-up, so the answer comes from the patterns.
    dictionary.Identify("1P123A45", vendor, model);
    EXPECT_EQ(vendor, "Torvex");
    EXPECT_EQ(model, "Torvex100");
    dictionary.Identify("XX2P123B9", vendor, model);
    EXPECT_EQ(model, "Torvex150");
    // Here the EAN path is taken: 1487260 names the vendor, 615010 the model, and the 14th
    // character, 8, is left out.
    dictionary.Identify("14872606150108", vendor, model);
    EXPECT_EQ(vendor, "KELM");
    EXPECT_EQ(model, "V615K1");

    // The built-in text reads back as the start-up tables.
    Zuv::vendor_tables fromText;
    std::string errors;
    // The text is parsed on its own, without a file or a dictionary object, and the result is then
    // held against the tables of the dictionary built above. Stopping on failure keeps the loops
    // below away from tables that were not filled.
    ASSERT_EQ(Zuv::ParseDictionaryText(Zuv::BuiltInDictionaryText(), fromText, errors),
              Zuv::dictionary_reading::read);
    EXPECT_EQ(errors, "");
    ASSERT_EQ(fromText.ean.size(), 1u);
    int twoCodes = 0;
    // The comparison adds 1 for each model with exactly two codes and 0 for the others.
    for (const auto& m : fromText.ean[0].models) twoCodes += m.codes.size() == 2;
    EXPECT_EQ(fromText.ean[0].models.size(), 12u);
    EXPECT_EQ(twoCodes, 3);
    // Models are compared by position, so their order has to agree as well as their names and
    // codes.
    for (size_t i = 0; i < fromText.ean[0].models.size(); ++i) {
        EXPECT_EQ(fromText.ean[0].models[i].name, dictionary.Tables().ean[0].models[i].name);
        EXPECT_EQ(fromText.ean[0].models[i].codes, dictionary.Tables().ean[0].models[i].codes);
    }
}

}  // namespace
