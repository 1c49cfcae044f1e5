// The barcode vendor dictionary: turns a scanned product code into a vendor
// and a model name, and lists the vendors and models the other-devices dialog
// offers. EAN-13 codes are known by their company prefix and item codes;
// other makes by regular expressions found anywhere in the code. The content
// comes from "vendors_dictionary.xml" in the data folder's "config", with
// built-in content behind it whenever the file is missing or unusable.
#pragma once

#include <QRegularExpression>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Logger.h"

namespace Zuv {

struct ean_model {
    std::string name;
    std::vector<std::string> codes;  // 6-character item codes
};

struct ean_vendor {
    std::string name;
    std::string code;  // 7-digit company prefix
    std::vector<ean_model> models;
};

struct rx_model {
    std::string name;
    std::string pattern;                      // as written; empty when the model has none
    std::optional<QRegularExpression> regex;  // compiled; none for an empty pattern
};

struct rx_vendor {
    std::string name;
    std::vector<rx_model> models;
};

struct vendor_tables {
    std::vector<ean_vendor> ean;
    std::vector<rx_vendor> rx;
};

// The built-in dictionary as the file's text.
const std::string& BuiltInDictionaryText();

// What became of a dictionary text.
enum class dictionary_reading {
    not_xml,  // not well-formed XML (or not UTF-8): nothing changed
    no_root,  // well-formed but without any element (a declaration or comments only): nothing changed
    read,     // both parts replaced; the faults of the content are in `errors`
};

// Reads a dictionary file's text into `tables` (replaced part by part). The
// faults of the content are added to `errors`, one text each ending in ";";
// an empty `errors` after `read` means the whole text was good.
dictionary_reading ParseDictionaryText(const std::string& text, vendor_tables& tables,
                                       std::string& errors);

class bc_vendors_dictionary {
public:
    // The largest file taken; a longer one counts as unusable.
    static constexpr std::size_t kMaxFileBytes = 1u << 20;

    // Never fails: every fault is logged (when a log sink is given) and the
    // built-in content is used. A file that cannot be read as XML is moved
    // aside to "<name>.bad" before the built-in text is written in its place.
    bc_vendors_dictionary(const std::filesystem::path& file, ZR480::Greyfin::ILogClient* log);

    std::vector<std::string> GetVendors() const;
    std::vector<std::string> GetModels() const;
    std::vector<std::string> GetVendorModels(const std::string& vendor) const;
    std::string GetModelVendor(const std::string& model) const;
    // EAN-13 first (codes of 13 characters or more); a known company prefix
    // is final even without a model. Then the patterns, searched in order.
    void Identify(const std::string& code, std::string& vendor, std::string& model) const;

    const vendor_tables& Tables() const { return tables_; }

private:
    void UseBuiltInText();
    void Log(bool warning, const std::string& message) const;

    vendor_tables tables_;
    ZR480::Greyfin::ILogClient* log_;
};

}  // namespace Zuv
