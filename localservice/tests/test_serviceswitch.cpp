/*
 * Checks the process-wide CServiceSwitch object: mode 1 selects port 44420, the other modes tried
 * here select 44421, and the names are fixed. The object keeps its port between calls, and until
 * SetPort runs the port is empty. The fixture therefore destroys it before and after each test, so
 * that no port leaks into the next one.
 */
#include "serviceswitch.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

class ServiceSwitchTest : public ::testing::Test
{
protected:
    void SetUp() override { CServiceSwitch::SwitchDestroy(); }
    void TearDown() override { CServiceSwitch::SwitchDestroy(); }
};

TEST_F(ServiceSwitchTest, PortFollowsMode)
{
    struct Case
    {
        const char* name;
        int mode;
        const char* port;
    } cases[] = {
        {"mode_1", 1, "44420"},        {"mode_0", 0, "44421"},         {"mode_2", 2, "44421"},
        {"mode_minus_5", -5, "44421"}, {"mode_max", INT_MAX, "44421"},
    };
    // The cases share one instance, so mode 0 coming right after mode 1 also shows that an earlier
    // 44420 is replaced.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CServiceSwitch::GetInstance()->SetPort(c.mode);
        EXPECT_EQ(CServiceSwitch::GetInstance()->GetPort(), QString::fromLatin1(c.port));
    }
}

TEST_F(ServiceSwitchTest, PortEmptyBeforeSetPort)
{
    EXPECT_TRUE(CServiceSwitch::GetInstance()->GetPort().isEmpty());
}

TEST_F(ServiceSwitchTest, FixedNames)
{
    CServiceSwitch* s = CServiceSwitch::GetInstance();
    EXPECT_EQ(s->GetServiceName(), QStringLiteral("KelvraPageletService"));
    EXPECT_EQ(s->GetServiceDisplayName(), QStringLiteral("Kelvra Pagelet Service"));
    EXPECT_TRUE(s->GetServiceDesc().isEmpty());
    EXPECT_EQ(CServiceSwitch::GetProductName(), QStringLiteral("Pagelet"));
}

TEST_F(ServiceSwitchTest, SingletonUntilDestroyed)
{
    CServiceSwitch* first = CServiceSwitch::GetInstance();
    EXPECT_EQ(CServiceSwitch::GetInstance(), first);
    first->SetPort(1);
    CServiceSwitch::SwitchDestroy();
    // This second call runs with no instance left and has to be harmless.
    CServiceSwitch::SwitchDestroy();
    CServiceSwitch* fresh = CServiceSwitch::GetInstance();
    ASSERT_NE(fresh, nullptr);
    // The new object may land on the old address, so an empty port, not a different pointer,
    // proves that it is new.
    EXPECT_TRUE(fresh->GetPort().isEmpty());
    EXPECT_EQ(fresh->GetServiceName(), QStringLiteral("KelvraPageletService"));
}

} // namespace
