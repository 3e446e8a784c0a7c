// placeholder
#include <gtest/gtest.h>
TEST(ToolRecordsTest, Placeholder) {}
