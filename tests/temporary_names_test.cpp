/*
 * Checks that make_temporary_name and is_temporary_name agree on one form, so that a name made by
 * the first is recognised by the second, and that near misses are refused.
 */
#include "temporary_names.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(TemporaryNames, AreHiddenEndInTmpAndAreNoMeasurementFiles)
{
    std::set<std::string> made;
    for (unsigned long seed = 0; seed < 50; ++seed) {
        char name[TEMPORARY_NAME_SIZE];
        make_temporary_name(name, seed);
        EXPECT_TRUE(is_temporary_name(name)) << name;
        const std::string text(name);
        EXPECT_EQ(text.front(), '.');
        EXPECT_EQ(text.substr(text.size() - 4), ".tmp");
        // The set drops repeats, so 50 names are left only if no two seeds gave the same one.
        made.insert(text);
    }
    EXPECT_EQ(made.size(), 50u) << "each name is new";
}

// Only names of exactly the form are removed as a killed run's leftovers.
TEST(TemporaryNames, OthersAreNeverTakenForOne)
{
    // The accepted form has six letters or digits before .tmp: four, seven or an underscore among
    // them are refused.
    for (const char* name :
         {".measconv-a1B2c3.tmp2", ".measconv-a1B2.tmp", "measconv-a1B2c3.tmp", ".measconv-a1B2c3d.tmp",
          ".measconv-a1B_c3.tmp", ".measconv-a1B2c3.TMP", ".measconv-a1B2c3.lvm", "run1.dat", ""})
        EXPECT_FALSE(is_temporary_name(name)) << name;
    EXPECT_TRUE(is_temporary_name(".measconv-a1B2c3.tmp"));
}

} // namespace
