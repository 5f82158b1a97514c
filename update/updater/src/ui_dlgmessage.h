/*
 * Builds a small dialog with one text label above an OK/Cancel button box. setupUi creates the
 * widgets, has retranslateUi fill in the texts and last connects slots by name, so the pointers
 * are usable only after it has run.
 */
#pragma once
// Widgets of the updater's message dialog, built the way a designer form builds them.
#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QSpacerItem>
#include <QVBoxLayout>

class Ui_DlgMessage
{
public:
    QVBoxLayout* verticalLayout = nullptr;
    QLabel* label = nullptr;
    QHBoxLayout* horizontalLayout = nullptr;
    QSpacerItem* horizontalSpacer = nullptr;
    QDialogButtonBox* buttonBox = nullptr;

    void setupUi(QDialog* DlgMessage)
    {
        if (DlgMessage->objectName().isEmpty())
            DlgMessage->setObjectName(QString::fromUtf8("DlgMessage"));
        DlgMessage->resize(404, 139);
        QIcon icon;
        icon.addFile(QString::fromUtf8(":/res/KelvraReaderUpgrade-128x128.png"), QSize(), QIcon::Normal,
                     QIcon::Off);
        DlgMessage->setWindowIcon(icon);

        verticalLayout = new QVBoxLayout(DlgMessage);
        verticalLayout->setObjectName(QString::fromUtf8("verticalLayout"));
        label = new QLabel(DlgMessage);
        label->setObjectName(QString::fromUtf8("label"));
        // A message containing characters such as "<" is shown literally instead of being read as
        // markup.
        label->setTextFormat(Qt::PlainText);
        label->setMinimumSize(QSize(0, 0));
        verticalLayout->addWidget(label);

        horizontalLayout = new QHBoxLayout();
        horizontalLayout->setObjectName(QString::fromUtf8("horizontalLayout"));
        horizontalSpacer = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
        // The layout takes ownership of the spacer, which is not a QObject and has no parent to
        // delete it.
        horizontalLayout->addItem(horizontalSpacer);
        buttonBox = new QDialogButtonBox(DlgMessage);
        buttonBox->setObjectName(QString::fromUtf8("buttonBox"));
        // Both buttons exist from the start, so a message without a choice needs the set replaced
        // afterwards. Their captions come from Qt, which is why retranslateUi leaves them out.
        buttonBox->setStandardButtons(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
        horizontalLayout->addWidget(buttonBox);
        verticalLayout->addLayout(horizontalLayout);

        retranslateUi(DlgMessage);
        // Looks up children by object name to match slots called on_<object>_<signal>, so it needs
        // the names set above; renaming a widget can break such a connection without a compile
        // error.
        QMetaObject::connectSlotsByName(DlgMessage);
    }

    // Also resets the label, so a message set earlier has to be set again after a call.
    void retranslateUi(QDialog* DlgMessage)
    {
        DlgMessage->setWindowTitle(QCoreApplication::translate("DlgMessage", "Kelvra Updater", nullptr));
        label->setText(QCoreApplication::translate("DlgMessage", "Tips", nullptr));
    }
};

namespace Ui {
class DlgMessage : public Ui_DlgMessage
{
};
} // namespace Ui
