/*
 * Checks that the push database object is one shared instance which reports 0 from the loads tried
 * here, and that destroying it, even twice in a row, lets the next GetInstance() supply a working
 * one.
 */
#include "pushdb.h"

#include <gtest/gtest.h>

namespace {

TEST(PushDBTest, SingletonLoadsNothing)
{
    CPushDB* db = CPushDB::GetInstance();
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(CPushDB::GetInstance(), db);
    EXPECT_EQ(db->Load(QStringLiteral("/nonexistent/push.db")), 0);
    EXPECT_EQ(db->Load(QString()), 0);
    CPushDB::DBDestroy();
}

TEST(PushDBTest, DestroyThenGetGivesAFreshObject)
{
    CPushDB::GetInstance();
    CPushDB::DBDestroy();
    CPushDB::DBDestroy();
    CPushDB* db = CPushDB::GetInstance();
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(db->Load(QStringLiteral("anything")), 0);
    EXPECT_STREQ(db->metaObject()->className(), "CPushDB");
    CPushDB::DBDestroy();
}

} // namespace
