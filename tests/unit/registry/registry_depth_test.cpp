// A subtree far deeper than any file may load (built directly, as a host
// bug could) is marked deleted and freed without recursion.
#include <gtest/gtest.h>

#include "ce/src/registry_hive.h"

namespace {

using ce::detail::RegKeyNode;
using ce::detail::RegKeyPtr;

TEST(RegistryDepth, AVeryDeepSubtreeIsMarkedAndFreedIteratively)
{
    const int kLevels = 300000;  // overflowed the stack when both recursed
    auto root = std::make_shared<RegKeyNode>();
    RegKeyNode* node = root.get();
    for (int i = 0; i < kLevels; ++i) {
        auto child = std::make_shared<RegKeyNode>();
        RegKeyNode* next = child.get();
        node->subkeys[u"K"] = std::move(child);
        node = next;
    }
    RegKeyPtr kept = root->subkeys[u"K"]->subkeys[u"K"];  // as an open handle holds it
    ce::detail::MarkDeleted(*root);
    EXPECT_TRUE(node->bDeleted);
    root.reset();
    EXPECT_TRUE(kept->bDeleted);
    EXPECT_EQ(kept->subkeys.size(), 1u) << "a node still held elsewhere keeps its subkeys";
    kept.reset();
}

}  // namespace
