// Property trees from outside text: the reader's flags apply, and a text the
// check refuses never reaches the reader, which descends once per level.
#include "foundation/XmlTree.h"

#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <string>

#include "foundation/XmlTextCheck.h"
#include "foundation/testing/NestedXml.h"

namespace {

namespace pt = boost::property_tree;
using ZR480::Utilities::kMaxXmlNesting;
using ZR480::Utilities::ReadXmlTree;

using ZR480::Utilities::testing::NestedXml;

TEST(ReadXmlTree, ReadsWithTheReadersFlags) {
    pt::ptree tree;
    ReadXmlTree("<r><!-- c --><v> x </v></r>", tree, pt::xml_parser::no_comments);
    EXPECT_EQ(tree.get<std::string>("r.v"), " x ");
    EXPECT_FALSE(tree.get_child("r").get_child_optional("<xmlcomment>"));
}

TEST(ReadXmlTree, ReadsUpToTheNestingLimitAndRefusesDeeperOrUncheckedTexts) {
    pt::ptree tree;
    ReadXmlTree(NestedXml(kMaxXmlNesting), tree);
    EXPECT_EQ(tree.size(), 1u);
    for (const std::string& text : {NestedXml(kMaxXmlNesting + 1), NestedXml(40000),
                                    std::string("<r>\xE6</r>"), std::string("<r><c></r>")}) {
        pt::ptree refused;
        EXPECT_THROW(ReadXmlTree(text, refused), pt::xml_parser_error) << text.substr(0, 20);
        EXPECT_TRUE(refused.empty());
    }
}

}  // namespace
