/*
 * Builds a small dialog with a label, a progress bar and a button below each other. setupUi()
 * creates and names the widgets, has retranslateUi() set their texts, and last connects the
 * dialog's slots by object name. The dialog owns the widgets through Qt's parent-child tree, so
 * the pointers held here are valid only as long as it lives.
 */
#pragma once
// Widgets of the "Checking for Updates..." dialog, built the way a designer form builds them.
#include <QCoreApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>

class Ui_DlgUpdateChecking
{
public:
    QVBoxLayout* verticalLayout = nullptr;
    QLabel* label = nullptr;
    QProgressBar* progressBar = nullptr;
    QHBoxLayout* horizontalLayout = nullptr;
    QSpacerItem* horizontalSpacer = nullptr;
    QPushButton* cancelButton = nullptr;

    void setupUi(QDialog* DlgUpdateChecking)
    {
        // A name the caller has already given the dialog is kept.
        if (DlgUpdateChecking->objectName().isEmpty())
            DlgUpdateChecking->setObjectName(QString::fromUtf8("DlgUpdateChecking"));
        DlgUpdateChecking->resize(400, 91);
        QIcon icon;
        icon.addFile(QString::fromUtf8(":/res/KelvraReaderUpgrade-128x128.png"), QSize(), QIcon::Normal,
                     QIcon::Off);
        DlgUpdateChecking->setWindowIcon(icon);

        // Passing the dialog as parent installs this as its top-level layout, so no separate
        // setLayout() call is needed.
        verticalLayout = new QVBoxLayout(DlgUpdateChecking);
        verticalLayout->setSpacing(6);
        verticalLayout->setContentsMargins(11, 11, 11, 11);
        verticalLayout->setObjectName(QString::fromUtf8("verticalLayout"));
        label = new QLabel(DlgUpdateChecking);
        label->setObjectName(QString::fromUtf8("label"));
        label->setTextFormat(Qt::PlainText);
        // Wraps a translation too long for the dialog's width instead of cutting it.
        label->setWordWrap(true);
        verticalLayout->addWidget(label);

        progressBar = new QProgressBar(DlgUpdateChecking);
        progressBar->setObjectName(QString::fromUtf8("progressBar"));
        progressBar->setValue(0);
        progressBar->setTextVisible(false);
        verticalLayout->addWidget(progressBar);

        // Has no parent yet; addLayout() below gives it to the vertical layout.
        horizontalLayout = new QHBoxLayout();
        horizontalLayout->setSpacing(6);
        horizontalLayout->setObjectName(QString::fromUtf8("horizontalLayout"));
        horizontalSpacer = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
        horizontalLayout->addItem(horizontalSpacer);
        cancelButton = new QPushButton(DlgUpdateChecking);
        // The name matters beyond styling: connectSlotsByName() matches it, so a dialog slot
        // called on_cancelButton_clicked would be connected to this button.
        cancelButton->setObjectName(QString::fromUtf8("cancelButton"));
        horizontalLayout->addWidget(cancelButton);
        verticalLayout->addLayout(horizontalLayout);

        retranslateUi(DlgUpdateChecking);
        // Has to come after the widgets are created and named, as it searches the dialog's
        // existing children for names that fit its on_<object>_<signal> slots.
        QMetaObject::connectSlotsByName(DlgUpdateChecking);
    }

    // Can be called again after a language change to renew the texts, but only once setupUi() has
    // created the widgets.
    void retranslateUi(QDialog* DlgUpdateChecking)
    {
        DlgUpdateChecking->setWindowTitle(
            QCoreApplication::translate("DlgUpdateChecking", "Kelvra Updater", nullptr));
        label->setText(QCoreApplication::translate("DlgUpdateChecking", "Checking for Updates...", nullptr));
        cancelButton->setText(QCoreApplication::translate("DlgUpdateChecking", "Cancel", nullptr));
    }
};

namespace Ui {
// Adds nothing to its base; it lets other code write Ui::DlgUpdateChecking, and forward-declare it
// without including the widget headers.
class DlgUpdateChecking : public Ui_DlgUpdateChecking
{
};
} // namespace Ui
