#include "Vantoril.h"
#include "fake_net.h"

#include <gtest/gtest.h>

class StreamTest : public ::testing::Test {
protected:
    void SetUp() override { fake::Reset(); }
};

TEST_F(StreamTest, SendOfZeroBytesMakesOneCall)
{
    EXPECT_EQ(QBL_Send(7, "", 0), 1);
    EXPECT_EQ(fake::net.log, (std::vector<std::string>{"send(7,0,0)"}));
}
