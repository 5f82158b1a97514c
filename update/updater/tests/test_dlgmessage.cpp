// The message dialog under the offscreen platform, driven as a user would: the widgets as
// built, and m_accepted after OK, Cancel, Escape and the close button.
#include <gtest/gtest.h>

#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <functional>

#include "dlgmessage.h"
#include "ui_dlgmessage.h"
#include "updatecheck_support.h"

namespace {

// Opens the message dialog, works its real buttons and reads the outcome from m_accepted. buttonOf
// looks the button box up by object name and gives null when the box or the asked button is
// absent. Tests of the layout and texts never show the dialog. Tests of an outcome create a
// ModalAction first, because exec() blocks until the dialog closes. The return code of exec() is
// Rejected even after OK, so m_accepted alone tells the outcomes apart.
QPushButton* buttonOf(QWidget* dialog, QDialogButtonBox::StandardButton which)
{
    auto* box = dialog->findChild<QDialogButtonBox*>("buttonBox");
    return box ? box->button(which) : nullptr;
}

TEST(DlgMessage, BuildsTheDialog)
{
    DlgMessage dlg;
    EXPECT_EQ(dlg.objectName(), "DlgMessage");
    EXPECT_EQ(dlg.size(), QSize(404, 139));
    EXPECT_EQ(dlg.minimumSize(), QSize(404, 139));
    EXPECT_EQ(dlg.maximumSize(), QSize(404, 139));
    EXPECT_EQ(dlg.windowTitle(), "Kelvra Updater");
    EXPECT_FALSE(dlg.windowIcon().isNull());
    // Qt adds the title and system menu hints that a close button needs.
    EXPECT_TRUE(dlg.windowFlags() & Qt::WindowCloseButtonHint);
    // The three hints form one mask, so a single one of them being set fails the check.
    EXPECT_FALSE(dlg.windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint |
                                      Qt::WindowContextHelpButtonHint));
    EXPECT_FALSE(dlg.m_accepted);

    // Fatal on null, since the checks below read through ui.
    ASSERT_NE(dlg.ui, nullptr);
    EXPECT_EQ(dlg.ui->label->text(), "Tips");
    EXPECT_TRUE(dlg.ui->label->wordWrap());
    EXPECT_EQ(dlg.ui->label->alignment(), Qt::AlignTop);
    EXPECT_EQ(dlg.ui->buttonBox->standardButtons(), QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    EXPECT_EQ(dlg.ui->verticalLayout->indexOf(dlg.ui->label), 0);
    EXPECT_EQ(dlg.ui->horizontalLayout->indexOf(dlg.ui->buttonBox), 1) << "the spacer comes first";
}

TEST(DlgMessage, SetInformationSetsTheLabel)
{
    DlgMessage dlg;
    dlg.setInformation("Kelvra Reader is already up to date.");
    EXPECT_EQ(dlg.ui->label->text(), "Kelvra Reader is already up to date.");
}

TEST(DlgMessage, OkTextSurvivesOkOnly)
{
    DlgMessage dlg;
    dlg.setStandardButtonsOk();
    EXPECT_EQ(dlg.ui->buttonBox->standardButtons(), QDialogButtonBox::Ok);
    // The text is set after the box is cut down to OK: QDialogButtonBox makes new buttons when its
    // standard set is replaced, so a text given before that could go with the old button.
    dlg.setOkButtonText("Install");
    ASSERT_NE(buttonOf(&dlg, QDialogButtonBox::Ok), nullptr);
    EXPECT_EQ(buttonOf(&dlg, QDialogButtonBox::Ok)->text(), "Install");
    EXPECT_EQ(dlg.ui->buttonBox->buttons().size(), 1);
}

struct UserCase
{
    const char* name;
    std::function<void(QWidget*)> act;
    bool accepted;
};

TEST(DlgMessage, OutcomeOfWhatTheUserDoes)
{
    const UserCase cases[] = {
        {"OK pressed",
         [](QWidget* w) { QTest::mouseClick(buttonOf(w, QDialogButtonBox::Ok), Qt::LeftButton); }, true},
        {"Cancel pressed",
         [](QWidget* w) { QTest::mouseClick(buttonOf(w, QDialogButtonBox::Cancel), Qt::LeftButton); }, false},
        {"Escape pressed", [](QWidget* w) { QTest::keyClick(w, Qt::Key_Escape); }, false},
        {"closed by the window's close button", [](QWidget* w) { w->close(); }, false},
    };
    for (const UserCase& c : cases) {
        // A new dialog for each case, so that m_accepted left true by the OK case cannot reach the
        // Cancel case.
        DlgMessage dlg;
        dlg.setInformation(c.name);
        checktest::ModalAction user("DlgMessage", c.act);
        const int rc = dlg.exec();
        EXPECT_TRUE(user.done()) << c.name;
        EXPECT_EQ(rc, QDialog::Rejected) << c.name << ": every way out goes through reject()";
        EXPECT_EQ(dlg.m_accepted, c.accepted) << c.name;
    }
}

TEST(DlgMessage, RenamedOkStillAccepts)
{
    DlgMessage dlg;
    dlg.setOkButtonText("Install");
    checktest::ModalAction user("DlgMessage", [](QWidget* w) {
        QPushButton* ok = buttonOf(w, QDialogButtonBox::Ok);
        // A failed ASSERT leaves only this lambda, before the null pointer is used.
        ASSERT_NE(ok, nullptr);
        // Read while the dialog runs, so the new text is known to be on the button that is clicked
        // next.
        EXPECT_EQ(ok->text(), "Install");
        QTest::mouseClick(ok, Qt::LeftButton);
    });
    dlg.exec();
    EXPECT_TRUE(dlg.m_accepted);
}

} // namespace
