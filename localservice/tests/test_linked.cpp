// A host that links the library at build time: CommProcess and its socket exist before the test main
// creates the Qt application, so the socket has to be made again when the host connects.
#include "svclink.h"
#include "svclinktest.h"

#include <gtest/gtest.h>

using namespace svclinktest;

namespace {

int g_notices = 0;

void onPerm(_KLS_RMS_PREMISSION_MSG* m)
{
    ++g_notices;
    KLS_ReleaseBuffer(m, KLS_BUFFER_PERMISSION_MSG);
}

TEST(LinkedHostTest, NoticesArriveAfterConnect)
{
    UdpEndpoint service(44421);
    ASSERT_TRUE(service.isBound());
    KLS_SetUpdatePermCallbacks(onPerm);
    ASSERT_EQ(KLS_ConnectLocalService(0), 0);
    ASSERT_TRUE(service.sendTo(R"({"Type":1100,"Docid":"d"})", 55555));
    EXPECT_TRUE(waitUntil([] { return g_notices == 1; }));
    EXPECT_EQ(KLS_SubscribeUserid(true, "u", "/p"), 0);
    EXPECT_TRUE(service.waitForCount(5));
    EXPECT_EQ(service.received()[0].senderPort, 55555);
    KLS_SetUpdatePermCallbacks(nullptr);
    KLS_DisConnectLocalService();
}

} // namespace
