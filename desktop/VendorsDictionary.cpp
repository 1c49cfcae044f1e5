/*
 * Turns a barcode into a vendor and model name using two in-memory tables, one of numeric prefixes
 * with item codes and one of regular expressions. The constructor starts from compiled-in content,
 * then reads the XML file; ParseDictionaryText hands each half of it to its own parser, and the
 * result is adopted only when no fault was collected. Well-formed but faulty text stays on disk
 * while the built-in content is used; a file that cannot be read as XML is moved aside and written
 * anew. After construction the lookups only read the tables, the numeric one before the patterns.
 */
#include "desktop/VendorsDictionary.h"

#include <tinyxml.h>

#include <QString>
#include <fstream>
#include <system_error>

#include "foundation/FileUtils.h"
#include "foundation/Logger.h"
#include "foundation/XmlDocument.h"

namespace Zuv {

namespace {

constexpr unsigned kLogLevel = 89;
constexpr const char* kConstructor = "Zuv::bc_vendors_dictionary::bc_vendors_dictionary() - ";

// Holds the same vendors, models and codes as StartUpTables, so a change to one needs the same
// change in the other. The patterns here carry an outer group that the start-up ones lack;
// Identify only asks whether there is a match, so both forms name the same models.
const char kBuiltInText[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<dictionary>\n"
    "\t<ean13>\n"
    "\t\t<vendor name=\"KELM\" code=\"1487260\">\n"
    "\t\t\t<model name=\"V615K1\" code=\"615010\" />\n"
    "\t\t\t<model name=\"V615K2\" code=\"615020\" />\n"
    "\t\t\t<model name=\"V615K3\" code=\"615030;615031\" />\n"
    "\t\t\t<model name=\"V620\" code=\"620000\" />\n"
    "\t\t\t<model name=\"V620K1\" code=\"620010\" />\n"
    "\t\t\t<model name=\"V640\" code=\"640000;640001\" />\n"
    "\t\t\t<model name=\"V650\" code=\"650000\" />\n"
    "\t\t\t<model name=\"V700\" code=\"700000\" />\n"
    "\t\t\t<model name=\"V710\" code=\"710000;710001\" />\n"
    "\t\t\t<model name=\"V720\" code=\"720000\" />\n"
    "\t\t\t<model name=\"V800\" code=\"800000\" />\n"
    "\t\t\t<model name=\"V810\" code=\"810000\" />\n"
    "\t\t</vendor>\n"
    "\t</ean13>\n"
    "\t<rx>\n"
    "\t\t<vendor name=\"Torvex\">\n"
    "\t\t\t<model name=\"Torvex100\" code=\"(1P\\d{3}\\w{1}\\d+)\" />\n"
    "\t\t\t<model name=\"Torvex150\" code=\"(2P\\d{3}\\w{1}\\d+)\" />\n"
    "\t\t\t<model name=\"Torvex175\" code=\"(EC\\d{3}\\w{1}\\d+)\" />\n"
    "\t\t\t<model name=\"Torvex175F\" code=\"(NF\\d{3}\\w{1}\\d+)\" />\n"
    "\t\t</vendor>\n"
    "\t</rx>\n"
    "</dictionary>\n";

rx_model PatternModel(const char* name, const char* pattern) {
    return {name, pattern, QRegularExpression(QString::fromUtf8(pattern))};
}

// The start-up tables: the built-in content, ready before any file is read.
vendor_tables StartUpTables() {
    vendor_tables tables;
    // An aggregate in field order: name, company prefix, then models, each with its list of item
    // codes. A model with two codes lists them separately here, where the XML text joins them with
    // ";".
    tables.ean.push_back({"KELM",
                          "1487260",
                          {{"V615K1", {"615010"}},
                           {"V615K2", {"615020"}},
                           {"V615K3", {"615030", "615031"}},
                           {"V620", {"620000"}},
                           {"V620K1", {"620010"}},
                           {"V640", {"640000", "640001"}},
                           {"V650", {"650000"}},
                           {"V700", {"700000"}},
                           {"V710", {"710000", "710001"}},
                           {"V720", {"720000"}},
                           {"V800", {"800000"}},
                           {"V810", {"810000"}}}});
    tables.rx.push_back({"Torvex",
                         {PatternModel("Torvex100", "1P\\d{3}\\w{1}\\d+"),
                          PatternModel("Torvex150", "2P\\d{3}\\w{1}\\d+"),
                          PatternModel("Torvex175", "EC\\d{3}\\w{1}\\d+"),
                          PatternModel("Torvex175F", "NF\\d{3}\\w{1}\\d+")}});
    return tables;
}

// Item codes of a model's "code": six digits, optionally followed by ";",
// searched from the end of the previous match; anything before a match is
// passed over. False when a search finds nothing before the end.
bool ParseItemCodes(const std::string& text, std::vector<std::string>& codes) {
    // Static, so the expression is compiled once and shared by later calls. The ";" is optional:
    // "615030;615031" gives a match ending at 7 and one ending at 13, and "615030615031" gives the
    // same two codes.
    static const QRegularExpression kItemCode(QStringLiteral("(\\d{6});?"));
    const QString subject = QString::fromUtf8(text);
    qsizetype from = 0;
    // An empty text skips the loop and is a success with no codes.
    while (from < subject.size()) {
        const QRegularExpressionMatch match = kItemCode.match(subject, from);
        // Codes found earlier stay in the list: "615010x" adds 615010, then fails on the "x". The
        // caller drops the whole model in that case.
        if (!match.hasMatch()) return false;
        codes.push_back(match.captured(1).toStdString());
        // Moves past the whole match, with its ";" if there is one. A match is at least six
        // characters long, so the position grows each time and the loop ends.
        from = match.capturedEnd(0);
    }
    return true;
}

// Reads the name of a vendor or model element; false (error added) when it is missing or empty.
bool ReadName(const TiXmlElement* element, const char* what, std::string& name,
              std::string& errors) {
    // Attribute gives null for a missing attribute and an empty string for name="", so the two
    // faults get separate messages. The output name is left alone on failure.
    const char* value = element->Attribute("name");
    if (!value) {
        errors += std::string("can't find attribute <") + what + ">.name;";
        return false;
    }
    if (!*value) {
        errors += std::string("invalid value of attribute <") + what + ">.name;";
        return false;
    }
    name = value;
    return true;
}

// A missing attribute and an empty one both come back as an empty string, since a std::string must
// not be built from null.
std::string CodeOf(const TiXmlElement* element) {
    const char* code = element->Attribute("code");
    return code ? code : "";
}

// Stops at the first fault within a vendor and returns the vendors completed before it. The result
// alone does not show that it was cut short, so the caller has to look at the error text.
std::vector<ean_vendor> ParseEanPart(const TiXmlElement* part, std::string& errors) {
    std::vector<ean_vendor> vendors;
    if (!part) {
        errors += "can't find element <ean13>;";
        return vendors;
    }
    const TiXmlElement* element = part->FirstChildElement("vendor");
    if (!element) errors += "can't find element <vendor>;";
    // The tag name picks only the starting element; each later sibling element is read as a vendor
    // too. When no vendor was found the loop body does not run and the empty list goes back with
    // its error.
    for (; element; element = element->NextSiblingElement()) {
        ean_vendor vendor;
        if (!ReadName(element, "vendor", vendor.name, errors)) return vendors;
        // A missing prefix is not reported. Identify compares against exactly seven characters, so
        // a vendor whose code has another length is listed but not recognised.
        vendor.code = CodeOf(element);
        const TiXmlElement* item = element->FirstChildElement("model");
        if (!item) {
            errors += "can't find element <model> for vendor " + vendor.name + ";";
            return vendors;
        }
        for (; item; item = item->NextSiblingElement()) {
            ean_model model;
            if (!ReadName(item, "model", model.name, errors)) return vendors;
            // A model without a code attribute is accepted with no item codes: it appears in the
            // model lists, but Identify cannot return it.
            if (item->Attribute("code") && !ParseItemCodes(CodeOf(item), model.codes)) {
                errors += "invalid value of attribute <model>.code for model " + model.name + ";";
                return vendors;
            }
            vendor.models.push_back(std::move(model));
        }
        // Added only once its models have been read, so a fault halfway through a vendor leaves no
        // partial entry.
        vendors.push_back(std::move(vendor));
    }
    return vendors;
}

// Follows the same stop-at-first-fault rule as ParseEanPart. Vendors here have no prefix, and the
// code attribute of a model is a regular expression.
std::vector<rx_vendor> ParseRxPart(const TiXmlElement* part, std::string& errors) {
    std::vector<rx_vendor> vendors;
    if (!part) {
        errors += "can't find element <rx>;";
        return vendors;
    }
    const TiXmlElement* element = part->FirstChildElement("vendor");
    if (!element) errors += "can't find element <vendor>;";
    for (; element; element = element->NextSiblingElement()) {
        rx_vendor vendor;
        if (!ReadName(element, "vendor", vendor.name, errors)) return vendors;
        const TiXmlElement* item = element->FirstChildElement("model");
        if (!item) {
            errors += "can't find element <model> for vendor " + vendor.name + ";";
            return vendors;
        }
        for (; item; item = item->NextSiblingElement()) {
            rx_model model;
            if (!ReadName(item, "model", model.name, errors)) return vendors;
            model.pattern = CodeOf(item);
            // An empty pattern would match any code, so such a model is left without an expression
            // and Identify passes over it.
            if (!model.pattern.empty()) {
                // A pattern that does not compile is a fault of the file like any other.
                model.regex.emplace(QString::fromUtf8(model.pattern));
                if (!model.regex->isValid()) {
                    errors += "invalid value of attribute <model>.code for model " + model.name +
                              " (" + model.regex->errorString().toStdString() + ");";
                    return vendors;
                }
            }
            vendor.models.push_back(std::move(model));
        }
        vendors.push_back(std::move(vendor));
    }
    return vendors;
}

}  // namespace

const std::string& BuiltInDictionaryText() {
    static const std::string text = kBuiltInText;
    return text;
}

// Both early returns come before the tables are touched. After them both halves are parsed even if
// the first one has faults, so a single error text can report on both. Errors are appended, not
// cleared, so the caller passes in an empty string.
dictionary_reading ParseDictionaryText(const std::string& text, vendor_tables& tables,
                                       std::string& errors) {
    TiXmlDocument document;
    if (!ZR480::Utilities::ParseXmlDocument(document, text)) return dictionary_reading::not_xml;
    // The reader takes a text of only a declaration or comments as a document.
    const TiXmlElement* root = document.RootElement();
    if (!root) return dictionary_reading::no_root;
    tables.ean = ParseEanPart(root->FirstChildElement("ean13"), errors);
    tables.rx = ParseRxPart(root->FirstChildElement("rx"), errors);
    return dictionary_reading::read;
}

bc_vendors_dictionary::bc_vendors_dictionary(const std::filesystem::path& file,
                                             ZR480::Greyfin::ILogClient* log)
    : tables_(StartUpTables()), log_(log) {
    std::vector<unsigned char> bytes;
    bool tooLarge = false;
    const bool read = ZR480::Utilities::ReadFileBytes(file, bytes, kMaxFileBytes, tooLarge);
    const std::string text(bytes.begin(), bytes.end());
    vendor_tables fromFile;
    std::string errors;
    // A failed read is treated like malformed XML, which sends it down the path that sets the file
    // aside and writes a new one.
    const dictionary_reading reading =
        read ? ParseDictionaryText(text, fromFile, errors) : dictionary_reading::not_xml;
    if (reading != dictionary_reading::not_xml) {
        Log(false, std::string(kConstructor) + "vendors dictionary file:\r\n" + text);
        if (reading == dictionary_reading::no_root) {
            Log(true, std::string(kConstructor) + "can't find root element <dictionary>");
            UseBuiltInText();
        } else if (errors.empty()) {
            // All or nothing: one bad model in the file means none of its content is used.
            tables_ = std::move(fromFile);
        } else {
            Log(true, std::string(kConstructor) + "failed to parse vendors dictionary: " + errors);
            UseBuiltInText();
        }
        // The file parsed as XML, so it stays on disk as written even when its content was
        // refused, and can be corrected there.
        return;
    }
    // From here on the tables still hold the start-up content, so only the file has to be dealt
    // with.
    Log(true,
        std::string(kConstructor) + "failed to load vendors dictionary file: " + file.string());
    // The user's file is kept aside rather than lost under the built-in text.
    std::error_code error;
    // A file that does not exist gives false with no error, which leads straight to writing a new
    // one. If the check itself fails, the error stays set and stops the write below.
    if (std::filesystem::exists(file, error)) {
        std::filesystem::path aside = file;
        // Appends to the full name, giving "vendors_dictionary.xml.bad" and keeping the extension.
        // The rename replaces an earlier file of that name.
        aside += ".bad";
        std::filesystem::rename(file, aside, error);
        if (error)
            Log(true, std::string(kConstructor) +
                          "failed to move the unusable file aside: " + file.string());
    }
    // Opening with trunc would destroy a file that could not be moved, so an error from either
    // step ends here.
    if (error) return;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << BuiltInDictionaryText();
    // Stream errors persist, so this one test covers a failed open, write or flush.
    if (!out.flush())
        Log(true, std::string(kConstructor) + "failed to create file: " + file.string());
}

// Parsing replaces both parts of the tables. The text is a constant of this program, so its error
// list is not looked at.
void bc_vendors_dictionary::UseBuiltInText() {
    std::string ignored;
    ParseDictionaryText(BuiltInDictionaryText(), tables_, ignored);
}

void bc_vendors_dictionary::Log(bool warning, const std::string& message) const {
    if (!log_) return;
    if (warning) {
        // The message is passed as an argument rather than as the format, because it can hold the
        // file's whole text, where a percent sign would be read as a conversion.
        log_->Warning(kLogLevel, "%s", message.c_str());
    } else {
        log_->Trace(kLogLevel, "%s", message.c_str());
    }
}

// Names keep table order and are not merged: a vendor present in both tables is listed twice.
std::vector<std::string> bc_vendors_dictionary::GetVendors() const {
    std::vector<std::string> names;
    for (const auto& vendor : tables_.ean) names.push_back(vendor.name);
    for (const auto& vendor : tables_.rx) names.push_back(vendor.name);
    return names;
}

std::vector<std::string> bc_vendors_dictionary::GetModels() const {
    std::vector<std::string> names;
    for (const auto& vendor : tables_.ean)
        for (const auto& model : vendor.models) names.push_back(model.name);
    for (const auto& vendor : tables_.rx)
        for (const auto& model : vendor.models) names.push_back(model.name);
    return names;
}

std::vector<std::string> bc_vendors_dictionary::GetVendorModels(const std::string& vendor) const {
    std::vector<std::string> names;
    for (const auto& entry : tables_.ean) {
        if (entry.name != vendor) continue;
        for (const auto& model : entry.models) names.push_back(model.name);
        // Only the first entry with this name counts; a later one with the same name is not merged
        // in.
        break;
    }
    // A parsed vendor has at least one model, so an empty list means the name was not in the first
    // table. A vendor in both tables shows only its numeric models.
    if (!names.empty()) return names;
    for (const auto& entry : tables_.rx) {
        if (entry.name != vendor) continue;
        for (const auto& model : entry.models) names.push_back(model.name);
        break;
    }
    return names;
}

// The first model with this name wins, numeric table first; an unknown name gives an empty string.
std::string bc_vendors_dictionary::GetModelVendor(const std::string& model) const {
    for (const auto& vendor : tables_.ean)
        for (const auto& entry : vendor.models)
            if (entry.name == model) return vendor.name;
    for (const auto& vendor : tables_.rx)
        for (const auto& entry : vendor.models)
            if (entry.name == model) return vendor.name;
    return {};
}

void bc_vendors_dictionary::Identify(const std::string& code, std::string& vendor,
                                     std::string& model) const {
    // Cleared first, so an unknown code leaves both empty even when the caller reuses its strings.
    vendor.clear();
    model.clear();
    // "1487260615031" splits into prefix "1487260" and item "615031", which belongs to the model
    // listing that code. Characters after the thirteenth are ignored here; a shorter code goes
    // straight to the patterns.
    if (code.size() >= 13) {
        const std::string prefix = code.substr(0, 7);
        const std::string item = code.substr(7, 6);
        for (const auto& entry : tables_.ean) {
            if (entry.code != prefix) continue;
            vendor = entry.name;
            for (const auto& candidate : entry.models) {
                for (const auto& itemCode : candidate.codes) {
                    if (itemCode == item) {
                        model = candidate.name;
                        return;
                    }
                }
            }
            // The prefix is known but the item is not, as in "1487260999999": the vendor is
            // returned with an empty model and the patterns are not tried.
            return;
        }
    }
    // A search that runs past the engine's limits is no match.
    const QString subject = QString::fromUtf8(code);
    // The first match wins, so the order in the file decides between overlapping patterns. The
    // search is unanchored: "AB2P123C4" matches the second built-in pattern from its third
    // character on.
    for (const auto& entry : tables_.rx) {
        for (const auto& candidate : entry.models) {
            if (!candidate.regex) continue;
            if (candidate.regex->match(subject).hasMatch()) {
                vendor = entry.name;
                model = candidate.name;
                return;
            }
        }
    }
}

}  // namespace Zuv
